// cache.cpp - the value cache and the write queues.
#include "cache.h"

namespace dazaraz::gateway {

namespace {

// One tag as one atomic word: bits 0-15 the value, bit 16 whether there is
// one, bits 17-63 when it was read, in milliseconds of the steady clock
// rounded up (so that a value never looks older than it is).
constexpr std::uint64_t kHave = 1ull << 16;
// The time field starts above the 16 value bits and the have bit. For example, value 0x1234 read
// at 5000 ms packs as (5000 << 17) | 0x10000 | 0x1234, and an all-zero word means no value yet.
constexpr int kTimeShift = 17;

std::uint64_t Pack(std::uint16_t value, SteadyClock::time_point when) {
    // A steady-clock time of 5000.2 ms becomes 5001 ms here.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(when.time_since_epoch()).count();
    return (static_cast<std::uint64_t>(ms) << kTimeShift) | kHave | value;
}

SteadyClock::time_point PackedWhen(std::uint64_t packed) {
    // Shifting right by 17 drops the value and the have bit, giving back the read time in whole
    // milliseconds.
    return SteadyClock::time_point(std::chrono::milliseconds(static_cast<std::int64_t>(packed >> kTimeShift)));
}

}  // namespace

const char *QualityName(Quality quality) {
    switch (quality) {
    case Quality::Good: return "good";
    case Quality::Stale: return "stale";
    case Quality::Offline: return "offline";
    case Quality::None: return "none";
    }
    return "?";
}

// The port count comes from maxAge, not from portOfTag. Every entry of portOfTag must be below
// maxAge.size(), because MaxAge indexes ports_ without a check.
ValueCache::ValueCache(std::vector<std::size_t> portOfTag, std::vector<std::chrono::milliseconds> maxAge)
    : portOfTag_(std::move(portOfTag)),
      entries_(portOfTag_.size()),
      packed_(new std::atomic<std::uint64_t>[portOfTag_.size()]),
      portCount_(maxAge.size()),
      ports_(new Port[maxAge.size()]) {
    // A zero word has the have bit clear, so Peek reports None for a tag until its first Put.
    for (std::size_t i = 0; i < portOfTag_.size(); ++i) packed_[i].store(0);
    // Ports begin offline, so every tag reads as Offline until SetOnline(p, true).
    for (std::size_t p = 0; p < portCount_; ++p) ports_[p].maxAgeMs.store(maxAge[p].count());
}

// The entry and the packed word are written under one lock, so GetLocked never sees one without
// the other. The version moves only for a new value or a revived stale one. With a max age of 3000
// ms, an unchanged value read at 1000 and again at 5000 bumps the version, so a waiting publisher
// sees it turn good.
void ValueCache::Put(std::size_t tag, std::uint16_t value, SteadyClock::time_point when,
                     WallClock::time_point wallWhen) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Entry &e = entries_.at(tag);
        const bool changed = !e.have || e.value != value;
        // The age is measured from the previous read to this one, not to now, using the port's
        // current max age.
        const bool wasOld = e.have && when - e.when > MaxAge(portOfTag_[tag]);
        e.have = true;
        e.value = value;
        e.when = when;
        e.wallWhen = wallWhen;
        // The release store pairs with the acquire load in Peek, which takes no lock.
        packed_[tag].store(Pack(value, when), std::memory_order_release);
        if (changed && changeLimit_ > 0) {
            // With a limit of 2 and changes A, B, C, the deque keeps B and C. Nothing is recorded
            // until KeepChanges sets a limit above 0.
            if (changes_.size() >= changeLimit_) changes_.pop_front();
            changes_.push_back(Change{tag, value, wallWhen});
        }
        // A fresh read of an unchanged value matters to the publisher only
        // when it makes a stale value good again.
        if (!changed && !wasOld) return;
        ++version_;
    }
    // Waiters are notified after the lock is released, so they do not wake only to block on the
    // mutex.
    changed_.notify_all();
}

void ValueCache::SetOnline(std::size_t port, bool online) {
    if (port >= portCount_) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The comparison is made under the mutex, so two callers setting the same state bump the
        // version once.
        if (ports_[port].online.load() == online) return;
        ports_[port].online.store(online, std::memory_order_release);
        ++version_;
    }
    changed_.notify_all();
}

bool ValueCache::Online(std::size_t port) const {
    return port < portCount_ && ports_[port].online.load(std::memory_order_acquire);
}

void ValueCache::SetMaxAge(std::size_t port, std::chrono::milliseconds maxAge) {
    if (port < portCount_) ports_[port].maxAgeMs.store(maxAge.count(), std::memory_order_relaxed);
}

std::chrono::milliseconds ValueCache::MaxAge(std::size_t port) const {
    return std::chrono::milliseconds(ports_[port].maxAgeMs.load(std::memory_order_relaxed));
}

// Offline takes precedence over None and Stale. With a max age of 3000 ms and a read at 1000, the
// value is good at now = 4000 and stale at 4001.
Quality ValueCache::QualityOf(std::uint64_t packed, std::size_t port, SteadyClock::time_point now) const {
    if (!Online(port)) return Quality::Offline;
    if (!(packed & kHave)) return Quality::None;
    return now - PackedWhen(packed) > MaxAge(port) ? Quality::Stale : Quality::Good;
}

Quality ValueCache::Peek(std::size_t tag, SteadyClock::time_point now, std::uint16_t *value) const {
    // The tag must be below TagCount().
    const std::uint64_t packed = packed_[tag].load(std::memory_order_acquire);
    *value = static_cast<std::uint16_t>(packed & 0xFFFF);
    return QualityOf(packed, portOfTag_[tag], now);
}

TagValue ValueCache::Get(std::size_t tag, SteadyClock::time_point now) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return GetLocked(tag, now);
}

TagValue ValueCache::GetLocked(std::size_t tag, SteadyClock::time_point now) const {
    const Entry &e = entries_.at(tag);
    TagValue v;
    v.have = e.have;
    v.value = e.value;
    v.when = e.when;
    v.wallWhen = e.wallWhen;
    // The quality comes from the packed word, exactly as in Peek. The caller must already hold
    // mutex_, for example inside With.
    v.quality = QualityOf(packed_[tag].load(std::memory_order_acquire), portOfTag_[tag], now);
    return v;
}

void ValueCache::KeepChanges(std::size_t limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A limit of 0 stops recording but keeps the changes already stored.
    changeLimit_ = limit;
}

std::vector<ValueCache::Change> ValueCache::TakeChanges() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The changes are copied oldest first, and the buffer is left empty.
    std::vector<Change> taken(changes_.begin(), changes_.end());
    changes_.clear();
    return taken;
}

std::uint64_t ValueCache::Version() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return version_;
}

std::uint64_t ValueCache::WaitForChange(std::uint64_t seen, SteadyClock::time_point deadline) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate absorbs spurious wakeups. On timeout the unchanged version is returned, and
    // the caller compares it with seen.
    changed_.wait_until(lock, deadline, [&] { return version_ != seen; });
    return version_;
}

void ValueCache::WakeAll() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Bumping the version releases every WaitForChange whose seen value was the old version.
        ++version_;
    }
    changed_.notify_all();
}

void WriteQueue::Push(WriteRequest request, const std::string &port) {
    // Both refusals use result 2 with offline or busy set, so Ok() is false. With a limit of 32
    // and 32 writes waiting, the 33rd write is answered busy.
    WriteResult refusal;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) {
            refusal.result = 2;
            refusal.offline = true;
            refusal.message = "the gateway is stopping: not written";
        } else if (queue_.size() >= limit_) {
            refusal.result = 2;
            refusal.busy = true;
            refusal.message = (port.empty() ? std::string("the port's") : "port " + port + ":") + " queue is full (" +
                              std::to_string(limit_) + " writes waiting): not written";
        } else {
            queue_.push_back(std::move(request));
            // After the move, done is in an unspecified state. Clearing it marks the request as
            // queued for the check below.
            request.done = nullptr;
        }
    }
    // Refused: answered here, outside the lock.
    if (request.done) {
        // The callback runs outside the lock, so it may Push again without deadlocking.
        request.done(refusal);
        return;
    }
    // Only an accepted write wakes the port thread.
    cv_.notify_all();
}

std::optional<WriteRequest> WriteQueue::TakeOne() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    std::optional<WriteRequest> first(std::move(queue_.front()));
    queue_.pop_front();
    return first;
}

std::deque<WriteRequest> WriteQueue::TakeAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::deque<WriteRequest> all;
    // The swap leaves the queue empty in one step under the lock.
    all.swap(queue_);
    return all;
}

void WriteQueue::Wait(SteadyClock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A stopped queue ends the wait at once, even when it is empty, so the port thread can finish.
    cv_.wait_until(lock, deadline, [&] { return stopped_ || !queue_.empty(); });
}

void WriteQueue::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Writes already queued stay queued. TakeAll still returns them for an answer.
        stopped_ = true;
    }
    cv_.notify_all();
}

bool WriteQueue::Stopped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
}

std::size_t WriteQueue::Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

}  // namespace dazaraz::gateway
