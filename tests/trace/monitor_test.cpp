// The built dazaraz program: the monitor between the program itself (as any
// other host) and the simulator, its capture decoded again, across a port
// that goes away and comes back; the refusal of link paths it did not make;
// and the simulator command's own options.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <fstream>

#include "cli_harness.h"
#include "linetrace.h"
#include "slave_port.h"
#include "trace_lines.h"

namespace {

using namespace clitest;
using namespace tracetest;
namespace fs = std::filesystem;

// The lines of the decoded trace in the monitor's output (after its two
// lines of introduction).
std::vector<std::string> TraceOf(const std::string &out) {
    auto lines = Lines(out);
    lines.erase(lines.begin(), lines.begin() + std::min<std::size_t>(2, lines.size()));
    return lines;
}

TEST(Monitor, SitsBetweenAHostAndTheControllerAndItsCaptureDecodesTheSame) {
    TempDir dir;
    dazaraz::sim::Simulator sim;  // 9600,7E1, paced
    sim.SetWord(0x0150, 0x1234);
    sim.Start();
    const std::string link = FreeShortName(), capture = dir.File("line.cap");
    Process monitor({"monitor", "--port", sim.SlavePath(), "--link", link, "--capture", capture}, dir.Path());
    ASSERT_TRUE(monitor.WaitForOutput("Give the other program the port " + link, 10000)) << monitor.SoFar().err;

    const Result read = Process({"read", "WM0150", "--port", link}, dir.Path()).Wait();
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_NE(read.out.find("WM0150 4660"), std::string::npos) << read.out;
    const Result write = Process({"write", "WM0152=7", "--port", link}, dir.Path()).Wait();
    EXPECT_EQ(write.status, 0) << write.err;
    EXPECT_EQ(sim.Word(0x0152), 7);

    monitor.Signal(SIGINT);
    const Result watched = monitor.Wait(10000);
    EXPECT_EQ(watched.status, 0) << watched.err;
    EXPECT_FALSE(Exists(link)) << "the monitor removes its link";
    const auto trace = TraceOf(watched.out);
    std::vector<std::string> meanings;
    for (const auto &m : Meanings(trace)) meanings.push_back(Bare(m));
    const std::vector<std::string> expected = {
        "CPU start", "acknowledged", "set-up WM0150", "acknowledged", "fetch WM0150", "data WM0150 = 4660 (0x1234)",
        "CPU start", "acknowledged", "word write WM0152 = 7 (0x0007)", "acknowledged",
    };
    EXPECT_EQ(meanings, expected) << watched.out;
    // The same requests reached the controller.
    EXPECT_EQ(sim.Requests().size(), 5u);

    const Result decoded = Process({"decode", capture}, dir.Path()).Wait();
    EXPECT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_EQ(Lines(decoded.out), trace);
}

// An adapter that goes away and comes back: the other program keeps its
// port, the trace and the capture mark the gap, and the line is relayed again
// once the port is back under its path.
TEST(Monitor, WaitsForAPortThatWentAndMarksTheGap) {
    TempDir dir;
    dazaraz::sim::Options options;
    options.line.baud = 0;
    options.link = FreeShortName();  // the "adapter": a path that goes and comes back
    auto sim = std::make_unique<dazaraz::sim::Simulator>(options);
    sim->SetWord(0x0150, 0x1234);
    sim->Start();
    const std::string link = FreeShortName(), capture = dir.File("gap.cap");
    Process monitor({"monitor", "--port", options.link, "--link", link, "--capture", capture}, dir.Path());
    ASSERT_TRUE(monitor.WaitForOutput("Ctrl-C stops", 10000)) << monitor.SoFar().err;
    const auto read = [&] { return Process({"read", "WM0150", "--timeout", "200", "--quiet", "--port", link}, dir.Path()).Wait(); };
    EXPECT_EQ(read().out, "WM0150 4660 0x1234\n");

    sim->Stop();  // unplugged: the path and the device behind it are gone
    ASSERT_TRUE(monitor.WaitForOutput("has gone (unplugged?); waiting for it to come back", 10000)) << monitor.SoFar().out;
    // Meanwhile the other program still has its port; what it sends reaches no controller.
    const Result meanwhile = read();
    EXPECT_EQ(meanwhile.status, 2) << meanwhile.err;
    EXPECT_TRUE(Exists(link)) << "the host's side stays";

    sim->Start();  // plugged in again: the same path, another device
    ASSERT_TRUE(monitor.WaitForOutput("; relaying again", 10000)) << monitor.SoFar().out;
    EXPECT_EQ(read().out, "WM0150 4660 0x1234\n");

    monitor.Signal(SIGINT);
    const Result r = monitor.Wait(10000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(Exists(link));
    const auto trace = TraceOf(r.out);
    const auto at = [&](const std::string &text) {
        for (std::size_t i = 0; i < trace.size(); ++i)
            if (trace[i].find(text) != std::string::npos) return static_cast<long>(i);
        return -1L;
    };
    const long gone = at("has gone"), back = at("is back after");
    ASSERT_GE(gone, 0) << r.out;
    ASSERT_GT(back, gone) << r.out;
    EXPECT_EQ(Split(trace[static_cast<std::size_t>(gone)]).arrow, "--");
    // What the host sent while the port was away was dropped, and said so.
    EXPECT_NE(trace[static_cast<std::size_t>(back)].find("bytes the host program sent meanwhile were dropped"),
              std::string::npos)
        << trace[static_cast<std::size_t>(back)];
    // Reads on both sides of the gap.
    EXPECT_LT(at("data WM0150 = 4660"), gone);
    EXPECT_NE(r.out.find("data WM0150 = 4660", r.out.find("is back after")), std::string::npos) << r.out;

    // The capture holds the gap too: decoded, it reads as the monitor printed.
    const Result decoded = Process({"decode", capture}, dir.Path()).Wait();
    EXPECT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_EQ(Lines(decoded.out), trace);
}

TEST(Monitor, DecodeShowsWhatACutCaptureHoldsAndSaysWhereItEnds) {
    TempDir dir;
    const std::string capture = dir.File("cut.cap");
    {
        std::ofstream out(capture);
        out << dazaraz::linetrace::kCaptureHeader << "\n";
        dazaraz::linetrace::WriteChunk(out, {1'765'000'000'000'000, dazaraz::linetrace::Direction::ToController,
                                             "\x02" "0012C3\r"});
        out << "1765000000001000 < 0200";  // the file ends here
    }
    const Result r = Process({"decode", capture}, dir.Path()).Wait();
    EXPECT_EQ(r.status, 2);
    ASSERT_EQ(Lines(r.out).size(), 2u) << r.out;
    EXPECT_EQ(Bare(Split(Lines(r.out)[0]).meaning), "CPU start");
    EXPECT_TRUE(StartsWith(Split(Lines(r.out)[1]).meaning, "no reply to the CPU start")) << r.out;
    EXPECT_EQ(LastLine(r.err), "dazaraz: " + capture + ": line 3: cut short (no end of line)");

    // A remark that would send a terminal a command is refused, not printed.
    const std::string hostile = dir.File("hostile.cap");
    std::ofstream(hostile) << dazaraz::linetrace::kCaptureHeader << "\n1765000000000000 -- ok\n"
                           << "1765000000000001 -- \x1b]2;owned\x07\x1b[2J\n";
    const Result refused = Process({"decode", hostile}, dir.Path()).Wait();
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(Lines(refused.out).size(), 1u) << refused.out;
    EXPECT_EQ(LastLine(refused.err), "dazaraz: " + hostile + ": line 3: remark holds a control character or is not UTF-8");

    const Result missing = Process({"decode", dir.File("none.cap")}, dir.Path()).Wait();
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(LastLine(missing.err), "dazaraz: cannot read the capture " + dir.File("none.cap"));
}

TEST(Monitor, SimAndMonitorRefuseALinkPathTheyDidNotMake) {
    TempDir dir;
    dazaraz::sim::Simulator controller, running;
    controller.Start();
    running.Start();
    const struct {
        const char *what;
        std::function<void(const std::string &)> make;
    } occupants[] = {
        {"a file", [](const std::string &p) { std::ofstream(p) << "mine"; }},
        {"someone else's link", [](const std::string &p) { fs::create_symlink("/etc/hostname", p); }},
        {"a running simulator's link", [&](const std::string &p) { fs::create_symlink(running.SlavePath(), p); }},
    };
    const std::vector<std::vector<std::string>> commands = {
        {"sim"},
        {"monitor", "--port", controller.SlavePath()},
    };
    for (const auto &command : commands) {
        for (const auto &o : occupants) {
            const std::string path = dir.File("em");
            fs::remove(path);
            o.make(path);
            const auto type = fs::symlink_status(path).type();
            const std::string target = type == fs::file_type::symlink ? fs::read_symlink(path).string() : "";
            auto args = command;
            args.insert(args.end(), {"--link", path});
            const Result r = Process(args, dir.Path()).Wait(10000);
            EXPECT_EQ(r.status, 2) << command[0] << ", " << o.what << ": " << r.err;
            EXPECT_NE(r.err.find("left alone"), std::string::npos) << r.err;
            EXPECT_EQ(fs::symlink_status(path).type(), type) << command[0] << ", " << o.what;
            if (!target.empty()) {
                EXPECT_EQ(fs::read_symlink(path).string(), target) << command[0] << ", " << o.what;
            }
        }
    }
}

TEST(Monitor, SimTakesOverAStaleLinkAndGatesOnCpuStartAndLine) {
    TempDir dir;
    const std::string link = dir.File("em");
    fs::create_symlink("/dev/pts/999999", link);
    Process sim({"sim", "--link", link, "--require-cpu-start", "--check-line", "--line", "9600,7E1", "--verbose"},
                dir.Path());
    ASSERT_TRUE(sim.WaitForOutput("Ctrl-C stops", 10000)) << sim.SoFar().err;
    EXPECT_EQ(Lines(sim.SoFar().out).front(), "port " + link);
    {
        simtest::SlavePort port(link);
        port.SetLine(B19200, false);
        port.Send(simtest::kCpuStart);
        EXPECT_EQ(port.Read(10, std::chrono::milliseconds(300)), "") << "wrong speed: ignored";
        port.SetLine(B9600, false);
        port.Send(simtest::kSetupWord0150);
        EXPECT_EQ(port.Read(10), simtest::kNak + "000032" "25\r") << "no CPU start yet: refused";
        port.Send(simtest::kCpuStart);
        EXPECT_EQ(port.Read(10), simtest::kCpuStartAck);
        port.Send(simtest::kSetupWord0150);
        EXPECT_EQ(port.Read(10), simtest::kSetupAck);
    }
    sim.Signal(SIGINT);
    const Result r = sim.Wait(10000);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(Exists(link));
    EXPECT_NE(r.out.find("CPU start required"), std::string::npos) << r.out;
    for (const char *shown : {"refused: line mismatch: the request came at 19200 baud", "refused: CPU not started",
                              "NAK: the controller refused the set-up WM0150", "set-up WM0150"})
        EXPECT_NE(r.err.find(shown), std::string::npos) << shown << "\n" << r.err;
}

}  // namespace
