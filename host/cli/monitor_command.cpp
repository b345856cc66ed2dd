// monitor.cpp - the monitor: a trace relay between another host program and
// a real port, printing the decoded line until Ctrl-C.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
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

}  // namespace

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
    bool portGone = false;
    {
        TraceRelay relay(device, line, Say, options.capture);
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

        // Until Ctrl-C, or until the real port goes away.
        const timespec tick{0, 200'000'000};
        while (sigtimedwait(&signals, nullptr, &tick) < 0 && !relay.Ended()) {
        }
        portGone = relay.Ended();
        relay.Stop();
        rtsFailures = relay.RtsFailures();
        if (!options.link.empty()) linetrace::RemovePtyLink(options.link, relay.DriverPort());
    }
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    if (rtsFailures > 0)
        std::fprintf(stderr, "dazaraz: the port has no RTS line: %zu changes of RTS not made\n", rtsFailures);
    if (portGone) throw Failure(kExitFailed, "the port " + device + " has gone; monitor ended");
    return kExitOk;
}

}  // namespace dazaraz::cli
