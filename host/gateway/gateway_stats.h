// gateway_stats.h - counters the ports and the Modbus server keep as they
// work, plain atomics, read by the metrics endpoint when it is scraped.
#ifndef DAZARAZ_GATEWAY_GATEWAY_STATS_H
#define DAZARAZ_GATEWAY_GATEWAY_STATS_H

#include <array>
#include <atomic>
#include <cstdint>

namespace dazaraz::gateway {

// A histogram of durations with fixed bounds (seconds).
class DurationHistogram {
public:
    static constexpr std::array<double, 10> kBounds{0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

    void Observe(double seconds) {
        std::size_t i = 0;
        while (i < kBounds.size() && seconds > kBounds[i]) ++i;
        buckets_[i].fetch_add(1, std::memory_order_relaxed);
        sumMicros_.fetch_add(static_cast<std::uint64_t>(seconds * 1e6), std::memory_order_relaxed);
    }
    // Observations at or below kBounds[i] (i == kBounds.size(): all).
    std::uint64_t Cumulative(std::size_t i) const {
        std::uint64_t n = 0;
        for (std::size_t b = 0; b <= i && b < buckets_.size(); ++b) n += buckets_[b].load(std::memory_order_relaxed);
        return n;
    }
    std::uint64_t Count() const { return Cumulative(kBounds.size()); }
    double Sum() const { return static_cast<double>(sumMicros_.load(std::memory_order_relaxed)) / 1e6; }

private:
    std::array<std::atomic<std::uint64_t>, kBounds.size() + 1> buckets_{};
    std::atomic<std::uint64_t> sumMicros_{0};
};

// One serial port's work. Results are the driver's: 0 done, 1 refused,
// 2 failed (anything else counts as failed).
struct PortStats {
    static std::size_t ResultIndex(std::uint32_t result) { return result < 3 ? result : 2; }

    std::atomic<std::uint64_t> rounds{0};
    DurationHistogram roundTime;
    std::array<std::atomic<std::uint64_t>, 3> reads{};
    std::array<std::atomic<std::uint64_t>, 3> writes{};
    std::atomic<std::uint64_t> reopens{0};
};

// The Modbus server's requests and clients.
struct ModbusStats {
    // Exception codes 1 to 11 (0x0B); index 0 unused.
    static constexpr std::size_t kCodes = 12;

    void Request(int function) { requests[static_cast<std::uint8_t>(function)].fetch_add(1, std::memory_order_relaxed); }
    void Exception(int function, unsigned code) {
        if (code < kCodes)
            exceptions[static_cast<std::uint8_t>(function)][code].fetch_add(1, std::memory_order_relaxed);
    }

    std::array<std::atomic<std::uint64_t>, 256> requests{};
    std::array<std::array<std::atomic<std::uint64_t>, kCodes>, 256> exceptions{};
    std::atomic<std::int64_t> connected{0};
    std::atomic<std::uint64_t> refusedNotAllowed{0};
    std::atomic<std::uint64_t> refusedFull{0};
    // Connections the gateway closed: idle for the idle time-out, a header
    // or function code that is no request, a slot given to a newer one.
    std::atomic<std::uint64_t> closedIdle{0};
    std::atomic<std::uint64_t> closedBadFrame{0};
    std::atomic<std::uint64_t> slotsTaken{0};
};

}  // namespace dazaraz::gateway

#endif
