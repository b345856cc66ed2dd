// The value cache on its own: what quality a value has when, and the changes
// it keeps for the MQTT publisher.
#include <gtest/gtest.h>

#include <thread>

#include "cache.h"

namespace dazaraz::gateway {
namespace {

using namespace std::chrono_literals;

TEST(ValueCache, QualityFollowsThePortAndTheAge) {
    // Two ports: port 0 keeps values 1 s, port 1 keeps them 5 s.
    ValueCache cache({0, 1}, {1000ms, 5000ms});
    const auto t0 = SteadyClock::now();
    EXPECT_EQ(cache.Get(0, t0).quality, Quality::Offline);  // nothing started yet
    cache.SetOnline(0, true);
    cache.SetOnline(1, true);
    EXPECT_EQ(cache.Get(0, t0).quality, Quality::None);
    cache.Put(0, 7, t0, WallClock::now());
    cache.Put(1, 9, t0, WallClock::now());

    struct Case {
        std::size_t tag;
        std::chrono::milliseconds after;
        Quality expected;
    };
    const Case cases[] = {
        {0, 0ms, Quality::Good},    {0, 1000ms, Quality::Good},  // the age itself is still served
        {0, 1001ms, Quality::Stale}, {1, 1001ms, Quality::Good},  // each port has its own age
        {1, 5001ms, Quality::Stale},
    };
    for (const auto &c : cases) {
        const TagValue v = cache.Get(c.tag, t0 + c.after);
        EXPECT_EQ(v.quality, c.expected) << "tag " << c.tag << " after " << c.after.count() << " ms";
        EXPECT_TRUE(v.have);
    }
    // Offline wins over a fresh value, which is kept for the time it is back.
    cache.SetOnline(0, false);
    EXPECT_EQ(cache.Get(0, t0).quality, Quality::Offline);
    EXPECT_EQ(cache.Get(0, t0).value, 7);
    EXPECT_EQ(cache.Get(1, t0).quality, Quality::Good);
    cache.SetOnline(0, true);
    EXPECT_EQ(cache.Get(0, t0).quality, Quality::Good);
}

TEST(ValueCache, EveryChangeIsKeptInOrderAndAWaiterWakes) {
    ValueCache cache({0, 0}, {1000ms});
    cache.SetOnline(0, true);
    const auto t = SteadyClock::now();
    cache.Put(0, 1, t, WallClock::now());  // before KeepChanges: not kept
    cache.KeepChanges(3);
    std::uint64_t seen = cache.Version();
    cache.Put(0, 2, t, WallClock::now());
    EXPECT_NE(cache.WaitForChange(seen, SteadyClock::now() + 1s), seen);
    cache.Put(0, 1, t, WallClock::now());  // back to the earlier value: still a change
    cache.Put(0, 1, t, WallClock::now());  // the same again: no change
    cache.Put(1, 5, t, WallClock::now());
    auto changes = cache.TakeChanges();
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0].tag, 0u);
    EXPECT_EQ(changes[0].value, 2);
    EXPECT_EQ(changes[1].value, 1);
    EXPECT_EQ(changes[2].tag, 1u);
    EXPECT_TRUE(cache.TakeChanges().empty());

    // At most the limit, the oldest dropped.
    for (std::uint16_t v = 10; v < 15; ++v) cache.Put(0, v, t, WallClock::now());
    changes = cache.TakeChanges();
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes.front().value, 12);
    EXPECT_EQ(changes.back().value, 14);

    // An unchanged value read again wakes nobody while it is young.
    seen = cache.Version();
    cache.Put(0, 14, t + 10ms, WallClock::now());
    EXPECT_EQ(cache.Version(), seen);
    // ... but does once it had grown old: stale becomes good again.
    cache.Put(0, 14, t + 2000ms, WallClock::now());
    EXPECT_NE(cache.Version(), seen);
}

TEST(ValueCache, TheLockFreeLookGivesWhatGetGivesAndFollowsTheMaxAge) {
    ValueCache cache({0, 0}, {1000ms});
    const auto t0 = SteadyClock::now();
    std::uint16_t value = 1;
    EXPECT_EQ(cache.Peek(0, t0, &value), Quality::Offline);
    cache.SetOnline(0, true);
    EXPECT_EQ(cache.Peek(0, t0, &value), Quality::None);
    cache.Put(0, 0xBEEF, t0, WallClock::now());
    for (const auto after : {0ms, 999ms, 1000ms, 1001ms, 5000ms}) {
        EXPECT_EQ(cache.Peek(0, t0 + after, &value), cache.Get(0, t0 + after).quality) << after.count();
        EXPECT_EQ(value, 0xBEEF);
    }
    EXPECT_EQ(cache.Peek(0, t0 + 1001ms, &value), Quality::Stale);
    // A longer age (a port whose rounds take longer) serves it again.
    cache.SetMaxAge(0, 3000ms);
    EXPECT_EQ(cache.MaxAge(0), 3000ms);
    EXPECT_EQ(cache.Peek(0, t0 + 2999ms, &value), Quality::Good);
    EXPECT_EQ(cache.Peek(0, t0 + 3001ms, &value), Quality::Stale);
}

TEST(WriteQueue, AFullQueueRefusesAtOnceAndTakesInOrder) {
    WriteQueue queue(3);
    std::vector<WriteResult> answers;
    for (std::uint16_t v = 1; v <= 5; ++v) {
        WriteRequest request;
        request.value = v;
        request.done = [&answers](const WriteResult &r) { answers.push_back(r); };
        queue.Push(std::move(request), "line1");
    }
    // The fourth and fifth are answered at once: busy, not written.
    ASSERT_EQ(answers.size(), 2u);
    for (const auto &a : answers) {
        EXPECT_TRUE(a.busy);
        EXPECT_FALSE(a.Ok());
        EXPECT_NE(a.message.find("port line1: queue is full (3 writes waiting)"), std::string::npos) << a.message;
    }
    EXPECT_EQ(queue.Size(), 3u);
    for (std::uint16_t v = 1; v <= 3; ++v) {
        auto taken = queue.TakeOne();
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken->value, v);
    }
    EXPECT_FALSE(queue.TakeOne());
}

TEST(WriteTicket, EitherTheWriteBeginsOrItsAskerGivesUpNeverBoth) {
    WriteTicket begun;
    EXPECT_TRUE(begun.Begin());
    EXPECT_FALSE(begun.Abandon());  // too late: the asker must wait for the answer
    WriteTicket abandoned;
    EXPECT_TRUE(abandoned.Abandon());
    EXPECT_FALSE(abandoned.Begin());  // never made

    // Raced from two threads many times: exactly one side wins each time.
    for (int i = 0; i < 2000; ++i) {
        WriteTicket ticket;
        bool began = false, gaveUp = false;
        std::thread port([&] { began = ticket.Begin(); });
        gaveUp = ticket.Abandon();
        port.join();
        ASSERT_NE(began, gaveUp);
    }
}

TEST(WriteQueue, AWriteAfterStopIsAnsweredAtOnce) {
    WriteQueue queue;
    WriteRequest first;
    first.done = [](const WriteResult &) {};
    queue.Push(std::move(first));
    EXPECT_EQ(queue.TakeAll().size(), 1u);
    queue.Stop();
    WriteResult answer;
    bool answered = false;
    WriteRequest late;
    late.done = [&](const WriteResult &r) {
        answer = r;
        answered = true;
    };
    queue.Push(std::move(late));
    EXPECT_TRUE(answered);
    EXPECT_FALSE(answer.Ok());
    EXPECT_TRUE(answer.offline);
    EXPECT_TRUE(queue.TakeAll().empty());
}

}  // namespace
}  // namespace dazaraz::gateway
