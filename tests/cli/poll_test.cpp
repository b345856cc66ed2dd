// poll on a line that goes away and comes back: the controller's simulator
// stopped and started again, a controller that stays silent, and Ctrl-C.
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
    const std::string link = FreeShortName();
    auto controller = StartSimulator(link, memory, dir.Path());

    Process poll({"poll", "WM0150", "BX0010", "--interval", "100", "--timeout", "100", "--quiet", "--port", link},
                 dir.Path());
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
    EXPECT_NE(r.out.find("(interrupted)"), std::string::npos) << r.out;
    controller->Signal(SIGINT);
    EXPECT_EQ(controller->Wait(10000).status, 0);
    EXPECT_FALSE(Exists(link));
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
    EXPECT_NE(r.err.find("port lost: no reply to a whole round of 4 tags"), std::string::npos) << r.err;
    // The first round tried every tag; after it only the first tag was
    // probed, once per reopen (1 s, then 2 s later, within the 4 s).
    for (const char *other : {"0160", "0170", "0180"}) EXPECT_EQ(SetUpsOf(*sim, other), 3u) << other;
    const std::size_t probes = SetUpsOf(*sim, "0150");
    EXPECT_EQ(probes % 3, 0u);
    EXPECT_GE(probes, 6u);
    EXPECT_LE(probes, 9u);
    // Rows keep their counts: the summary shows the probe tag's failures.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\nWM0150 +" + std::to_string(probes / 3) + " +" +
                                                    std::to_string(probes / 3) + " +- +- +-")))
        << r.out;
}

}  // namespace
}  // namespace clitest
