/*
 * Tests for Event<int>. Subscribe hands out ids from 1 upward and never reuses them. Fire calls
 * listeners in id order and passes each one its own id. Unsubscribe ignores unknown ids, and a
 * listener may remove itself while it runs. Firing, subscribing and unsubscribing from several
 * threads at once leave no listener behind and never enter a listener after its Unsubscribe has
 * returned.
 */
#include "core/Event.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using HushwaverCore::Event;

TEST(Event, ListenersRunInIdOrderWithTheirOwnIds)
{
    Event<int> event;
    std::vector<std::pair<unsigned long, int>> calls;
    // Each listener records the id it was given, so the test checks both the call order and the id
    // passed in.
    auto a = event.Subscribe([&](unsigned long id, int v) { calls.emplace_back(id, v); });
    // Multiplying by 10 tells the two listeners apart: Fire(3) must give (1,3) and then (2,30).
    auto b = event.Subscribe([&](unsigned long id, int v) { calls.emplace_back(id, v * 10); });
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    event.Fire(3);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], std::make_pair(1ul, 3));
    EXPECT_EQ(calls[1], std::make_pair(2ul, 30));

    event.Unsubscribe(a);
    event.Unsubscribe(12345); // unknown ids are ignored
    // Ids 1 and 2 are taken, and removing 1 and the unknown 12345 does not rewind the counter, so
    // the next id is 3.
    auto c = event.Subscribe([](unsigned long, int) {});
    EXPECT_EQ(c, 3u) << "ids are never reused";
    calls.clear();
    // Only b still records; c's listener does nothing, so exactly one entry with id 2 is expected.
    event.Fire(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, 2u);
}

TEST(Event, UnsubscribeFromInsideTheListenerReturnsAtOnce)
{
    Event<int> event;
    int calls = 0;
    // The listener removes itself with the id it was handed, so the second Fire must find no
    // listener and calls stays at 1.
    event.Subscribe([&](unsigned long id, int) {
        ++calls;
        event.Unsubscribe(id);
    });
    event.Fire(1);
    event.Fire(2);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(event.ListenerCount(), 0u);
}

TEST(Event, ListenerNeverRunsOnceUnsubscribeHasReturned)
{
    // One thread fires continuously; another subscribes a listener, then
    // unsubscribes it and checks that it is never entered afterwards.
    Event<int> event;
    std::atomic<bool> stop{false};
    std::thread firer([&] {
        while (!stop)
            event.Fire(1);
    });
    for (int round = 0; round < 300; ++round)
    {
        // The lambda holds its own shared copies of both flags, so it can read them after this
        // round's locals are gone.
        auto unsubscribed = std::make_shared<std::atomic<bool>>(false);
        auto violated = std::make_shared<std::atomic<bool>>(false);
        // The second check after the yield fails the round if a call is still running when
        // Unsubscribe returns, so Unsubscribe must wait for a call in progress, not only stop new
        // ones.
        auto id = event.Subscribe([unsubscribed, violated](unsigned long, int) {
            if (*unsubscribed)
                *violated = true;
            std::this_thread::yield();
            if (*unsubscribed)
                *violated = true;
        });
        std::this_thread::yield();
        event.Unsubscribe(id);
        *unsubscribed = true;
        // Yielding gives the firing thread every chance to enter the listener if it still could.
        for (int i = 0; i < 50; ++i)
            std::this_thread::yield();
        ASSERT_FALSE(*violated) << "round " << round;
    }
    stop = true;
    firer.join();
}

TEST(Event, HammeredFromManyThreads)
{
    Event<int> event;
    std::atomic<long> total{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            while (!stop)
                event.Fire(1);
        });
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i)
            {
                auto id = event.Subscribe([&](unsigned long, int v) { total += v; });
                if (i % 3 == 0)
                    event.Subscribe([&event](unsigned long own, int) { event.Unsubscribe(own); });
                event.Unsubscribe(id);
            }
        });
    for (size_t t = 3; t < threads.size(); ++t)
        threads[t].join();
    stop = true;
    for (size_t t = 0; t < 3; ++t)
        threads[t].join();
    // Self-removing listeners that never got a Fire may remain; everything else is gone.
    event.Fire(0);
    EXPECT_EQ(event.ListenerCount(), 0u);
}
