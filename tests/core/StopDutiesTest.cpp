#include "core/StopDuties.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "rigs/Process.h"

using HushwaverCore::StopDuties;
using HushwaverCore::Subscription;
using namespace std::chrono_literals;

namespace
{
// A gate the duties wait at, shared with their threads, which may outlive the test's frame.
struct Gate
{
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int arrived = 0;

    void Arrive()
    {
        std::unique_lock lock(mutex);
        ++arrived;
        changed.notify_all();
        changed.wait(lock, [&] { return open; });
    }
    bool WaitForArrivals(int count)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return arrived >= count; });
    }
    void Open()
    {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};
} // namespace

// Every duty held at the stop runs, each on a thread of its own, so one that
// waits holds none of the others; a released duty does not run, a throwing
// one counts as done.
TEST(StopDuties, HeldDutiesRunSideBySideAndReleasedOnesNot)
{
    StopDuties duties;
    auto gate = std::make_shared<Gate>();
    auto ran = std::make_shared<std::atomic<int>>(0);
    Subscription first = duties.Add([gate, ran] { gate->Arrive(); ++*ran; });
    Subscription second = duties.Add([gate, ran] { gate->Arrive(); ++*ran; });
    Subscription released = duties.Add([ran] { *ran += 100; });
    Subscription throwing = duties.Add([] { throw std::runtime_error("gone"); });
    released.Reset();
    EXPECT_EQ(duties.Count(), 3u);

    std::thread opener([gate] {
        // Both wait at the gate at once: they run side by side.
        if (gate->WaitForArrivals(2))
            gate->Open();
    });
    EXPECT_TRUE(duties.RunAll(StopDuties::Clock::now() + 10s));
    opener.join();
    EXPECT_EQ(*ran, 2);
    first.Reset();
    second.Reset();
    throwing.Reset();
    EXPECT_EQ(duties.Count(), 0u);
}

// A duty that does not end (a sound server that stopped answering) holds the
// stop only until the deadline.
TEST(StopDuties, ADutyThatHangsHoldsTheStopOnlyUntilTheDeadline)
{
    StopDuties duties;
    auto gate = std::make_shared<Gate>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    Subscription hanging = duties.Add([gate] { gate->Arrive(); });
    Subscription quick = duties.Add([done] { *done = true; });
    const auto start = StopDuties::Clock::now();
    EXPECT_FALSE(duties.RunAll(start + 200ms));
    EXPECT_LT(StopDuties::Clock::now() - start, 5s);
    // On its own thread, which a busy machine may not have run by the
    // deadline: it runs all the same, while the other still hangs.
    EXPECT_TRUE(HushwaverRigs::WaitUntil([&] { return done->load(); }));
    gate->Open(); // lets the hanging thread end
}

// A duty added while the stop runs (a module loaded just then) runs at once,
// on the thread that adds it, and is not held.
TEST(StopDuties, ADutyAddedDuringTheStopRunsAtOnce)
{
    StopDuties duties;
    auto adder = std::make_shared<std::thread::id>();
    auto ranOn = std::make_shared<std::thread::id>();
    Subscription outer = duties.Add([&duties, adder, ranOn] {
        *adder = std::this_thread::get_id();
        Subscription late = duties.Add([ranOn] { *ranOn = std::this_thread::get_id(); });
    });
    EXPECT_TRUE(duties.RunAll(StopDuties::Clock::now() + 10s));
    EXPECT_EQ(*ranOn, *adder);
    EXPECT_NE(*ranOn, std::thread::id());
    EXPECT_EQ(duties.Count(), 1u);

    // After the stop, duties are held again.
    auto later = std::make_shared<std::atomic<bool>>(false);
    Subscription held = duties.Add([later] { *later = true; });
    EXPECT_FALSE(*later);
    EXPECT_EQ(duties.Count(), 2u);
}
