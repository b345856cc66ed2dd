// poll on a line that goes away and comes back: the controller's simulator
// stopped and started again, a controller that stays silent, and Ctrl-C.
#include <filesystem>
#include <fstream>
#include <regex>

#include "cli_fixture.h"

namespace clitest {
namespace {

using dazaraz::sim::Fault;

class Poll : public CliTest {};

// `dazaraz sim` as its own process on a link, as a user runs it.
std::unique_ptr<Process> StartSimulator(const std::string &link, const std::string &memory, const std::string &dir) {
    auto sim = std::make_unique<Process>(
        std::vector<std::string>{"sim", "--link", link, "--line", "0", "--memory", memory}, dir);
    if (!sim->WaitForOutput("Ctrl-C stops", 10000)) throw std::runtime_error("simulator: " + sim->SoFar().err);
    return sim;
}

TEST_F(Poll, ALostControllerIsReportedAndReadAgainWhenItComesBack) {
    const std::string memory = dir.File("memory.txt");
    std::ofstream(memory) << "0150 1234\n0010 80\n";
    // Directly on the port, and through the trace relay, which has to be
    // started again on the port when the port comes back.
    for (const bool trace : {false, true}) {
        SCOPED_TRACE(trace ? "--trace" : "no trace");
        const std::string link = FreeShortName();
        auto controller = StartSimulator(link, memory, dir.Path());

        std::vector<std::string> args{"poll", "WM0150", "BX0010", "--interval", "100", "--timeout", "100",
                                      "--quiet", "--port", link};
        if (trace) args.push_back("--trace");
        Process poll(args, dir.Path());
        ASSERT_TRUE(poll.WaitForOutput("round 2 WM0150=4660 BX0010=1", 10000)) << poll.SoFar().out << poll.SoFar().err;

        // The controller goes away: its process ends and its link with it.
        controller->Signal(SIGINT);
        ASSERT_EQ(controller->Wait(10000).status, 0);
        ASSERT_TRUE(poll.WaitForError("port lost: ", 10000)) << poll.SoFar().out << poll.SoFar().err;
        const std::size_t outWhenLost = poll.SoFar().out.size();

        // Started again on the same link: a new pseudo-terminal behind the old name.
        controller = StartSimulator(link, memory, dir.Path());
        ASSERT_TRUE(poll.WaitForError("port back after ", 15000)) << poll.SoFar().out << poll.SoFar().err;
        EXPECT_TRUE(poll.WaitForOutputAfter(outWhenLost, "WM0150=4660 BX0010=1", 10000)) << poll.SoFar().out;

        poll.Signal(SIGINT);
        const Result r = poll.Wait(10000);
        // Each way is said once.
        const auto count = [&](const std::string &text) {
            std::size_t n = 0;
            for (auto at = r.err.find(text); at != std::string::npos; at = r.err.find(text, at + 1)) ++n;
            return n;
        };
        EXPECT_EQ(count("port lost: "), 1u) << r.err;
        EXPECT_EQ(count("port back after "), 1u) << r.err;
        // The trace goes on after the port came back.
        if (trace) {
            EXPECT_NE(r.err.find("data BX0010 = 1 (byte 80)", r.err.find("port back after ")), std::string::npos)
                << r.err;
        }
        EXPECT_NE(r.out.find("(interrupted)"), std::string::npos) << r.out;
        controller->Signal(SIGINT);
        EXPECT_EQ(controller->Wait(10000).status, 0);
        EXPECT_FALSE(Exists(link));
    }
}

// The set-up requests the controller received for the word at one address.
std::size_t SetUpsOf(const dazaraz::sim::Simulator &sim, const std::string &address) {
    std::size_t n = 0;
    for (const auto &r : sim.Requests()) n += r.command == 32 && r.raw.find("000002" + address) != std::string::npos;
    return n;
}

TEST_F(Poll, ASilentControllerCostsOneTagsTimeOutsPerRoundOnceOffline) {
    // The CPU start is answered, every set-up goes unanswered: each read
    // that is tried sends exactly three set-ups.
    sim->InjectFault(Fault::Silence().Only(32).Persistent());
    const Result r = Run({"poll", "WM0150", "WM0160", "WM0170", "WM0180", "--interval", "100", "--timeout", "50",
                          "--times", "40", "--quiet", "--port", port});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("port lost: no reply to 3 reads in a row"), std::string::npos) << r.err;
    // The first round tried three tags, and the line was lost; after it
    // only the first tag was probed, once per reopen (1 s, then 2 s later,
    // within the 4 s).
    for (const char *other : {"0160", "0170"}) EXPECT_EQ(SetUpsOf(*sim, other), 3u) << other;
    EXPECT_EQ(SetUpsOf(*sim, "0180"), 0u);
    const std::size_t probes = SetUpsOf(*sim, "0150");
    EXPECT_EQ(probes % 3, 0u);
    EXPECT_GE(probes, 6u);
    EXPECT_LE(probes, 9u);
    // Rows keep their counts: the summary shows the probe tag's failures.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\nWM0150 +" + std::to_string(probes / 3) + " +" +
                                                    std::to_string(probes / 3) + " +- +- +-")))
        << r.out;
}

TEST_F(Poll, TheLiveTableNeverCallsARowThatWasNeverReadOk) {
    sim->InjectFault(Fault::Silence().Only(32).Persistent());
    Process poll({"poll", "WM0150", "BX0010", "--interval", "50", "--timeout", "50", "--port", port}, dir.Path(), true);
    ASSERT_TRUE(poll.WaitForOutput("OFFLINE for", 10000)) << poll.SoFar().out << poll.SoFar().err;
    ASSERT_TRUE(poll.WaitForOutput("offline, no value yet", 5000)) << poll.SoFar().out;
    poll.Signal(SIGINT);
    const Result r = poll.Wait(10000);
    EXPECT_NE(r.out.find("port lost: no reply to 2 reads in a row"), std::string::npos) << r.out;
    EXPECT_FALSE(std::regex_search(r.out, std::regex("(WM0150|BX0010) .* ok\\x1b"))) << r.out;
    // The cursor that the table hid is shown again.
    EXPECT_NE(r.out.rfind("\x1b[?25h"), std::string::npos);
}

TEST_F(Poll, TheFirstCtrlCEndsAfterTheReadInProgress) {
    sim->InjectFault(Fault::Silence().Only(32).Persistent());
    Process poll({"poll", "WM0150", "WM0160", "WM0170", "--timeout", "300", "--quiet", "--port", port}, dir.Path());
    ASSERT_TRUE(sim->WaitForRequests(2, std::chrono::seconds(10)));  // CPU start, the first set-up
    poll.Signal(SIGINT);
    const Result r = poll.Wait(10000);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.out.find("summary: 1 round in "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(interrupted)"), std::string::npos) << r.out;
    // The read in progress had its three attempts; no other tag was tried.
    EXPECT_EQ(SetUpsOf(*sim, "0150"), 3u);
    EXPECT_EQ(SetUpsOf(*sim, "0160") + SetUpsOf(*sim, "0170"), 0u);
}

TEST_F(Poll, ASecondCtrlCEndsAtOnceAndRestoresTheTerminal) {
    sim->InjectFault(Fault::Silence().Only(32).Persistent());
    // Three attempts of 5 s each: the read in progress would take 15 s.
    Process poll({"poll", "WM0150", "--timeout", "5s", "--port", port}, dir.Path(), true);
    ASSERT_TRUE(sim->WaitForRequests(2, std::chrono::seconds(10)));
    poll.Signal(SIGINT);
    EXPECT_FALSE(poll.WaitForOutput("summary", 500)) << "the first Ctrl-C waits for the read";
    poll.Signal(SIGINT);
    const Result r = poll.Wait(3000);
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_EQ(LastLine(r.err), "dazaraz: stopped at once (second stop request)");
    EXPECT_EQ(r.out.find("summary"), std::string::npos) << r.out;
    const std::string restore = "\x1b[0m\x1b[?25h";
    const auto at = r.out.rfind(restore);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find_first_not_of("\r\n", at + restore.size()), std::string::npos) << "written last";
}

TEST_F(Poll, AnyPortPathWorks) {
    // A by-id style link in a deep directory, far beyond 11 characters.
    const std::string deep = dir.Path() + "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
    std::filesystem::create_directories(std::filesystem::path(deep).parent_path());
    ASSERT_EQ(symlink(port.c_str(), deep.c_str()), 0);
    sim->SetWord(0x0150, 0x1234);
    const Result read = Run({"read", "WM0150", "--quiet", "--port", deep});
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, "WM0150 4660 0x1234\n");
    const Result poll = Run({"poll", "WM0150", "--times", "2", "--interval", "10", "--quiet", "--port", deep});
    EXPECT_EQ(poll.status, 0) << poll.err;
    EXPECT_NE(poll.out.find("round 2 WM0150=4660"), std::string::npos) << poll.out;

    // A long path that leads nowhere is named as the user gave it.
    const Result missing = Run({"read", "WM0150", "--quiet", "--port", deep + "-gone"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(LastLine(missing.err).rfind("dazaraz: port " + deep + "-gone could not be opened: " + deep +
                                              "-gone does not exist",
                                          0),
              0u)
        << missing.err;
}

}  // namespace
}  // namespace clitest
