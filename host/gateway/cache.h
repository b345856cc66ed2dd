// cache.h - the values the port threads read, as the two servers see them,
// and the writes they hand to the port threads.
//
// The port threads put every read into the cache; the Modbus clients and the
// MQTT publisher read it without waiting for a serial line. A write travels
// the other way: queued to its port's thread, which makes it between two
// driver calls and answers the one who asked.
#ifndef DAZARAZ_GATEWAY_CACHE_H
#define DAZARAZ_GATEWAY_CACHE_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dazaraz::gateway {

using SteadyClock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

enum class Quality {
    Good,     // read within the port's max age, controller online
    Stale,    // the last value is older than the port's max age
    Offline,  // the port's controller does not answer
    None,     // never read
};
const char *QualityName(Quality quality);  // "good", "stale", "offline", "none"

struct TagValue {
    bool have = false;
    std::uint16_t value = 0;
    SteadyClock::time_point when{};
    WallClock::time_point wallWhen{};
    Quality quality = Quality::None;
};

class ValueCache {
public:
    // portOfTag[i]: the port of tag i; maxAge[p]: the age after which the
    // values of port p are no longer served.
    ValueCache(std::vector<std::size_t> portOfTag, std::vector<std::chrono::milliseconds> maxAge);

    // A successful read or write of tag i.
    void Put(std::size_t tag, std::uint16_t value, SteadyClock::time_point when, WallClock::time_point wallWhen);
    void SetOnline(std::size_t port, bool online);
    bool Online(std::size_t port) const;

    TagValue Get(std::size_t tag, SteadyClock::time_point now) const;
    // Several at once under one lock (a Modbus read of a range).
    template <typename F>
    void With(F &&f) const {
        std::lock_guard<std::mutex> lock(mutex_);
        f(*this);
    }
    TagValue GetLocked(std::size_t tag, SteadyClock::time_point now) const;

    std::size_t TagCount() const { return entries_.size(); }
    std::size_t PortCount() const { return online_.size(); }

    // Every change of a value, in order, for a consumer that must see each
    // one (a value that changes and changes back between two looks of the
    // MQTT publisher is still two messages). Off until KeepChanges; at most
    // `limit` are kept, the oldest dropped first.
    struct Change {
        std::size_t tag = 0;
        std::uint16_t value = 0;
        WallClock::time_point wallWhen{};
    };
    void KeepChanges(std::size_t limit);
    std::vector<Change> TakeChanges();

    // Counts every change of a value or of a port's state; WaitForChange
    // returns when it has moved past `seen`, or at the deadline.
    std::uint64_t Version() const;
    std::uint64_t WaitForChange(std::uint64_t seen, SteadyClock::time_point deadline) const;
    void WakeAll();  // lets waiters look again (when stopping)

private:
    struct Entry {
        bool have = false;
        std::uint16_t value = 0;
        SteadyClock::time_point when{};
        WallClock::time_point wallWhen{};
    };
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::size_t> portOfTag_;
    std::vector<std::chrono::milliseconds> maxAge_;
    std::vector<Entry> entries_;
    std::vector<bool> online_;
    std::uint64_t version_ = 0;
    std::size_t changeLimit_ = 0;
    std::deque<Change> changes_;
};

// What became of a write: the driver's result (0 done, 1 refused, 2 failed),
// and the explanation when it did not succeed.
struct WriteResult {
    std::uint32_t result = 0;
    std::string message;
    bool offline = false;  // not tried: the controller is offline (or the gateway stopping)
    bool Ok() const { return result == 0; }
};

struct WriteRequest {
    std::size_t tag = 0;  // index into the configuration's tags
    std::uint16_t value = 0;
    std::function<void(const WriteResult &)> done;  // called once, on the port's thread
    // Set by a client that stopped waiting: the write is dropped if not begun.
    std::shared_ptr<std::atomic<bool>> abandoned;
};

// The writes waiting for one port's thread.
class WriteQueue {
public:
    void Push(WriteRequest request);
    // Everything queued, oldest first.
    std::deque<WriteRequest> TakeAll();
    // Waits until something is queued, Stop was called, or the deadline.
    void Wait(SteadyClock::time_point deadline);
    void Stop();
    bool Stopped() const;
    std::size_t Size() const;  // writes waiting, for the metrics

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<WriteRequest> queue_;
    bool stopped_ = false;
};

}  // namespace dazaraz::gateway

#endif
