// sim_command.cpp - the controller simulator on a pseudo-terminal, for
// trying the driver (or another host) without hardware.
#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "commands.h"
#include "dazaraz/sim.h"
#include "failure.h"
#include "settings.h"

namespace dazaraz::cli {

namespace {

// Sink for the --verbose observer: each trace line goes to standard error, which keeps standard
// output for the port announcements below.
void Trace(const std::string &line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// CLI::ExistingFile without its description, which the help would append to
// the placeholder ("FILE:FILE"); the check and its message stay.
CLI::Validator ExistingFileQuietly() {
    CLI::Validator check = CLI::ExistingFile;
    check.description("");
    return check;
}

// The controller simulator on a pseudo-terminal.
struct SimOptions {
    std::string link;
    // Parsed by sim::ParseLine as BAUD,FRAME; a baud of 0 means replies are not paced.
    std::string line = "9600,7E1";
    std::string memoryFile;
    bool verbose = false;
    bool requireCpuStart = false;
    bool checkLine = false;  // ignore requests that come at other line settings
};


// Line errors are thrown as UsageError before the signal mask changes or a simulator exists. The
// function then runs the simulator until SIGINT or SIGTERM and answers kExitOk.
int RunSim(const SimOptions &options) {
    sim::Options simOptions;
    if (std::string error; !sim::ParseLine(options.line, &simOptions.line, &error))
        throw UsageError("line settings '" + options.line + "': " + error);
    if (options.checkLine && simOptions.line.baud == 0)
        throw UsageError("--check-line needs a line speed, not --line 0");
    simOptions.link = options.link;
    simOptions.requireCpuStart = options.requireCpuStart;
    simOptions.checkLine = options.checkLine;
    if (options.verbose) simOptions.observer = sim::TraceObserver(Trace);

    // The signals are taken by sigwait below; they are blocked before the
    // simulator's thread starts so that it inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    sim::Simulator simulator(simOptions);
    // The memory file is loaded into the constructed simulator before Start, so the initial values
    // are already in place when it begins to serve.
    if (std::string error; !options.memoryFile.empty() && !sim::LoadMemoryFile(options.memoryFile, simulator, &error))
        throw UsageError("memory file " + options.memoryFile + ": " + error);
    try {
        simulator.Start();
    } catch (const std::exception &e) {
        // A failure to start is an ordinary failure with kExitFailed, not a usage error.
        throw Failure(kExitFailed, std::string("cannot start the simulator: ") + e.what());
    }
    // With --link the driver should be given the symbolic link, otherwise the slave path; the
    // slave path is printed in both cases.
    const std::string port = options.link.empty() ? simulator.SlavePath() : simulator.LinkPath();
    std::printf("port %s\n", port.c_str());
    std::printf("pty  %s\n", simulator.SlavePath().c_str());
    std::printf("line %s%s%s\n", options.line.c_str(), simOptions.line.baud == 0 ? " (replies not paced)" : "",
                options.checkLine ? " (requests at other settings are ignored)" : "");
    if (options.requireCpuStart) std::printf("CPU start required before reads and writes\n");
    // This is only a warning: the simulator still runs with the long path, and a short --link path
    // is suggested instead.
    if (port.size() > kMaxPortName)
        std::printf("note: '%s' is longer than the %zu characters a port name may have; "
                    "give --link with a short path, e.g. --link /tmp/em2\n",
                    port.c_str(), kMaxPortName);
    std::printf("Give the driver the port %s (e.g. dazaraz read WM0150 --port %s). Ctrl-C stops.\n", port.c_str(),
                port.c_str());
    // Flushed so that a program reading standard output through a pipe sees the port before this
    // thread blocks in sigwait.
    std::fflush(stdout);

    int signal = 0;
    // Because both signals are blocked, Ctrl-C is taken here instead of ending the process, so
    // Stop always runs afterwards.
    sigwait(&signals, &signal);
    simulator.Stop();
    // The mask is restored only once the simulator has stopped.
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    return kExitOk;
}

}  // namespace

void AddSimCommand(CLI::App &app, RunCommand &run) {
    // The options are held in a shared_ptr because the callback and the closure it stores outlive
    // this function; CLI11 writes into them while it parses.
    auto options = std::make_shared<SimOptions>();
    auto *sim = app.add_subcommand("sim", "Run the controller simulator on a pseudo-terminal until Ctrl-C");
    sim->add_option("--link", options->link,
                    "Make a symbolic link PATH to the pseudo-terminal; use a short path such as /tmp/em2 as the "
                    "driver's port name. An existing PATH is refused unless it is a stale link of an earlier run")
        ->type_name("PATH");
    // capture_default_str makes the help show the default 9600,7E1.
    sim->add_option("--line", options->line, "Pace replies at this line speed, e.g. 9600,7E1; 0 = unpaced")
        ->type_name("BAUD,FRAME")
        ->capture_default_str();
    sim->add_option("--memory", options->memoryFile,
                    "Initial memory: lines 'ADDRESS VALUE' in hexadecimal; 1-2 digits set a byte, 3-4 digits a word "
                    "(high byte at ADDRESS); '#' starts a comment")
        ->type_name("FILE")
        ->check(ExistingFileQuietly());
    sim->add_flag("--require-cpu-start", options->requireCpuStart,
                  "Refuse (NAK) reads and writes until a CPU start has been received");
    sim->add_flag("--check-line", options->checkLine,
                  "Ignore requests sent at another speed or number of stop bits than --line, as a controller would "
                  "(a pseudo-terminal carries those two, not the data bits or parity)");
    sim->add_flag("--verbose", options->verbose, "Write every frame with its meaning to standard error");
    // Parsing only records the work: the callback replaces run with a closure, and the simulator
    // starts only when run is called.
    sim->callback([&run, options] { run = [options] { return RunSim(*options); }; });
}

}  // namespace dazaraz::cli
