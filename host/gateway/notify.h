// notify.h - telling systemd how the gateway is doing (a unit of
// Type=notify): ready once the ports are started and the servers listen,
// alive from the main loop when the unit has a watchdog, stopping at stop.
// Without NOTIFY_SOCKET (not started by systemd) every call does nothing.
#ifndef DAZARAZ_GATEWAY_NOTIFY_H
#define DAZARAZ_GATEWAY_NOTIFY_H

#include <chrono>
#include <string>

namespace dazaraz::gateway {

class ServiceNotifier {
public:
    using Clock = std::chrono::steady_clock;

    ServiceNotifier();  // reads WATCHDOG_USEC (and WATCHDOG_PID)

    void Ready(const std::string &status);
    void Stopping();
    // From the main loop: WATCHDOG=1 at half the watchdog's interval.
    void Tick(Clock::time_point now);

    // The watchdog's interval; zero when there is none.
    std::chrono::microseconds Watchdog() const { return watchdog_; }

private:
    void Send(const std::string &state);

    std::chrono::microseconds watchdog_{0};
    Clock::time_point lastPing_{};
};

}  // namespace dazaraz::gateway

#endif
