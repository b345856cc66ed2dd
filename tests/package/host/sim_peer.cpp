// Runs a program against the installed simulator library: starts one
// simulated controller with its port linked at LINK and the word WORD at
// ADDRESS, runs the program with an empty environment, and ends with the
// program's exit status (or 100 if the controller never saw a request).
//   sim_peer LINK ADDRESS WORD PROGRAM [ARG...]
#include <dazaraz/sim.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>

int main(int argc, char **argv) {
    if (argc < 5) return 64;
    dazaraz::sim::Options options;
    options.link = argv[1];
    dazaraz::sim::Simulator simulator(options);
    simulator.SetWord(static_cast<std::uint16_t>(std::stoul(argv[2], nullptr, 16)),
                      static_cast<std::uint16_t>(std::stoul(argv[3], nullptr, 16)));
    simulator.Start();
    char *noEnvironment[] = {nullptr};
    pid_t child;
    if (posix_spawn(&child, argv[4], nullptr, nullptr, argv + 4, noEnvironment) != 0) return 101;
    int status = 0;
    waitpid(child, &status, 0);
    const bool asked = simulator.WaitForRequests(1, std::chrono::milliseconds(0));
    simulator.Stop();
    if (!asked) return 100;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
