// multi_instance_test.cpp - several instances of the real shared library,
// each on a pseudo-terminal of its own with a simulated controller of its
// own, each driven by a thread of its own through KivMain: cold start with
// its own initialisation file, reads, word and bit writes, warm starts, port
// close and reopen, parameter change. Then one of them ends the driver while
// the others keep calling; from then on every call answers 0 and does
// nothing. The tsan preset builds this with ThreadSanitizer, which fails the
// run on any data race in the driver, libtolvex or the simulator.
#include <gtest/gtest.h>

#include <dazaraz/sim.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver_host.h"

namespace {

namespace sim = dazaraz::sim;
using namespace std::chrono_literals;

constexpr int kInstances = 4;
constexpr int kRounds = 12;
// Bounds of the phase in which one instance ends the driver.
constexpr int kReadsBeforeEnd = 3;
constexpr auto kEndPhaseLimit = 20s;

// A tag as a host keeps it: its text, its parsed address, its value cell.
struct Tag {
    std::string text;
    TagValue value{};
    TagRecord record{};
};

// Everything one thread owns. Problems are collected here and asserted on
// the main thread once the threads have been joined.
struct Worker {
    int index = 0;
    uint32_t number = 0; // instance number, which picks the initialisation file
    bool newUse = false;
    std::unique_ptr<sim::Simulator> controller;
    std::unique_ptr<itest::Instance> instance;
    std::vector<std::string> problems;
    std::atomic<int> readsWhileEnding{0};

    void Expect(bool ok, const std::string &what) {
        if (!ok) problems.push_back("instance " + std::to_string(number) + ": " + what);
    }
    void ExpectResult(uint32_t got, uint32_t wanted, const std::string &what) {
        Expect(got == wanted, what + " answered " + std::to_string(got) + ", not " + std::to_string(wanted));
    }

    bool Parse(Tag &tag, const std::string &text) {
        tag.text = text;
        ParseRecord p{};
        p.AddressText = tag.text.c_str();
        p.Kind = text[0] == 'B' ? KIV_KIND_DIGITAL : KIV_KIND_ANALOG_1;
        const uint32_t rc = instance->Call(KIV_SINGLE_ADDRESS_PARSER, &p);
        ExpectResult(rc, 0, "parse " + text);
        tag.record.AddressText = tag.text.c_str();
        tag.record.TagAddress = p.TagAddress;
        tag.record.Count = 1;
        tag.record.ValueCell = &tag.value;
        return rc == 0;
    }
    uint32_t Read(Tag &tag, uint16_t before = 0xDEAD) {
        tag.value.Value = before;
        return instance->Call(KIV_SINGLE_READ, &tag.record);
    }
    uint32_t Write(Tag &tag, uint16_t value) {
        tag.value.Value = value;
        return instance->Call(KIV_SINGLE_WRITE, &tag.record);
    }
    ChangeParams Change(uint32_t readTimeout) const {
        ChangeParams change{};
        std::strncpy(change.PortName, controller->LinkPath().c_str(), sizeof change.PortName - 1);
        change.ReadTimeout = readTimeout;
        change.Line = LineParams{0, 0, 0, 0}; // keep the line
        return change;
    }
};

class MultiInstance : public ::testing::Test {
protected:
    itest::LogSink log;
    itest::Driver driver;
    Worker workers[kInstances];
    std::filesystem::path oldDir, dir;

    void SetUp() override {
        oldDir = std::filesystem::current_path();
        dir = std::filesystem::temp_directory_path() / ("dazaraz-tsan-" + std::to_string(getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        std::filesystem::current_path(dir);
        for (int i = 0; i < kInstances; ++i) {
            Worker &w = workers[i];
            w.index = i;
            w.number = static_cast<uint32_t>(i + 1);
            // Odd instances write bits by reading the word first; every file
            // is read by its own cold start, at the same time as the others.
            w.newUse = (w.number % 2) == 1;
            char name[16];
            std::snprintf(name, sizeof name, "ZIROD%02u.INT", w.number);
            std::ofstream(name) << (w.newUse ? "NEWUSE = ON\n" : "NEWUSE = OFF\n") << "IFG = " << (w.index * 3) << "\n"
                                << (w.number == 3 ? "DEBUG = ON\n" : "");
            sim::Options options;
            options.line = sim::LineSpeed{9600, 10};
            options.requireCpuStart = true;
            options.link = sim::FreeShortLinkPath();
            w.controller = std::make_unique<sim::Simulator>(options);
            w.controller->Start();
            w.instance = std::make_unique<itest::Instance>(driver, w.number);
        }
    }

    void TearDown() override {
        for (Worker &w : workers)
            if (w.controller) w.controller->Stop();
        std::filesystem::current_path(oldDir);
        std::filesystem::remove_all(dir);
    }
};

// The first phase: the whole life of an instance but its end, checked
// against the controller's memory.
void Work(Worker &w) {
    {
        // Every instance but the first keeps its buffers after the first ends
        // the driver; the leak checker of the ASan build is told so.
        std::unique_ptr<itest::OtherInstanceBuffers> keep;
        if (w.index != 0) keep = std::make_unique<itest::OtherInstanceBuffers>();
        w.ExpectResult(w.instance->ColdStart(w.controller->LinkPath(), 50), 0, "cold start");
    }
    Tag word, bit, input, timer;
    const uint16_t wordAddress = static_cast<uint16_t>(0x0150 + 0x10 * w.index);
    char text[16];
    std::snprintf(text, sizeof text, "WM%04X", wordAddress);
    if (!w.Parse(word, text) || !w.Parse(bit, "BM0200") || !w.Parse(input, "BX0010") || !w.Parse(timer, "TC0400")) return;
    w.controller->SetByte(0x0200, 0x35); // seven other bits that a NEWUSE bit write must keep
    w.controller->SetWord(0x0400, static_cast<uint16_t>(0x0400 + w.number));

    for (int round = 0; round < kRounds; ++round) {
        const std::string at = " (round " + std::to_string(round) + ")";
        const uint16_t value = static_cast<uint16_t>((w.number << 12) | (round * 37));
        w.ExpectResult(w.Write(word, value), 0, "word write" + at);
        w.Expect(w.controller->Word(wordAddress) == value, "word write not in memory" + at);
        w.ExpectResult(w.Read(word), 0, "word read" + at);
        w.Expect(word.value.Value == value, "word read gave " + std::to_string(word.value.Value) + at);

        const uint16_t on = static_cast<uint16_t>(round & 1);
        w.ExpectResult(w.Write(bit, on), 0, "bit write" + at);
        const uint8_t byte = w.controller->Byte(0x0200);
        w.Expect((byte & 0x80) == (on ? 0x80 : 0), "bit write did not set bit 7" + at);
        if (w.newUse) w.Expect((byte & 0x7F) == 0x35, "bit write changed the other seven bits" + at);
        w.controller->SetByte(0x0200, static_cast<uint8_t>(0x35 | (on ? 0x80 : 0)));

        w.controller->SetByte(0x0010, on ? 0x00 : 0xC0);
        w.ExpectResult(w.Read(input), 0, "bit read" + at);
        w.Expect(input.value.Value == (on ? 0 : 1), "bit read gave " + std::to_string(input.value.Value) + at);
        w.ExpectResult(w.Read(timer), 0, "timer read" + at);
        w.Expect(timer.value.Value == 0x0400 + w.number, "timer read gave " + std::to_string(timer.value.Value) + at);

        if (round % 4 == 1) {
            // The next exchange starts the controller's CPU again.
            w.controller->ResetCpu();
            w.ExpectResult(w.instance->Call(KIV_WARM_START), 0, "warm start" + at);
        }
        if (round % 5 == 2) {
            w.ExpectResult(w.instance->Call(KIV_CLOSE_COM), 0, "close" + at);
            w.ExpectResult(w.Read(word), 1, "read with the port closed" + at);
            w.Expect(word.value.Value == 0xDEAD, "read with the port closed changed the cell" + at);
            w.ExpectResult(w.instance->Call(KIV_RE_OPEN_COM), 0, "reopen" + at);
        }
        if (round == 7) {
            ChangeParams change = w.Change(40);
            w.ExpectResult(w.instance->Call(KIV_CHANGE_KIV_PARAMS, &change), 0, "parameter change" + at);
        }
    }
}

// The second phase, for every instance but the one that ends the driver:
// read until the end is seen. Every read answers 0, whether it ran before
// the end or found the driver ended.
void KeepCalling(Worker &w, const std::atomic<bool> &ended) {
    Tag word;
    char text[16];
    std::snprintf(text, sizeof text, "WM%04X", 0x0150 + 0x10 * w.index);
    if (!w.Parse(word, text)) return;
    const auto limit = std::chrono::steady_clock::now() + kEndPhaseLimit;
    while (!ended.load(std::memory_order_acquire)) {
        if (std::chrono::steady_clock::now() > limit) {
            w.Expect(false, "the driver was not ended in time");
            return;
        }
        w.ExpectResult(w.Read(word), 0, "read while the driver ends");
        w.readsWhileEnding.fetch_add(1, std::memory_order_relaxed);
    }
}

// After the end, every function answers 0 and does nothing: no record of
// the host changes and nothing reaches the line.
void CallAfterEnd(Worker &w) {
    std::this_thread::sleep_for(100ms); // the last reply before the end is in the controller's record
    const size_t before = w.controller->Requests().size();
    const uint16_t memory = w.controller->Word(0x0150);

    Tag word;
    word.text = "WM0150";
    ParseRecord p{};
    p.AddressText = word.text.c_str();
    p.Kind = KIV_KIND_ANALOG_1;
    std::memset(&p.TagAddress, 0x5A, sizeof p.TagAddress);
    w.ExpectResult(w.instance->Call(KIV_SINGLE_ADDRESS_PARSER, &p), 0, "parse after the end");
    w.Expect(p.TagAddress.Type == 0x5A5A5A5Au, "parse after the end wrote the parsed address");

    word.record.AddressText = word.text.c_str();
    word.record.TagAddress = TagAddress{0, 'W' | ('M' << 8), 0x150, -1, 16};
    word.record.Count = 1;
    word.record.ValueCell = &word.value;
    w.ExpectResult(w.Read(word, 0xDEAD), 0, "read after the end");
    w.Expect(word.value.Value == 0xDEAD, "read after the end changed the cell");
    w.ExpectResult(w.Write(word, static_cast<uint16_t>(memory ^ 0xFFFF)), 0, "write after the end");
    w.ExpectResult(w.instance->ColdStart(w.controller->LinkPath(), 50), 0, "cold start after the end");
    for (uint32_t function : std::initializer_list<uint32_t>{KIV_WARM_START, KIV_CLOSE_COM, KIV_RE_OPEN_COM, KIV_END_KIV, 99})
        w.ExpectResult(w.instance->Call(function), 0, "function " + std::to_string(function) + " after the end");
    ChangeParams change = w.Change(70);
    w.ExpectResult(w.instance->Call(KIV_CHANGE_KIV_PARAMS, &change), 0, "parameter change after the end");
    InfoBlock info;
    std::memset(&info, 0xEE, sizeof info);
    w.ExpectResult(w.instance->Call(KIV_GET_KIV_INFO, &info), 0, "information after the end");
    w.Expect(info.InfoValueA == 0xEEEEEEEEu, "information after the end filled the block");

    w.Expect(!w.controller->WaitForRequests(before + 1, 300ms), "a call after the end reached the line");
    w.Expect(w.controller->Word(0x0150) == memory, "a write after the end reached the controller");
}

TEST_F(MultiInstance, InstancesOnTheirOwnThreadsThenEndFromOneWhileOthersCall) {
    std::atomic<bool> ended{false};
    std::barrier phase(kInstances);
    std::vector<std::thread> threads;
    for (Worker &w : workers) {
        threads.emplace_back([&w, &ended, &phase, this] {
            Work(w);
            phase.arrive_and_wait(); // every instance has done its work
            if (w.index == 0) {
                // End the driver only once every other instance is calling.
                const auto limit = std::chrono::steady_clock::now() + kEndPhaseLimit;
                for (Worker &other : workers) {
                    if (other.index == 0) continue;
                    while (other.readsWhileEnding.load(std::memory_order_relaxed) < kReadsBeforeEnd &&
                           std::chrono::steady_clock::now() < limit)
                        std::this_thread::sleep_for(5ms);
                }
                w.ExpectResult(w.instance->Call(KIV_END_KIV), 0, "end");
                ended.store(true, std::memory_order_release);
            } else {
                KeepCalling(w, ended);
            }
            phase.arrive_and_wait(); // every instance has seen the end
            if (w.index == 0) log.Take();
            phase.arrive_and_wait();
            CallAfterEnd(w);
        });
    }
    for (std::thread &t : threads) t.join();

    for (const Worker &w : workers) {
        for (const std::string &problem : w.problems) ADD_FAILURE() << problem;
        if (w.index != 0) {
            EXPECT_GE(w.readsWhileEnding.load(), kReadsBeforeEnd) << "instance " << w.number << " read while the driver ended";
        }
    }
    // Nothing was logged by any call after the end.
    const auto after = log.Take();
    EXPECT_TRUE(after.empty()) << after.size() << " lines after the end, the first: " << after.front();
}

// The first phase alone, checked line by line: no exchange of any instance
// failed, and each cold start read its own file.
TEST_F(MultiInstance, ConcurrentInstancesLogNoCommunicationFailure) {
    std::vector<std::thread> threads;
    for (Worker &w : workers) threads.emplace_back([&w] { Work(w); });
    for (std::thread &t : threads) t.join();
    for (const Worker &w : workers)
        for (const std::string &problem : w.problems) ADD_FAILURE() << problem;

    int usageLines[2] = {0, 0};
    int closedReads = 0;
    for (const itest::Line &l : log.Take()) {
        const std::string &t = l.text;
        if (t == "ZIROD> ReadInitFile() UsageFlag = 0") ++usageLines[0];
        if (t == "ZIROD> ReadInitFile() UsageFlag = 1") ++usageLines[1];
        if (t.rfind("ZIROD> SingleRead(), rc=1 for tag 'WM", 0) == 0) ++closedReads;
        EXPECT_EQ(t.find("SendRecvLoop"), std::string::npos) << t;
        EXPECT_EQ(t.find("Receive()"), std::string::npos) << t;
        EXPECT_EQ(t.find("not hexadecimal"), std::string::npos) << t;
        EXPECT_EQ(t.find("Internal driver error"), std::string::npos) << t;
        EXPECT_EQ(t.find("OpenCom() failed"), std::string::npos) << t;
    }
    EXPECT_EQ(usageLines[0], kInstances / 2);
    EXPECT_EQ(usageLines[1], kInstances / 2);
    // Rounds 2 and 7 of each instance read with the port closed.
    EXPECT_EQ(closedReads, 2 * kInstances);

    // A host closes the other instances' ports before it ends the driver.
    for (int i = 1; i < kInstances; ++i) EXPECT_EQ(workers[i].instance->Call(KIV_CLOSE_COM), 0u);
    EXPECT_EQ(workers[0].instance->Call(KIV_END_KIV), 0u);
}

} // namespace
