// process_runner.h - a program run by a test as a subprocess, its standard
// output and standard error read through pipes, its standard input on
// /dev/null. Header-only; the harnesses of the command-line host and of the
// gateway build on it.
#ifndef DAZARAZ_PROCESS_RUNNER_H
#define DAZARAZ_PROCESS_RUNNER_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "emulation.h"

extern char **environ;

namespace testsupport {

struct Result {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

class Process {
public:
    using Clock = std::chrono::steady_clock;

    // program: a path (of this build, run under the emulator of a cross
    // build), or a name looked up in PATH. cwd: empty for the
    // test's own. terminal: standard output is a pseudo-terminal, as a user's
    // shell gives.
    Process(const std::string &program, const std::vector<std::string> &args, const std::string &cwd = "",
            bool terminal = false) {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::string terminalPath;
        if (terminal) {
            const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) throw std::runtime_error("posix_openpt");
            terminalPath = ptsname(master);
            close(out[0]);
            out[0] = master;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (terminal)
            posix_spawn_file_actions_addopen(&actions, 1, terminalPath.c_str(), O_RDWR | O_NOCTTY, 0);
        else
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        // A program of a cross build runs under the emulator.
        std::vector<std::string> full = CommandLine(program, args);
        std::vector<char *> argv;
        for (auto &a : full) argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawnp takes a program with a slash as the path it is.
        const int rc = posix_spawnp(&pid_, full.front().c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
        if (rc != 0) throw std::runtime_error("cannot start " + program);
    }
    ~Process() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
        if (err_ >= 0) close(err_);
    }
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    // Waits until standard output holds text at or after `from`; false on time-out.
    bool WaitForOutput(const std::string &text, int timeoutMs, std::size_t from = 0) {
        return WaitFor([&] { return result_.out.find(text, from) != std::string::npos; }, timeoutMs);
    }

    // The same for standard error.
    bool WaitForError(const std::string &text, int timeoutMs) {
        return WaitFor([&] { return result_.err.find(text) != std::string::npos; }, timeoutMs);
    }

    // Waits until standard output has grown past `size` bytes and holds text
    // after that point.
    bool WaitForOutputAfter(std::size_t size, const std::string &text, int timeoutMs) {
        return WaitFor(
            [&] { return result_.out.size() > size && result_.out.find(text, size) != std::string::npos; },
            timeoutMs);
    }

    // Reads output until `done` holds; false when it does not by the time-out
    // or the program closes its output first.
    bool WaitFor(const std::function<bool()> &done, int timeoutMs) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done()) {
            if (!Pump(deadline)) return done();
        }
        return true;
    }

    void Signal(int signal) {
        if (pid_ > 0) kill(pid_, signal);
    }

    // Reads everything until the program ends; kills it after the time-out.
    Result Wait(int timeoutMs = 30000) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Pump(deadline)) {
        }
        if (out_ >= 0 || err_ >= 0) kill(pid_, SIGKILL);  // timed out
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return result_;
    }

    // Stops the program with SIGTERM (SIGKILL after the time-out).
    Result Stop(int timeoutMs = 10000) {
        Signal(SIGTERM);
        return Wait(timeoutMs);
    }

    const Result &SoFar() const { return result_; }
    pid_t Pid() const { return pid_; }

private:
    // One round of reading; false when both pipes are closed or time is up.
    bool Pump(Clock::time_point deadline) {
        if (out_ < 0 && err_ < 0) return false;
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        if (poll(fds, 2, static_cast<int>(left)) <= 0) return false;
        Drain(fds[0], out_, result_.out);
        Drain(fds[1], err_, result_.err);
        return true;
    }
    static void Drain(const pollfd &p, int &fd, std::string &into) {
        if (fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) return;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<std::size_t>(n));
        } else {
            close(fd);
            fd = -1;
        }
    }

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    Result result_;
};

}  // namespace testsupport

#endif
