// The dazaraz-sim program: start-up line, options, a served exchange, and a
// clean end on SIGTERM.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../support/emulation.h"
#include "slave_port.h"

// Passed to posix_spawnp, so the child inherits the test's environment.
extern char **environ;

namespace {

using namespace simtest;

// The program with its standard output and standard error on pipes.
class Program {
public:
    explicit Program(std::vector<std::string> args) {
        int out[2], err[2];
        // Both pipe ends carry O_CLOEXEC; the dup2 copies on descriptors 1 and 2 do not, so only
        // those survive exec in the child.
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        // Under the emulator in a cross build.
        std::vector<std::string> full = testsupport::CommandLine(DAZARAZ_SIM_PROGRAM, args);
        std::vector<char *> argv;
        // argv points into the strings of full, so full must stay alive until the spawn call
        // returns.
        for (auto &a : full) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawnp(&pid_, full.front().c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes its write ends, so reads see end of file once the child exits; without
        // this Errors would never return.
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
        if (rc != 0) throw std::runtime_error("posix_spawn");
    }
    ~Program() {
        if (pid_ > 0) {
            // A program still running when the test ends is killed and reaped, so no child
            // outlives the test.
            kill(pid_, SIGKILL);
            Wait();
        }
        close(out_);
        close(err_);
    }

    // The first line of standard output, or "" at its end or after 5 s.
    std::string FirstLine() {
        std::string line;
        char c;
        // Reads one byte at a time, so nothing past the newline is taken from the pipe.
        while (line.find('\n') == std::string::npos) {
            pollfd p{out_, POLLIN, 0};
            // The 5 s poll applies to each byte, not to the whole line; end of file or a read
            // error also gives "".
            if (poll(&p, 1, 5000) <= 0 || read(out_, &c, 1) != 1) return "";
            line += c;
        }
        line.pop_back();
        return line;
    }

    // Waits for the end; the exit status, or -1 if it did not exit normally.
    int Wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        // Reset so the destructor neither kills nor waits again.
        pid_ = -1;
        // A program ended by a signal gives -1, so the tests expecting 0 after SIGTERM or SIGINT
        // need the program to catch them and exit normally.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void Signal(int sig) { kill(pid_, sig); }

    std::string Errors() {
        std::string all;
        char buffer[4096];
        ssize_t n;
        while ((n = read(err_, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<std::size_t>(n));
        return all;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
};

std::string TempPath(const char *name) {
    // The process id in the name keeps concurrent test runs from sharing files.
    return (std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(getpid()))).string();
}

TEST(Program, ServesTheLinkUntilSigterm) {
    const std::string link = TempPath("dazaraz-sim-link");
    const std::string memory = TempPath("dazaraz-sim-memory");
    // A comment line and one entry, value 1234 at 0150, which the fetch below must return.
    std::ofstream(memory) << "# test values\n0150 1234\n";
    Program p({"--link", link, "--memory", memory, "--line", "19200,8N1", "--require-cpu-start", "--verbose"});

    // The first output line holds the slave's path and then the link's path, separated by
    // whitespace.
    std::istringstream words(p.FirstLine());
    std::string slave, printedLink;
    words >> slave >> printedLink;
    EXPECT_EQ(printedLink, link);
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), slave);
    {
        SlavePort port(link);
        port.Send(kSetupWord0150);
        // A set-up before any CPU start gets a NAK, since --require-cpu-start was given; the trace
        // names the reason.
        EXPECT_EQ(port.Read(10), kNak + "000032" "25\r");
        // After the start request the same set-up is acknowledged and the fetch returns the value
        // loaded from the memory file.
        for (const auto &[request, reply] : {std::pair{kCpuStart, kCpuStartAck}, {kSetupWord0150, kSetupAck},
                                             {kFetchWord0150, kFetchReply1234}}) {
            port.Send(request);
            EXPECT_EQ(port.Read(reply.size()), reply);
        }
    }
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
    // On SIGTERM the program removes the link it made.
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    const std::string trace = p.Errors();
    // The verbose output is the line trace's: bytes and meaning of each frame.
    EXPECT_NE(trace.find("-> <STX>0012C3<CR>"), std::string::npos) << trace;
    EXPECT_NE(trace.find("<- <STX>0000331234F0<CR>"), std::string::npos) << trace;
    EXPECT_NE(trace.find("data WM0150 = 4660 (0x1234)"), std::string::npos) << trace;
    EXPECT_NE(trace.find("NAK: the controller refused the set-up WM0150"), std::string::npos) << trace;
    EXPECT_NE(trace.find("refused: CPU not started"), std::string::npos) << trace;
    std::filesystem::remove(memory);
}

TEST(Program, IgnoresRequestsAtOtherLineSettingsAndSaysSo) {
    Program p({"--line", "9600,7E1", "--check-line", "--verbose"});
    // Without --link the first line is the slave's path alone.
    const std::string slave = p.FirstLine();
    {
        SlavePort port(slave);
        port.SetLine(B19200, false);
        port.Send(kCpuStart);
        // A short time-out, since nothing is expected to come.
        EXPECT_EQ(port.Read(10, 300ms), "") << "a request at the wrong speed is noise to the controller";
        port.SetLine(B9600, false);
        port.Send(kCpuStart);
        EXPECT_EQ(port.Read(10), kCpuStartAck);
    }
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
    const std::string trace = p.Errors();
    EXPECT_NE(trace.find("refused: line mismatch: the request came at 19200 baud, 1 stop bit; "
                         "the simulator runs at 9600,7E1"),
              std::string::npos)
        << trace;
}

TEST(Program, PrintsTheSlaveAloneAndEndsOnSigint) {
    Program p({"--line", "0"});
    const std::string slave = p.FirstLine();
    // rfind from position 0 tests for a prefix.
    EXPECT_EQ(slave.rfind("/dev/pts/", 0), 0u) << slave;
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(), 0);
}

TEST(Program, RefusesBadArguments) {
    const struct {
        std::vector<std::string> args;
        // Expected exit status: 2 for a malformed command line, 1 for a memory file that cannot be
        // opened.
        int status;
        const char *message;
    } cases[] = {
        {{"--line", "9600,7Q1"}, 2, "parity"},
        {{"--link"}, 2, "--link needs a value"},
        {{"--bogus"}, 2, "unknown argument '--bogus'"},
        {{"--memory", "/nonexistent/memory"}, 1, "cannot open '/nonexistent/memory'"},
    };
    for (const auto &c : cases) {
        Program p(c.args);
        // A refused start prints nothing on standard output; FirstLine returns "" at end of file
        // without waiting out the 5 s.
        EXPECT_EQ(p.FirstLine(), "") << c.message;
        EXPECT_EQ(p.Wait(), c.status) << c.message;
        EXPECT_NE(p.Errors().find(c.message), std::string::npos) << c.message;
    }
}

}  // namespace
