// The trace relay on real pseudo-terminals: the test plays the driver on the
// relay's pty, the simulator plays the controller on the "real" port, and the
// trace must show what went each way - with injected faults, in pieces, with
// its timing, and the same again from the capture.
#include <gtest/gtest.h>
#include <sys/file.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "../support/emulation.h"
#include "failure.h"
#include "linetrace.h"
#include "slave_port.h"
#include "trace_relay.h"
#include "trace_lines.h"

namespace {

using namespace simtest;
using namespace tracetest;
using dazaraz::cli::Failure;
using dazaraz::cli::TraceRelay;
using dazaraz::sim::Fault;

const LineParams k9600 = {9600, 7, 0, 2};

struct RelayBench {
    explicit RelayBench(const std::string &capture = "") : sim(Paced()) {
        sim.SetWord(0x0150, 0x1234);
        sim.SetByte(0x00A0, 0x80);
        sim.Start();
        relay = std::make_unique<TraceRelay>(sim.SlavePath(), k9600, [this](const std::string &l) {
            std::lock_guard lock(mu);
            lines.push_back(l);
        }, capture);
        driver = std::make_unique<SlavePort>(relay->DriverPort());
        driver->SetLine(B9600, false);  // as the driver sets the line it was given
    }

    static dazaraz::sim::Options Paced() {
        dazaraz::sim::Options o;  // 9600,7E1: about 1 ms a character
        return o;
    }

    // One request as the driver sends it; the reply as the driver gets it.
    std::string Exchange(const std::string &request) {
        const std::size_t before = sim.Requests().size();
        driver->Send(request);
        if (!sim.WaitForRequests(before + 1, 3000ms)) return "(not relayed)";
        return driver->ReadUntilQuiet(60ms);
    }

    // Stops the relay (reporting what is unfinished) and answers every line.
    std::vector<std::string> Lines() {
        relay->Stop();
        std::lock_guard lock(mu);
        return lines;
    }

    dazaraz::sim::Simulator sim;
    std::mutex mu;
    std::vector<std::string> lines;
    std::unique_ptr<TraceRelay> relay;
    std::unique_ptr<SlavePort> driver;
};

TEST(Relay, TracesAReadAndAWrite) {
    RelayBench b;
    EXPECT_EQ(b.Exchange(kCpuStart), kCpuStartAck);
    EXPECT_EQ(b.Exchange(kSetupWord0150), kSetupAck);
    EXPECT_EQ(b.Exchange(kFetchWord0150), kFetchReply1234);
    EXPECT_EQ(b.Exchange(kSetupBit00A0), kSetupAck);
    EXPECT_EQ(b.Exchange(kFetchBit00A0), kStx + "000033" "80" "8E\r");
    EXPECT_EQ(b.Exchange(kStx + "004101500007" "52\r"), kWordWriteAck);
    EXPECT_EQ(b.Exchange(kBitWrite00A0), kBitWriteAck);
    EXPECT_EQ(b.sim.Word(0x0150), 0x0007) << "the write went through the relay";

    const auto lines = b.Lines();
    const std::vector<std::string> expected = {
        "CPU start",       "acknowledged", "set-up WM0150",
        "acknowledged",    "fetch WM0150", "data WM0150 = 4660 (0x1234)",
        "set-up BY00A0",   "acknowledged", "fetch BY00A0",
        "data BY00A0 = 1 (byte 80)",       "word write WM0150 = 7 (0x0007)",
        "acknowledged",    "bit write BY00A0 = 1 (byte 80)", "acknowledged",
    };
    std::vector<std::string> bare;
    for (const auto &m : Meanings(lines)) bare.push_back(Bare(m));
    EXPECT_EQ(bare, expected);
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(Split(lines[i]).arrow, i % 2 == 0 ? "->" : "<-") << lines[i];
    EXPECT_EQ(Split(lines[0]).bytes, "<STX>0012C3<CR>");

    // Every request passed RTS up and down on the port; a pty has no RTS
    // line, and that is counted rather than stopping the relay.
    EXPECT_GE(b.relay->RtsFailures(), 2u * 7u);
}

TEST(Relay, SaysOnceWhenTheHostExpectsAnotherLine) {
    RelayBench b;
    b.driver->SetLine(B19200, false);
    b.Exchange(kCpuStart);
    b.Exchange(kCpuStart);
    b.driver->SetLine(B9600, false);
    b.Exchange(kCpuStart);
    const auto lines = b.Lines();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(Split(lines[0]).arrow, "--");
    EXPECT_NE(lines[0].find("-- the host program set 19200 baud, 1 stop bit(s) on its port; "
                            "the real port runs at 9600 baud, 1 stop bit(s)"),
              std::string::npos)
        << lines[0];
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_NE(Split(lines[i]).arrow, "--") << lines[i];
}

TEST(Relay, TracesFaultyReplies) {
    const struct {
        const char *what;
        Fault fault;
        std::vector<std::string> after;  // the lines after the fetch request
    } cases[] = {
        {"NAK", Fault::Nak(), {"NAK: the controller refused the fetch WM0150"}},
        {"bad checksum", Fault::WrongChecksum(), {"WRONG reply to the fetch WM0150: checksum F1, expected F0"}},
        {"wrong echo", Fault::WrongEcho(), {"WRONG reply to the fetch WM0150: echo 9999, expected 0033"}},
        {"cut short", Fault::Truncate(5),
         {"WRONG reply to the fetch WM0150: no CR at the end; length 5, expected 14"}},
        {"in pieces", Fault::Bursts(3, 25ms), {"data WM0150 = 4660 (0x1234)"}},
        {"extra bytes", Fault::Extra("XY\r"),
         {"data WM0150 = 4660 (0x1234)", "more bytes after the reply to the fetch WM0150"}},
        {"silence", Fault::Silence(), {"no reply to the fetch WM0150 within"}},
    };
    for (const auto &c : cases) {
        RelayBench b;
        b.sim.InjectFault(Fault(c.fault).Only(33));
        b.Exchange(kSetupWord0150);
        b.Exchange(kFetchWord0150);
        auto m = Meanings(b.Lines());
        ASSERT_GE(m.size(), 3u) << c.what;
        EXPECT_EQ(Bare(m[2]), "fetch WM0150") << c.what;
        m.erase(m.begin(), m.begin() + 3);
        ASSERT_EQ(m.size(), c.after.size()) << c.what;
        for (std::size_t i = 0; i < m.size(); ++i) EXPECT_TRUE(StartsWith(Bare(m[i]), c.after[i])) << c.what << ": " << m[i];
    }
}

TEST(Relay, ShowsTheGapAndTheControllersReplyTime) {
    RelayBench b;
    b.sim.InjectFault(Fault::DelayReply(80ms).Only(33));
    b.Exchange(kSetupWord0150);
    std::this_thread::sleep_for(50ms);
    b.Exchange(kFetchWord0150);
    const auto m = Meanings(b.Lines());
    ASSERT_EQ(m.size(), 4u);
    EXPECT_GE(Figure(m[2], "gap "), 50.0) << m[2];
    // The reply time counts from when the relay has drained the request out
    // of the port; on a pty the simulator may have read it and started its
    // 80 ms (plus one character time) a little before that. Natively that
    // margin is microseconds; under emulation the relay notes the drain over
    // a millisecond late, so there the figure may fall short of 80 ms.
    const double least = testsupport::Emulated() ? 70.0 : 80.0;
    EXPECT_GE(Figure(m[3], "reply after "), least) << m[3];
    EXPECT_LT(Figure(m[3], "reply after "), 2000.0) << m[3];
}

TEST(Relay, ShowsAReplyTimeOfAboutOneCharacter) {
    DAZARAZ_SKIP_WHEN_EMULATED("the emulated relay notes the request's end late, by more than the "
                               "millisecond of one character");
    RelayBench b;
    b.Exchange(kSetupWord0150);
    const auto m = Meanings(b.Lines());
    ASSERT_EQ(m.size(), 2u);
    // The set-up reply is 10 characters at about 1 ms each; its first comes
    // about one after the request has left.
    EXPECT_GE(Figure(m[1], "reply after "), 0.5) << m[1];
}

// Everything the live trace showed comes back from the capture: the frames,
// the relay's remark on the host's line, and the last request, unanswered,
// with its wait counted to when the relay stopped.
TEST(Relay, CaptureDecodesAsTheLiveTrace) {
    const std::string capture = std::filesystem::temp_directory_path() / ("dz-relay-" + std::to_string(getpid()) + ".cap");
    std::vector<std::string> live;
    {
        RelayBench b(capture);
        b.sim.InjectFault(Fault::Bursts(4, 10ms).Only(33));
        b.sim.InjectFault(Fault::Silence().Only(12));
        b.driver->SetLine(B19200, false);
        b.Exchange(kSetupWord0150);
        b.driver->SetLine(B9600, false);
        b.Exchange(kFetchWord0150);
        b.Exchange(kCpuStart);
        std::this_thread::sleep_for(150ms);
        live = b.Lines();
    }
    std::ifstream in(capture);
    std::vector<std::string> again;
    EXPECT_EQ(dazaraz::linetrace::DecodeCapture(in, [&](const std::string &l) { again.push_back(l); }), "");
    EXPECT_EQ(again, live);
    ASSERT_EQ(live.size(), 7u);
    EXPECT_EQ(Split(live[0]).arrow, "--");
    EXPECT_NE(live[0].find("the host program set 19200 baud"), std::string::npos) << live[0];
    EXPECT_TRUE(StartsWith(Split(live[6]).meaning, "no reply to the CPU start within")) << live[6];
    EXPECT_GE(Figure(Split(live[6]).meaning, "within "), 100.0) << live[6];
    std::filesystem::remove(capture);
}

TEST(Relay, RefusesAPortItCannotHave) {
    const std::string file = std::filesystem::temp_directory_path() / ("dz-plain-" + std::to_string(getpid()));
    std::ofstream(file) << "not a port";
    dazaraz::sim::Simulator sim, other;
    sim.Start();
    other.Start();
    const int holder = open(sim.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);

    const struct {
        std::string port, capture, explanation;
    } cases[] = {
        {"/dev/nonexistent-port", "", "cannot open the port /dev/nonexistent-port"},
        {file, "", file + " is not a serial port"},
        {sim.SlavePath(), "", "the port " + sim.SlavePath() + " is in use by another program"},
        {other.SlavePath(), "/nonexistent-dir/x.cap", "cannot write the capture /nonexistent-dir/x.cap"},
    };
    for (const auto &c : cases) {
        try {
            TraceRelay relay(c.port, k9600, nullptr, c.capture);
            ADD_FAILURE() << c.port << " was taken";
        } catch (const Failure &f) {
            EXPECT_EQ(f.Status(), 2);
            EXPECT_TRUE(StartsWith(f.what(), c.explanation)) << f.what();
        }
    }
    close(holder);
    std::filesystem::remove(file);
}

}  // namespace
