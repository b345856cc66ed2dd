// cache.h - the values the port threads read, as the two servers see them,
// and the writes they hand to the port threads.
//
// The port threads put every read into the cache; the Modbus clients and the
// MQTT publisher read it without waiting for a serial line. A write travels
// the other way: queued to its port's thread, which makes it between two
// driver calls and answers the one who asked.
//
// A Modbus read takes no lock (Peek): each tag's value, whether it has one
// and when it was read are one atomic word, the ports' state and age limits
// atomics too. However many clients read, the port thread that stores the
// values never waits for them.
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
#include <optional>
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
    // values of port p are no longer served (SetMaxAge changes it).
    ValueCache(std::vector<std::size_t> portOfTag, std::vector<std::chrono::milliseconds> maxAge);

    // A successful read or write of tag i.
    void Put(std::size_t tag, std::uint16_t value, SteadyClock::time_point when, WallClock::time_point wallWhen);
    void SetOnline(std::size_t port, bool online);
    bool Online(std::size_t port) const;
    void SetMaxAge(std::size_t port, std::chrono::milliseconds maxAge);
    std::chrono::milliseconds MaxAge(std::size_t port) const;

    TagValue Get(std::size_t tag, SteadyClock::time_point now) const;
    // The quality and value of tag i without a lock (the Modbus server's
    // path); the same quality Get gives.
    Quality Peek(std::size_t tag, SteadyClock::time_point now, std::uint16_t *value) const;
    // Several at once under one lock (the MQTT publisher's look at them all).
    template <typename F>
    void With(F &&f) const {
        std::lock_guard<std::mutex> lock(mutex_);
        f(*this);
    }
    TagValue GetLocked(std::size_t tag, SteadyClock::time_point now) const;

    std::size_t TagCount() const { return entries_.size(); }
    std::size_t PortCount() const { return portCount_; }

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
    struct Port {
        std::atomic<bool> online{false};
        std::atomic<std::int64_t> maxAgeMs{0};
    };
    Quality QualityOf(std::uint64_t packed, std::size_t port, SteadyClock::time_point now) const;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::size_t> portOfTag_;
    std::vector<Entry> entries_;                       // under mutex_: with the wall-clock time
    std::unique_ptr<std::atomic<std::uint64_t>[]> packed_;  // per tag: value, have, when (lock-free)
    std::size_t portCount_ = 0;
    std::unique_ptr<Port[]> ports_;
    std::uint64_t version_ = 0;
    std::size_t changeLimit_ = 0;
    std::deque<Change> changes_;
};

// What became of a write: the driver's result (0 done, 1 refused, 2 failed),
// and the explanation when it did not succeed.
struct WriteResult {
    std::uint32_t result = 0;
    std::string message;
    // Not tried: the controller is offline, the gateway is stopping, or the
    // asker stopped waiting before the write began.
    bool offline = false;
    // Not tried: the port's queue of writes is full.
    bool busy = false;
    bool Ok() const { return result == 0 && !offline && !busy; }
};

// A write's state, shared between the one who asked and the port thread:
// the asker may give up only while the write has not begun, and the port
// thread begins only a write nobody gave up. So a write answered "not
// answered in time" is never made later, and one that has begun is always
// waited for.
class WriteTicket {
public:
    // The port thread: true when the write may be made now.
    bool Begin() { return Move(kWaiting, kBegun); }
    // The asker: true when it gave up before the write began.
    bool Abandon() { return Move(kWaiting, kAbandoned); }

private:
    static constexpr int kWaiting = 0, kBegun = 1, kAbandoned = 2;
    bool Move(int from, int to) { return state_.compare_exchange_strong(from, to); }
    std::atomic<int> state_{kWaiting};
};

struct WriteRequest {
    std::size_t tag = 0;  // index into the port's tags
    std::uint16_t value = 0;
    std::function<void(const WriteResult &)> done;  // called once, on the port's thread (or at once when refused)
    std::shared_ptr<WriteTicket> ticket;            // optional: an asker that may give up
};

// The writes waiting for one port's thread, at most `limit` of them.
class WriteQueue {
public:
    explicit WriteQueue(std::size_t limit = 32) : limit_(limit) {}

    // Queues the request, or answers it at once (outside the lock): busy
    // when `limit` writes are waiting already, "not written" once stopped.
    // `port` names the port in those answers.
    void Push(WriteRequest request, const std::string &port = "");
    // The oldest write, if any.
    std::optional<WriteRequest> TakeOne();
    // Everything queued, oldest first.
    std::deque<WriteRequest> TakeAll();
    // Waits until something is queued, Stop was called, or the deadline.
    void Wait(SteadyClock::time_point deadline);
    // From now on every Push is answered "the gateway is stopping".
    void Stop();
    bool Stopped() const;
    std::size_t Size() const;
    std::size_t Limit() const { return limit_; }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<WriteRequest> queue_;
    std::size_t limit_;
    bool stopped_ = false;
};

}  // namespace dazaraz::gateway

#endif
