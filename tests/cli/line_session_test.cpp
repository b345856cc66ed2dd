// LineSession in this process on the real driver library and a simulated
// controller: what it knows of each tag, and how it loses and regains the
// line.
#include <gtest/gtest.h>

#include <thread>

#include "cli_harness.h"
#include "driver.h"
#include "driver_log.h"
#include "line_session.h"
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
    EXPECT_EQ(s.latencies.size(), 1u);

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
    EXPECT_NE(lost[0].find("could not be sent"), std::string::npos) << lost[0];
    // Only the tag whose request could not be sent was tried.
    EXPECT_EQ(session->States()[1].reads, 1u);
    EXPECT_EQ(session->Pause(), 1000ms);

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

}  // namespace
}  // namespace clitest
