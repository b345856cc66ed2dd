// notify.cpp - sd_notify from libsystemd.
#include "notify.h"

#include <systemd/sd-daemon.h>

#include <cstring>

#include "gateway_log.h"

namespace dazaraz::gateway {

ServiceNotifier::ServiceNotifier() {
    std::uint64_t usec = 0;
    // > 0 only when WATCHDOG_USEC is set (and WATCHDOG_PID, if set, is us).
    if (sd_watchdog_enabled(0, &usec) > 0) watchdog_ = std::chrono::microseconds(usec);
}

void ServiceNotifier::Send(const std::string &state) {
    const int rc = sd_notify(0, state.c_str());
    // 0: no NOTIFY_SOCKET, nothing to tell; below 0: it could not be told.
    if (rc < 0)
        LogCounted(Level::Warning, "systemd notify",
                   "systemd: cannot notify '" + state.substr(0, state.find('\n')) + "': " + std::strerror(-rc));
}

void ServiceNotifier::Ready(const std::string &status) {
    Send("READY=1\nSTATUS=" + status);
    lastPing_ = Clock::now();
}

void ServiceNotifier::Stopping() { Send("STOPPING=1\nSTATUS=stopping"); }

void ServiceNotifier::Tick(Clock::time_point now) {
    if (watchdog_.count() == 0 || now - lastPing_ < watchdog_ / 2) return;
    lastPing_ = now;
    Send("WATCHDOG=1");
}

}  // namespace dazaraz::gateway
