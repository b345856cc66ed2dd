// dazaraz-sim - one simulated controller on a pseudo-terminal.
//
// Prints the slave path (and the link, when asked for one) on the first line
// of standard output, then answers requests until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "dazaraz/sim.h"

namespace {

const char kUsage[] =
    "usage: dazaraz-sim [options]\n"
    "  --link PATH           make a symbolic link PATH to the pty slave; an existing PATH\n"
    "                        is refused unless it is a stale link of an earlier run\n"
    "  --line BAUD[,FRAME]   pace replies at this line speed, e.g. 9600,7E1 (default);\n"
    "                        FRAME is data bits, parity N/O/E/M/S, stop bits; 0 = unpaced\n"
    "  --memory FILE         initial memory: lines 'ADDR VALUE' in hexadecimal; a VALUE of\n"
    "                        1-2 digits is a byte, 3-4 digits a word (high byte at ADDR);\n"
    "                        '#' starts a comment\n"
    "  --require-cpu-start   refuse reads and writes until a CPU start is received\n"
    "  --check-line          ignore requests sent at another speed or number of stop bits\n"
    "                        than --line (a pty carries those two, not data bits or parity)\n"
    "  --verbose             write every request and reply to standard error\n";

// Exit code 2 marks a usage error; failures at run time exit with 1.
int Usage(const char *problem) {
    std::fprintf(stderr, "dazaraz-sim: %s\n%s", problem, kUsage);
    return 2;
}

// Given to TraceObserver under --verbose, so every decoded line goes to standard error.
void Trace(const std::string &line) { std::fprintf(stderr, "%s\n", line.c_str()); }

}  // namespace

int main(int argc, char **argv) {
    dazaraz::sim::Options options;
    std::string memoryFile;
    // A repeated option overwrites the earlier one. --line is parsed straight into options.line.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Advances i past the value so that the value is not read again as an option; null when
        // the option is the last argument.
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--link" || arg == "--line" || arg == "--memory") {
            const char *v = value();
            if (!v) return Usage((std::string(arg) + " needs a value").c_str());
            if (arg == "--link") {
                options.link = v;
            } else if (arg == "--memory") {
                memoryFile = v;
            } else if (std::string error; !dazaraz::sim::ParseLine(v, &options.line, &error)) {
                return Usage(error.c_str());
            }
        } else if (arg == "--require-cpu-start") {
            options.requireCpuStart = true;
        } else if (arg == "--check-line") {
            options.checkLine = true;
        } else if (arg == "--verbose") {
            options.observer = dazaraz::sim::TraceObserver(Trace);
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            return Usage(("unknown argument '" + std::string(arg) + "'").c_str());
        }
    }

    // The signals are taken by sigwait below; block them before the
    // simulator's thread starts so that it inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // Memory is loaded before Start, so no request can see it empty. A bad file ends the program
    // before any pty exists.
    dazaraz::sim::Simulator sim(options);
    if (std::string error; !memoryFile.empty() && !dazaraz::sim::LoadMemoryFile(memoryFile, sim, &error)) {
        std::fprintf(stderr, "dazaraz-sim: %s\n", error.c_str());
        return 1;
    }
    try {
        sim.Start();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "dazaraz-sim: %s\n", e.what());
        return 1;
    }
    // The slave path goes to the first line of output, and the link path follows it after a space
    // when one was asked for. Flushing lets a parent reading the pipe get the line at once.
    if (options.link.empty())
        std::printf("%s\n", sim.SlavePath().c_str());
    else
        std::printf("%s %s\n", sim.SlavePath().c_str(), sim.LinkPath().c_str());
    std::fflush(stdout);

    int signal = 0;
    // Blocks until SIGINT or SIGTERM. Stop then joins the thread and removes the link before main
    // returns 0.
    sigwait(&signals, &signal);
    sim.Stop();
    return 0;
}
