// monitor_command.cpp - monitor: a trace relay between another host program and
// a real port, printing the decoded line until Ctrl-C.
#include <CLI/CLI.hpp>

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>

#include "commands.h"
#include "failure.h"
#include "pty_link.h"
#include "settings.h"
#include "trace_relay.h"

namespace dazaraz::cli {

namespace {

std::mutex outputLock;

void Say(const std::string &line) {
    std::lock_guard lock(outputLock);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// A port as the user wrote it: a name without '/' is a device under /dev.
std::string DevicePath(const std::string &port) {
    return port.find('/') == std::string::npos ? "/dev/" + port : port;
}

struct MonitorOptions {
    std::string port;
    std::string line = "9600,7E1";
    std::string link;
    std::string capture;
};


int RunMonitor(const MonitorOptions &options) {
    const LineParams line = ParseLineText(options.line);
    const std::string device = DevicePath(options.port);

    // SIGINT and SIGTERM are taken by sigwait below; they are blocked before
    // the relay's thread starts so that it inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::size_t rtsFailures = 0;
    bool failed = false;
    {
        // An adapter that goes away is waited for: the other program keeps
        // its port, and the trace goes on when the adapter is back.
        TraceRelay relay(device, line, Say, options.capture, TraceRelay::WhenPortGoes::Wait);
        std::string port = relay.DriverPort();
        if (!options.link.empty()) {
            try {
                linetrace::MakePtyLink(options.link, relay.DriverPort());
            } catch (const std::system_error &e) {
                pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
                throw Failure(kExitFailed, std::string("--link: ") + e.what());
            }
            port = options.link;
        }
        Say("monitor " + device + " (" + FormatLine(line) + "), relayed to " + relay.DriverPort() +
            (options.link.empty() ? "" : " (link " + options.link + ")"));
        Say("Give the other program the port " + port + ". Ctrl-C stops.");

        // Until Ctrl-C, or until the relay fails.
        const timespec tick{0, 200'000'000};
        while (sigtimedwait(&signals, nullptr, &tick) < 0 && !relay.Ended()) {
        }
        failed = relay.Ended();
        relay.Stop();
        rtsFailures = relay.RtsFailures();
        if (!options.link.empty()) linetrace::RemovePtyLink(options.link, relay.DriverPort());
    }
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    if (rtsFailures > 0)
        std::fprintf(stderr, "dazaraz: the port has no RTS line: %zu changes of RTS not made\n", rtsFailures);
    if (failed) throw Failure(kExitFailed, "the relay between the port " + device + " and the other program failed; monitor ended");
    return kExitOk;
}

}  // namespace

void AddMonitorCommand(CLI::App &app, RunCommand &run) {
    auto options = std::make_shared<MonitorOptions>();
    auto *monitor = app.add_subcommand(
        "monitor", "Sit between another host program and a real port; print every frame on the line until Ctrl-C "
                   "(a port that goes away is waited for)");
    monitor->add_option("--port,-p", options->port, "The real serial port: a path, or a device name under /dev")
        ->type_name("PORT")
        ->required();
    monitor->add_option("--line", options->line, "Line settings BAUD,FRAME, e.g. 9600,7E1 or 19200,8N1")
        ->type_name("BAUD,FRAME")
        ->capture_default_str();
    monitor->add_option("--link", options->link,
                        "Make a symbolic link PATH to the pseudo-terminal that the other program opens as its port; "
                        "an existing PATH is refused unless it is a stale link of an earlier run")
        ->type_name("PATH");
    monitor->add_option("--capture", options->capture,
                        "Also write every byte with its time to FILE; 'dazaraz decode FILE' shows it again")
        ->type_name("FILE");
    monitor->callback([&run, options] { run = [options] { return RunMonitor(*options); }; });
}

}  // namespace dazaraz::cli
