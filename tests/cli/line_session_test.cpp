// LineSession in this process on the real driver library and a simulated
// controller: what it knows of each tag, and how it loses and regains the
// line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "cli_harness.h"
#include "driver.h"
#include "driver_log.h"
#include "line_session.h"
#include "port_path.h"
#include "settings.h"

namespace clitest {
namespace {

using namespace dazaraz::cli;
using dazaraz::sim::Fault;
using namespace std::chrono_literals;

class Session : public ::testing::Test {
protected:
    void SetUp() override {
        log.Quiet();
        driver = Driver::Load(DAZARAZ_DRIVER_LIBRARY, log);
        dazaraz::sim::Options options;
        options.line.baud = 0;
        options.link = FreeShortName();
        sim = std::make_unique<dazaraz::sim::Simulator>(options);
        sim->SetWord(0x0150, 0x1234);
        settings.port = options.link;
        settings.timeoutMs = 50;
        events.lost = [this](const std::string &why) { lost.push_back(why); };
        events.back = [this](double seconds) { back.push_back(seconds); };
    }

    std::unique_ptr<LineSession> Make(const std::vector<std::string> &texts) {
        std::vector<TagText> named;
        for (const auto &text : texts) named.push_back({text, ""});
        return std::make_unique<LineSession>(*driver, 1, settings, ParseTags(*driver, named, -1), events);
    }

    // Rounds until the session is online again or the time is up.
    static bool RoundUntilOnline(LineSession &session, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!session.Online() && std::chrono::steady_clock::now() < deadline) {
            session.Round();
            std::this_thread::sleep_for(20ms);
        }
        return session.Online();
    }

    DriverLog log;
    std::unique_ptr<Driver> driver;
    std::unique_ptr<dazaraz::sim::Simulator> sim;
    PortSettings settings;
    SessionEvents events;
    std::vector<std::string> lost;
    std::vector<double> back;
};

TEST_F(Session, RowsTellNeverReadFromReadAndFailed) {
    sim->Start();
    sim->InjectFault(Fault::Nak().Only(32).Persistent());
    auto session = Make({"WM0150"});
    session->Start();
    ASSERT_TRUE(session->Online());
    EXPECT_FALSE(session->States()[0].attempted);
    EXPECT_FALSE(session->States()[0].haveValue);

    session->Round();  // refused: an answer all the same, so the line stays
    EXPECT_TRUE(session->Online());
    EXPECT_TRUE(session->States()[0].attempted);
    EXPECT_FALSE(session->States()[0].haveValue);
    EXPECT_EQ(session->States()[0].lastResult, 1u);

    sim->ClearFaults();
    session->Round();
    const TagState &s = session->States()[0];
    EXPECT_TRUE(s.haveValue);
    EXPECT_EQ(s.value, 0x1234);
    EXPECT_EQ(s.reads, 2u);
    EXPECT_EQ(s.failures, 1u);
    EXPECT_EQ(s.latency.Count(), 1u);
    EXPECT_EQ(s.latency.Min(), s.lastOutcome.milliseconds);

    // A write leaves the row as it was.
    EXPECT_EQ(session->Write(0, 0xBEEF).result, 0u);
    EXPECT_EQ(sim->Word(0x0150), 0xBEEF);
    EXPECT_EQ(session->States()[0].value, 0x1234);
    EXPECT_EQ(session->End().result, 0u);
    EXPECT_EQ(session->End().result, 0u);  // once is enough
}

TEST_F(Session, APortMissingAtTheStartIsOpenedWhenItAppears) {
    auto session = Make({"WM0150"});
    session->Start();
    EXPECT_FALSE(session->OpenedAtStart());
    EXPECT_FALSE(session->Online());
    session->Round();  // the first reopen is a pause away: nothing is tried yet
    EXPECT_FALSE(session->States()[0].attempted);

    sim->Start();
    ASSERT_TRUE(RoundUntilOnline(*session, 5s));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_GE(back[0], 0.9);
    EXPECT_EQ(session->States()[0].value, 0x1234);
}

TEST_F(Session, APortThatGoesAwayIsClosedAndReopenedWithAGrowingPause) {
    sim->Start();
    auto session = Make({"WM0150", "BX0010"});
    session->Start();
    session->Round();
    ASSERT_TRUE(session->States()[1].haveValue);

    sim->Stop();  // the pseudo-terminal's other side closes: sending fails at once
    session->Round();
    ASSERT_FALSE(session->Online());
    ASSERT_EQ(lost.size(), 1u);
    // Said once, with the driver's own words, not nested in itself.
    EXPECT_EQ(lost[0].rfind("the request could not be sent on the port (driver answered 2: ZIROD> ", 0), 0u) << lost[0];
    EXPECT_EQ(lost[0].find("could not be sent"), lost[0].rfind("could not be sent")) << lost[0];
    // Only the tag whose request could not be sent was tried.
    EXPECT_EQ(session->States()[1].reads, 1u);
    EXPECT_EQ(session->Pause(), 1000ms);
    // A write while the line is lost is not sent, and says so.
    const Outcome write = session->Write(0, 1);
    EXPECT_EQ(write.result, 2u);
    ASSERT_EQ(write.lines.size(), 1u);
    EXPECT_EQ(write.lines[0].text.rfind("the line is lost (the request could not be sent", 0), 0u) << write.lines[0].text;

    // The link is gone: each reopen fails and the pause doubles.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (session->Pause() < 4000ms && std::chrono::steady_clock::now() < deadline) {
        session->Round();
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(session->Pause(), 4000ms);
    EXPECT_FALSE(session->Online());
    // The values keep their time of reading.
    EXPECT_TRUE(session->States()[1].haveValue);
    EXPECT_GT(std::chrono::steady_clock::now() - session->States()[1].lastGood, 2500ms);

    sim->Start();  // the same link, a new pseudo-terminal
    ASSERT_TRUE(RoundUntilOnline(*session, 6s));
    EXPECT_EQ(back.size(), 1u);
    EXPECT_EQ(session->Pause(), 1000ms);
    EXPECT_EQ(session->States()[1].reads, 2u);  // the rest of the round was read after the probe
}

TEST_F(Session, StopIsAskedBeforeEveryCall) {
    sim->Start();
    auto session = Make({"WM0150", "WM0160", "WM0170"});
    session->Start();
    // between() runs before each read; the stop it asks for holds back the next read.
    int calls = 0;
    session->Round([&] { return calls >= 3; }, [&] { ++calls; });
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(session->States()[0].reads, 1u);
    EXPECT_EQ(session->States()[1].reads, 1u);
    EXPECT_EQ(session->States()[2].reads, 0u);
}

TEST_F(Session, ASilentControllerIsLostAfterThreeReadsWhateverTheNumberOfTags) {
    sim->Start();
    std::vector<std::string> texts;
    for (int i = 0; i < 20; ++i) {
        char text[8];
        std::snprintf(text, sizeof text, "WM%04X", 0x0150 + 2 * i);
        texts.push_back(text);
    }
    auto session = Make(texts);
    session->Start();
    session->Round();
    ASSERT_TRUE(session->Online());
    sim->InjectFault(Fault::Silence().Persistent());  // the controller is switched off
    session->Round();
    ASSERT_FALSE(session->Online());
    std::uint64_t attempted = 0;
    for (const auto &s : session->States()) attempted += s.reads;
    EXPECT_EQ(attempted, 20u + LineSession::kSilentReads) << "a silent line is noticed after 3 reads, not a round";
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].rfind("no reply to 3 reads in a row (the last: WM0154, driver answered 2: ZIROD> ", 0), 0u)
        << lost[0];
    EXPECT_EQ(lost[0].find("NAK"), std::string::npos) << lost[0];
}

TEST_F(Session, ASilentControllerWithFewerTagsThanThatIsLostAfterAReadOfEach) {
    sim->Start();
    auto session = Make({"WM0150", "WM0152"});
    session->Start();
    sim->InjectFault(Fault::Silence().Persistent());
    session->Round();
    EXPECT_FALSE(session->Online());
    EXPECT_EQ(session->States()[0].reads + session->States()[1].reads, 2u);
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_EQ(lost[0].rfind("no reply to 2 reads in a row (the last: WM0152, ", 0), 0u) << lost[0];
}

TEST_F(Session, RoundsCalledBackToBackOnADeadLineWaitForTheReopen) {
    sim->Start();
    auto session = Make({"WM0150"});
    session->Start();
    session->Round();
    sim->Stop();
    session->Round();
    ASSERT_FALSE(session->Online());
    // As `poll --interval 0` and a gateway port with interval_ms = 0 call it.
    int rounds = 0;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < 1500ms) {
        session->Round();
        ++rounds;
    }
    EXPECT_LE(rounds, 20) << "rounds on a dead line return at once: the caller spins";
    EXPECT_GE(rounds, 3) << "a round offline must come back to its caller now and then";
    // A stop asked meanwhile ends the wait at once.
    const auto asked = std::chrono::steady_clock::now();
    session->Round([] { return true; });
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 100ms);
}

TEST_F(Session, APathThatLeadsNowhereIsOfflineEvenWhenItsOldNodeIsTaken) {
    // The user's path: a long link to the simulator's link, as a by-id path
    // leads to its adapter's node; the driver is given the node.
    TempDir dir;
    const std::string byId = dir.File("serial-by-id-usb-controller-if00-port0");
    sim->Start();
    ASSERT_EQ(symlink(sim->LinkPath().c_str(), byId.c_str()), 0);
    DriverPortName name(byId);
    ASSERT_EQ(name.Name(), sim->SlavePath());
    settings.port = name.Name();
    auto session = Make({"WM0150"});
    session->SetPortResolver([&] { return name.Refresh(); });
    session->Start();
    session->Round();
    ASSERT_EQ(session->States()[0].value, 0x1234);

    // Unplugged: the path leads nowhere. Another device takes the node.
    const std::string node = sim->SlavePath();
    sim->Stop();
    session->Round();
    ASSERT_FALSE(session->Online());
    dazaraz::sim::Options other;
    other.line.baud = 0;
    std::unique_ptr<dazaraz::sim::Simulator> intruder;
    for (int attempt = 0; attempt < 50 && !intruder; ++attempt) {
        auto candidate = std::make_unique<dazaraz::sim::Simulator>(other);
        candidate->SetWord(0x0150, 0xBBBB);
        candidate->Start();
        if (candidate->SlavePath() == node) intruder = std::move(candidate);
    }
    if (!intruder) GTEST_SKIP() << "no other pseudo-terminal got " << node;

    // Reopens come and go: never on the node the path no longer leads to.
    const auto until = std::chrono::steady_clock::now() + 3500ms;
    while (std::chrono::steady_clock::now() < until) {
        session->Round();
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(session->Online());
    EXPECT_EQ(session->States()[0].value, 0x1234);
    EXPECT_TRUE(intruder->Requests().empty()) << intruder->Requests().size() << " requests reached the other device";
    EXPECT_GE(session->Reopens(), 2u);

    // Plugged in again: the path leads to the controller, wherever its node is now.
    sim->Start();
    ASSERT_TRUE(RoundUntilOnline(*session, 20s));
    EXPECT_EQ(session->States()[0].value, 0x1234);
    EXPECT_TRUE(intruder->Requests().empty());
}

TEST_F(Session, EachTagIsReadOnceInTheRoundThatBringsTheLineBack) {
    std::vector<int> reads(3, 0);
    events.read = [&](std::size_t tag, const Outcome &) { ++reads[tag]; };
    sim->Start();
    auto session = Make({"WM0150", "WM0152", "BX0010"});
    session->Start();
    session->Round();
    EXPECT_EQ(reads, (std::vector<int>{1, 1, 1}));
    sim->Stop();
    session->Round();
    ASSERT_FALSE(session->Online());
    sim->Start();
    const auto deadline = std::chrono::steady_clock::now() + 6s;
    while (!session->Online() && std::chrono::steady_clock::now() < deadline) {
        std::fill(reads.begin(), reads.end(), 0);
        session->Round();
    }
    ASSERT_TRUE(session->Online());
    // The probe's read counts for the round: no tag twice, none left out.
    EXPECT_EQ(reads, (std::vector<int>{1, 1, 1}));
}

TEST(LatencyStats, HoldsTheLeastTheGreatestAndTheMedianInAFixedRoom) {
    struct Case {
        const char *what;
        std::vector<double> values;
    };
    std::vector<double> uniform, skewed, huge;
    for (int i = 0; i < 10001; ++i) uniform.push_back(10 + 0.01 * i);                  // 10 .. 110 ms
    for (int i = 0; i < 5000; ++i) skewed.push_back(i % 10 == 0 ? 3000.0 : 18.0 + i % 7);  // mostly 18-24 ms
    for (int i = 0; i < 1001; ++i) huge.push_back(i * 600.0);                            // up to 10 minutes
    const Case cases[] = {
        {"one read", {12.5}},
        {"two reads", {10, 30}},
        {"uniform", uniform},
        {"a few slow ones among many fast", skewed},
        {"up to ten minutes", huge},
        {"zero and tiny times", {0, 0.001, 0.002, 0.003, 0.5}},
    };
    for (const auto &c : cases) {
        LatencyStats stats;
        for (const double v : c.values) stats.Add(v);
        std::vector<double> sorted = c.values;
        std::sort(sorted.begin(), sorted.end());
        const double median = sorted.size() % 2 ? sorted[sorted.size() / 2]
                                                : (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]) / 2;
        EXPECT_EQ(stats.Count(), c.values.size()) << c.what;
        EXPECT_EQ(stats.Min(), sorted.front()) << c.what;
        EXPECT_EQ(stats.Max(), sorted.back()) << c.what;
        EXPECT_GE(stats.Median(), stats.Min()) << c.what;
        EXPECT_LE(stats.Median(), stats.Max()) << c.what;
        if (median >= 0.01) {
            EXPECT_NEAR(stats.Median(), median, median * 0.05 + 0.01) << c.what;
        }
    }
    // A day of reads at 20 per second, kept in the same room as one.
    LatencyStats many;
    for (int i = 0; i < 1728000; ++i) many.Add(20 + i % 5);
    EXPECT_EQ(many.Count(), 1728000u);
    EXPECT_NEAR(many.Median(), 22, 22 * 0.05);
}

}  // namespace
}  // namespace clitest
