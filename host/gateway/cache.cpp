// cache.cpp - the value cache and the write queues.
#include "cache.h"

namespace dazaraz::gateway {

const char *QualityName(Quality quality) {
    switch (quality) {
    case Quality::Good: return "good";
    case Quality::Stale: return "stale";
    case Quality::Offline: return "offline";
    case Quality::None: return "none";
    }
    return "?";
}

ValueCache::ValueCache(std::vector<std::size_t> portOfTag, std::vector<std::chrono::milliseconds> maxAge)
    : portOfTag_(std::move(portOfTag)),
      maxAge_(std::move(maxAge)),
      entries_(portOfTag_.size()),
      online_(maxAge_.size(), false) {}

void ValueCache::Put(std::size_t tag, std::uint16_t value, SteadyClock::time_point when,
                     WallClock::time_point wallWhen) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Entry &e = entries_.at(tag);
        const bool changed = !e.have || e.value != value;
        const bool wasOld = e.have && when - e.when > maxAge_[portOfTag_[tag]];
        e.have = true;
        e.value = value;
        e.when = when;
        e.wallWhen = wallWhen;
        if (changed && changeLimit_ > 0) {
            if (changes_.size() >= changeLimit_) changes_.pop_front();
            changes_.push_back(Change{tag, value, wallWhen});
        }
        // A fresh read of an unchanged value matters to the publisher only
        // when it makes a stale value good again.
        if (!changed && !wasOld) return;
        ++version_;
    }
    changed_.notify_all();
}

void ValueCache::SetOnline(std::size_t port, bool online) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (online_.at(port) == online) return;
        online_[port] = online;
        ++version_;
    }
    changed_.notify_all();
}

bool ValueCache::Online(std::size_t port) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return online_.at(port);
}

TagValue ValueCache::Get(std::size_t tag, SteadyClock::time_point now) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return GetLocked(tag, now);
}

TagValue ValueCache::GetLocked(std::size_t tag, SteadyClock::time_point now) const {
    const Entry &e = entries_.at(tag);
    const std::size_t port = portOfTag_[tag];
    TagValue v;
    v.have = e.have;
    v.value = e.value;
    v.when = e.when;
    v.wallWhen = e.wallWhen;
    if (!online_[port])
        v.quality = Quality::Offline;
    else if (!e.have)
        v.quality = Quality::None;
    else if (now - e.when > maxAge_[port])
        v.quality = Quality::Stale;
    else
        v.quality = Quality::Good;
    return v;
}

void ValueCache::KeepChanges(std::size_t limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    changeLimit_ = limit;
}

std::vector<ValueCache::Change> ValueCache::TakeChanges() {
    std::lock_guard<std::mutex> lock(mutex_);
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
    changed_.wait_until(lock, deadline, [&] { return version_ != seen; });
    return version_;
}

void ValueCache::WakeAll() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++version_;
    }
    changed_.notify_all();
}

void WriteQueue::Push(WriteRequest request) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stopped_) {
            queue_.push_back(std::move(request));
            request.done = nullptr;
        }
    }
    // Refused after Stop: answered here, outside the lock.
    if (request.done) request.done(WriteResult{2, "the gateway is stopping", true});
    cv_.notify_all();
}

std::deque<WriteRequest> WriteQueue::TakeAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::deque<WriteRequest> all;
    all.swap(queue_);
    return all;
}

void WriteQueue::Wait(SteadyClock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_until(lock, deadline, [&] { return stopped_ || !queue_.empty(); });
}

void WriteQueue::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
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
