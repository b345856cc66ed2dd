// The simulator's link: made where nothing stands, taken over from an
// earlier run that left it stale, and never laid over or deleted when it is
// anything else. The line check against the pty's settings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <system_error>

#include "slave_port.h"

namespace {

using namespace simtest;
namespace fs = std::filesystem;
using dazaraz::sim::Options;
using dazaraz::sim::Simulator;

class LinkDir : public ::testing::Test {
protected:
    LinkDir() {
        // mkdtemp replaces the trailing XXXXXX in the array in place, so dir is read from it only
        // after the call succeeds; each test gets its own directory, and the destructor removes
        // the whole tree.
        char pattern[] = "/tmp/dazaraz-link-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
        dir = pattern;
        link = dir + "/plc";
    }
    ~LinkDir() override { fs::remove_all(dir); }

    // Options for a simulator that makes its link at the given path, built on Bench::Unpaced,
    // whose line baud is 0.
    static Options With(const std::string &link) {
        Options o = Bench::Unpaced();
        o.link = link;
        return o;
    }

    // Everything in the directory: nothing may be left behind or lost.
    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        // Sorted, so the comparison with an expected list does not depend on the directory's
        // iteration order.
        for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string dir, link;
};

TEST_F(LinkDir, RefusesAPathThatIsNotAStaleLinkAndLeavesItAlone) {
    // Started without a link, so its slave is a pty in use that the last case can point a link at.
    Simulator running(Bench::Unpaced());
    running.Start();
    const struct {
        const char *what;
        std::function<void(const std::string &)> make;
        std::string message;
    } cases[] = {
        {"a file", [](const std::string &p) { std::ofstream(p) << "mine"; }, "exists and is not a symbolic link"},
        {"a directory", [](const std::string &p) { fs::create_directory(p); }, "exists and is not a symbolic link"},
        {"someone else's link", [](const std::string &p) { fs::create_symlink("/etc/hostname", p); },
         "is a link to /etc/hostname, not to a pseudo-terminal"},
        {"a relative link", [](const std::string &p) { fs::create_symlink("pts/7", p); }, "not to a pseudo-terminal"},
        {"a live pty's link", [&](const std::string &p) { fs::create_symlink(running.SlavePath(), p); },
         "a pseudo-terminal in use"},
    };
    for (const auto &c : cases) {
        // Each case starts from an empty directory: remove_all clears whatever the previous case
        // left at the link path.
        fs::remove_all(link);
        c.make(link);
        // symlink_status rather than status, so a link is recorded as a link and not as whatever
        // it points to.
        const auto before = fs::symlink_status(link).type();
        // An empty target means the path was not a link, and the target check below is skipped.
        const std::string target = fs::is_symlink(link) ? fs::read_symlink(link).string() : "";
        Simulator sim(With(link));
        try {
            // Start must throw a system_error whose text holds the case's message; a Start that
            // returns counts as a failure.
            sim.Start();
            ADD_FAILURE() << c.what << " was taken";
        } catch (const std::system_error &e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
        EXPECT_FALSE(sim.Running()) << c.what;
        // A refusal leaves the path as it was: same type, same link target, a file's content
        // unchanged, and no other entry beside it.
        EXPECT_EQ(fs::symlink_status(link).type(), before) << c.what;
        if (!target.empty()) {
            EXPECT_EQ(fs::read_symlink(link).string(), target) << c.what;
        }
        if (before == fs::file_type::regular) {
            std::ifstream in(link);
            std::string text;
            in >> text;
            EXPECT_EQ(text, "mine");
        }
        EXPECT_EQ(Entries(), std::vector<std::string>{"plc"}) << c.what;
    }
}

TEST_F(LinkDir, SecondSimulatorLeavesTheFirstOnesLinkInPlace) {
    Simulator first(With(link)), second(With(link));
    first.Start();
    EXPECT_THROW(second.Start(), std::system_error);
    // Stop on the refused simulator must not remove the link, which belongs to the first one.
    second.Stop();
    EXPECT_EQ(fs::read_symlink(link).string(), first.SlavePath());
    // The link still leads to a working pty: a start request sent through it gets the first
    // simulator's acknowledgement.
    SlavePort port(link);
    port.Send(kCpuStart);
    EXPECT_EQ(port.Read(kCpuStartAck.size()), kCpuStartAck);
}

TEST_F(LinkDir, TakesOverAStaleLinkOfAnEarlierRun) {
    // A pty number that does not exist, and a /dev/pts entry that is no pty.
    for (const char *stale : {"/dev/pts/999999", "/dev/pts/ptmx"}) {
        // The second pass relies on the first having removed the link on stop; otherwise
        // create_symlink would throw.
        fs::create_symlink(stale, link);
        {
            Simulator sim(With(link));
            sim.Start();
            EXPECT_EQ(fs::read_symlink(link).string(), sim.SlavePath()) << stale;
            // Only "plc" remains, so replacing the stale link leaves no temporary or renamed entry
            // behind.
            EXPECT_EQ(Entries(), std::vector<std::string>{"plc"}) << "nothing set aside is left behind";
        }
        // Checked with symlink_status so that even a dangling link would count as existing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << "removed on stop";
    }
}

TEST_F(LinkDir, StopLeavesALinkSomeoneElsePutThere) {
    Simulator sim(With(link));
    sim.Start();
    // The link is replaced behind the running simulator, so Stop finds a link it did not make.
    fs::remove(link);
    fs::create_symlink("/etc/hostname", link);
    sim.Stop();
    EXPECT_EQ(fs::read_symlink(link).string(), "/etc/hostname");
}

TEST(LineCheck, AnswersOnlyRequestsAtTheLineItRunsAt) {
    Options o;  // 9600,7E1
    o.checkLine = true;
    Bench b(o);
    const struct {
        speed_t speed;
        bool twoStopBits;
        bool answered;
        const char *problem;
    } cases[] = {
        {B9600, false, true, ""},
        {B19200, false, false, "line mismatch: the request came at 19200 baud, 1 stop bit; the simulator runs at 9600,7E1"},
        {B9600, true, false, "line mismatch: the request came at 9600 baud, 2 stop bits; the simulator runs at 9600,7E1"},
    };
    for (const auto &c : cases) {
        // Log and CPU state are reset for each case, so each case sees exactly one request and
        // starts with the CPU stopped.
        b.sim.ClearRequests();
        b.sim.ResetCpu();
        // Only speed and stop bits change on the slave; these are what the simulator compares with
        // its own line.
        b.port->SetLine(c.speed, c.twoStopBits);
        EXPECT_EQ(b.Transact(kCpuStart), c.answered ? kCpuStartAck : "") << c.problem;
        EXPECT_EQ(b.sim.CpuStarted(), c.answered) << "an ignored request has no effect";
        const auto log = b.sim.Requests();
        // A refused request is still logged, with valid false and the reason in problem; an
        // accepted one has an empty problem.
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].valid, c.answered);
        EXPECT_EQ(log[0].problem, c.problem);
    }
}

}  // namespace
