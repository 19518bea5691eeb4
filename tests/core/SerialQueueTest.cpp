#include "core/SerialQueue.h"

#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "rigs/OutputCapture.h"
#include "rigs/OutputPipe.h"

using namespace HushwaverCore;
using namespace HushwaverRigs;
using namespace std::chrono_literals;

namespace
{
// Holds a queue's thread until released; released at the end of the test
// whatever happened.
class Gate
{
public:
    ~Gate() { Open(); }
    void Open()
    {
        std::lock_guard lock(mutex);
        if (!opened)
        {
            opened = true;
            promise.set_value();
        }
    }
    std::function<void()> Hold()
    {
        return [future = future] { future.wait_for(20s); };
    }

private:
    std::mutex mutex;
    bool opened = false;
    std::promise<void> promise;
    std::shared_future<void> future = promise.get_future().share();
};

// The pool gives memory back with malloc_trim after a burst; the one below
// lets a test hold the next trim while it posts.
struct TrimHold
{
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false;
    bool entered = false;
    bool released = false;
    std::chrono::steady_clock::time_point done; // when the held trim returned

    void Release()
    {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
} trimHold;

// Every thread of the process on the given CPUs.
void PinProcess(const cpu_set_t& cpus)
{
    DIR* tasks = opendir("/proc/self/task");
    ASSERT_NE(tasks, nullptr);
    while (dirent* entry = readdir(tasks))
        if (entry->d_name[0] != '.')
            sched_setaffinity(static_cast<pid_t>(std::stoi(entry->d_name)), sizeof(cpus), &cpus);
    closedir(tasks);
}

// Every thread of the process on the CPU the caller runs on, until the
// object goes: then on the CPUs the caller had, so the tests after it run as
// before.
class OneCpu
{
public:
    OneCpu()
    {
        sched_getaffinity(0, sizeof(before), &before);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        PinProcess(one);
    }
    ~OneCpu() { PinProcess(before); }
    OneCpu(const OneCpu&) = delete;
    OneCpu& operator=(const OneCpu&) = delete;

private:
    cpu_set_t before;
};

// Threads started from a thread that sets this fail to start, as where the
// process has no room for another.
thread_local bool threadStartsFail = false;

// Spins for the given time of the clock, as a job that computes would.
void Compute(std::chrono::microseconds duration)
{
    const auto until = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < until)
    {
    }
}
} // namespace

extern "C" int malloc_trim(size_t pad)
{
    bool held = false;
    {
        std::unique_lock lock(trimHold.mutex);
        if (std::exchange(trimHold.armed, false))
        {
            held = true;
            trimHold.entered = true;
            trimHold.changed.notify_all();
            trimHold.changed.wait_for(lock, 20s, [] { return trimHold.released; });
        }
    }
    static const auto real = reinterpret_cast<int (*)(size_t)>(dlsym(RTLD_NEXT, "malloc_trim"));
    const int result = real != nullptr ? real(pad) : 0;
    if (held)
    {
        std::lock_guard lock(trimHold.mutex);
        trimHold.done = std::chrono::steady_clock::now();
    }
    return result;
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*run)(void*), void* argument)
{
    if (threadStartsFail)
        return EAGAIN;
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    return real(thread, attributes, run, argument);
}

// Jobs run one at a time, in the order posted, also those posted from a job.
TEST(SerialQueue, JobsRunOneAtATimeInOrder)
{
    auto queue = SerialQueue::Create("test queue");
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 500; ++i)
        queue->Post([&, i] {
            if (inside.fetch_add(1) != 0)
                overlapped = true;
            EXPECT_TRUE(queue->InJob());
            {
                std::lock_guard lock(mutex);
                order.push_back(i);
            }
            if (i == 499)
                queue->Post([&] {
                    std::lock_guard lock(mutex);
                    order.push_back(500);
                });
            --inside;
        });
    queue->Drain();
    queue->Drain(); // the job posted last, from a job
    std::vector<int> expected(501);
    for (int i = 0; i <= 500; ++i)
        expected[i] = i;
    EXPECT_EQ(order, expected);
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(queue->InJob());
}

// A queue that follows others runs nothing until every job posted to them
// before runs; then its own in order. Following an idle queue opens at once.
TEST(SerialQueue, AFollowingQueueRunsOnceWhatItFollowsHasRun)
{
    Gate first, second;
    auto earlier1 = SerialQueue::Create("earlier queue");
    auto earlier2 = SerialQueue::Create("earlier queue");
    std::mutex mutex;
    std::vector<std::string> order;
    auto note = [&](std::string what) {
        return [&, what] {
            std::lock_guard lock(mutex);
            order.push_back(what);
        };
    };
    earlier1->Post(first.Hold());
    earlier1->Post(note("earlier1"));
    earlier2->Post(second.Hold());
    earlier2->Post(note("earlier2"));

    auto later = SerialQueue::Create("later queue");
    later->Follow(*earlier1);
    later->Follow(*earlier2);
    later->Post(note("later A"));
    later->Post(note("later B"));
    earlier1->Post(note("earlier1 after the follow"));
    EXPECT_FALSE(later->Idle());

    first.Open();
    earlier1->Drain();
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(order, (std::vector<std::string>{"earlier1", "earlier1 after the follow"}))
            << "the later queue ran before all it follows had";
    }
    second.Open();
    later->Drain();
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(order, (std::vector<std::string>{"earlier1", "earlier1 after the follow", "earlier2", "later A",
                                                   "later B"}));
    }

    auto idle = SerialQueue::Create("idle queue");
    auto opened = SerialQueue::Create("later queue");
    opened->Follow(*idle);
    std::promise<void> ran;
    opened->Post([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

// Following holds no thread: more queues wait for one stuck queue than the
// pool has threads, and another queue's job still runs at once.
TEST(SerialQueue, FollowersOfAStuckQueueHoldNoThread)
{
    Gate gate;
    auto stuck = SerialQueue::Create("stuck queue");
    stuck->Post(gate.Hold());
    std::vector<std::shared_ptr<SerialQueue>> followers;
    std::atomic<size_t> ran{0};
    for (size_t i = 0; i < SerialQueue::MaxThreads + 4; ++i)
    {
        followers.push_back(SerialQueue::Create("follower queue"));
        followers.back()->Follow(*stuck);
        followers.back()->Post([&] { ++ran; });
    }

    auto free = SerialQueue::Create("free queue");
    std::promise<void> freeRan;
    free->Post([&] { freeRan.set_value(); });
    EXPECT_EQ(freeRan.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(ran, 0u);

    gate.Open();
    for (auto& queue : followers)
        queue->Drain();
    EXPECT_EQ(ran, followers.size());
}

// A queue that would wait for itself, directly or through the queues it
// follows, would never open again: such a follow is refused at once and
// changes nothing, so every queue still runs its work. Once what a queue
// followed has run, following the other way is free.
TEST(SerialQueue, AFollowThatWouldWaitForItselfIsRefused)
{
    // While a is held, b follows a and c follows b; then the follow of the case.
    struct Case
    {
        const char* name;
        std::function<void(SerialQueue& a, SerialQueue& b, SerialQueue& c)> follow;
    };
    const Case cases[] = {
        {"a follows itself", [](SerialQueue& a, SerialQueue&, SerialQueue&) { a.Follow(a); }},
        {"a follows b, which follows a", [](SerialQueue& a, SerialQueue& b, SerialQueue&) { a.Follow(b); }},
        {"a follows c, which follows a through b", [](SerialQueue& a, SerialQueue&, SerialQueue& c) { a.Follow(c); }},
    };
    auto runs = [](SerialQueue& queue) {
        auto ran = std::make_shared<std::promise<void>>();
        auto future = ran->get_future();
        queue.Post([ran] { ran->set_value(); });
        return future.wait_for(5s) == std::future_status::ready;
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Gate gate;
        auto a = SerialQueue::Create("queue a");
        auto b = SerialQueue::Create("queue b");
        auto third = SerialQueue::Create("queue c");
        a->Post(gate.Hold());
        b->Follow(*a);
        third->Follow(*b);
        EXPECT_THROW(c.follow(*a, *b, *third), std::logic_error);
        gate.Open();
        EXPECT_TRUE(runs(*a)) << "queue a was closed for good";
        EXPECT_TRUE(runs(*b)) << "queue b was closed for good";
        EXPECT_TRUE(runs(*third)) << "queue c was closed for good";
    }

    auto a = SerialQueue::Create("queue a");
    auto b = SerialQueue::Create("queue b");
    b->Follow(*a);
    ASSERT_TRUE(runs(*b));
    EXPECT_NO_THROW(a->Follow(*b));
    EXPECT_TRUE(runs(*a));
}

// A queue whose job waits holds up its own jobs only: however many queues
// are stuck, another queue's job runs while every one of them still waits.
TEST(SerialQueue, AStuckQueueHoldsUpOnlyItself)
{
    Gate gate;
    std::atomic<int> let{0}; // stuck jobs past their wait
    std::vector<std::shared_ptr<SerialQueue>> stuck;
    for (int i = 0; i < 6; ++i)
    {
        stuck.push_back(SerialQueue::Create("stuck queue"));
        stuck.back()->Post([&let, hold = gate.Hold()] {
            hold();
            ++let;
        });
    }
    std::atomic<bool> behind{false};
    stuck[0]->Post([&] { behind = true; });

    auto free = SerialQueue::Create("free queue");
    std::promise<int> ran;
    auto letWhenRan = ran.get_future();
    free->Post([&] { ran.set_value(let.load()); });
    ASSERT_EQ(letWhenRan.wait_for(Patience), std::future_status::ready) << "the free queue's job never ran";
    EXPECT_EQ(letWhenRan.get(), 0) << "the free queue's job waited for stuck ones";
    EXPECT_FALSE(behind);

    gate.Open();
    stuck[0]->Drain();
    EXPECT_TRUE(behind);
    for (auto& queue : stuck)
        queue->Drain();
}

// What a job throws is logged and the jobs behind it still run; Drain from a
// job of the queue itself does not wait for itself.
TEST(SerialQueue, AThrowingJobStopsNothing)
{
    OutputCapture output;
    auto queue = SerialQueue::Create("test queue");
    std::atomic<int> ran{0};
    queue->Post([] { throw std::runtime_error("broken"); });
    queue->Post([&] {
        queue->Drain();
        ++ran;
    });
    queue->Drain();
    EXPECT_EQ(ran, 1);
    EXPECT_NE(output.Out().find("Unexpected error in test queue: broken"), std::string::npos) << output.Out();
}

// Threads post to many queues in bursts with pauses between, so the pool's
// threads fall asleep and are woken again many times over: every job runs
// once, and each poster's jobs of one queue in the order posted.
TEST(SerialQueue, EveryJobOfManyPostersRunsOnceInOrder)
{
    constexpr int Queues = 40;
    constexpr int Posters = 6;
    constexpr int Rounds = 200;
    std::vector<std::shared_ptr<SerialQueue>> queues;
    for (int q = 0; q < Queues; ++q)
        queues.push_back(SerialQueue::Create("test queue"));
    // Each queue's list is touched only by its own jobs, one at a time.
    std::vector<std::vector<int>> seen(Queues);
    std::vector<std::thread> posters;
    for (int p = 0; p < Posters; ++p)
        posters.emplace_back([&, p] {
            std::mt19937 random(static_cast<unsigned>(p));
            for (int round = 0; round < Rounds; ++round)
            {
                const int q = static_cast<int>(random() % Queues);
                queues[q]->Post([&seen, q, value = p * Rounds + round] { seen[q].push_back(value); });
                if (random() % 4 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(random() % 400));
            }
        });
    for (auto& poster : posters)
        poster.join();
    size_t total = 0;
    for (int q = 0; q < Queues; ++q)
    {
        queues[q]->Drain();
        std::vector<int> last(Posters, -1);
        for (int value : seen[q])
        {
            EXPECT_GT(value % Rounds, last[value / Rounds]) << "queue " << q;
            last[value / Rounds] = value % Rounds;
        }
        total += seen[q].size();
    }
    EXPECT_EQ(total, static_cast<size_t>(Posters * Rounds));
}

// A job posted while the only free thread gives memory back is run as soon as
// the thread is done, not when the thread's idle wait (ten seconds) ends: the
// other thread is held by a job that waits, so no other runs it. Timed on the
// pool's threads, from the trim's end to the job's start: a moment, however
// slow the machine, beside the idle wait.
TEST(SerialQueue, AJobPostedDuringATrimRunsAtOnce)
{
    constexpr auto IdleWait = 10s;
    Gate gate;
    auto held = SerialQueue::Create("held queue");
    held->Post(gate.Hold());
    auto burst = SerialQueue::Create("burst queue");
    {
        std::lock_guard lock(trimHold.mutex);
        trimHold.armed = true;
        trimHold.entered = false;
        trimHold.released = false;
    }
    for (int i = 0; i < 300; ++i)
        burst->Post([] {});
    burst->Drain();
    {
        // The burst's thread trims a second after its last job.
        std::unique_lock lock(trimHold.mutex);
        ASSERT_TRUE(trimHold.changed.wait_for(lock, 10s, [] { return trimHold.entered; }));
    }

    auto late = SerialQueue::Create("late queue");
    std::promise<std::chrono::steady_clock::time_point> ran;
    auto ranAt = ran.get_future();
    late->Post([&] { ran.set_value(std::chrono::steady_clock::now()); });
    trimHold.Release();
    const bool done = ranAt.wait_for(Patience) == std::future_status::ready;
    gate.Open();
    held->Drain();
    late->Drain();
    ASSERT_TRUE(done) << "the job never ran";
    std::chrono::steady_clock::time_point trimmed;
    {
        std::lock_guard lock(trimHold.mutex);
        trimmed = trimHold.done;
    }
    const auto waited = ranAt.get() - trimmed;
    EXPECT_LT(waited, IdleWait / 2) << "the job waited "
                                    << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()
                                    << " ms after the trim for a thread that was free";
}

// Jobs that only queue for the CPU get no more threads: with the process on
// one CPU, a burst of short jobs on many queues keeps the pool at its base.
// Only a stall of the machine's own making may earn one: a stretch in which
// no job started at all for as long as the pool lets work wait on threads that
// are held, because the CPU ran other processes meanwhile.
TEST(SerialQueue, ABurstOnOneCpuKeepsThePoolAtItsBase)
{
    // How long the pool lets work wait on held threads before it adds one.
    constexpr auto HeldAfter = 20ms;
    OneCpu pinned;
    // Threads that earlier work left (they linger a while) take the burst
    // too: the pool is measured against what it has at the start, or its
    // base of two threads and the watchdog when it has less.
    const size_t base = std::max<size_t>(SerialQueue::PoolThreads(), 3);
    constexpr int Queues = 40;
    constexpr int JobsEach = 50;
    std::vector<std::shared_ptr<SerialQueue>> queues;
    for (int q = 0; q < Queues; ++q)
        queues.push_back(SerialQueue::Create("burst queue"));
    std::atomic<size_t> most{0};
    std::atomic<int> ran{0};
    std::vector<std::chrono::steady_clock::time_point> starts(Queues * JobsEach);
    const auto posted = std::chrono::steady_clock::now();
    for (int i = 0; i < JobsEach; ++i)
        for (auto& queue : queues)
            queue->Post([&] {
                const auto start = std::chrono::steady_clock::now();
                Compute(500us);
                const size_t now = SerialQueue::PoolThreads();
                size_t seen = most;
                while (now > seen && !most.compare_exchange_weak(seen, now))
                {
                }
                starts[ran++] = start;
            });
    for (auto& queue : queues)
        queue->Drain();
    ASSERT_EQ(ran, Queues * JobsEach);
    // The stalls: each HeldAfter in which no job started may have earned a thread.
    std::sort(starts.begin(), starts.end());
    size_t stalls = 0;
    auto last = posted;
    for (const auto& start : starts)
    {
        stalls += static_cast<size_t>((start - last) / HeldAfter);
        last = start;
    }
    // One more for a stall that spans the moment a job started (the pool
    // counts from when it last looked).
    EXPECT_LE(most.load(), base + stalls + 1) << "with " << base << " at the start and " << stalls
                                              << " stalls of the machine's own";
}

// However many queues are stuck, the pool stops at its ceiling, says so once,
// and runs what waited once threads come free. Each time: a second time soon
// after the first is told again.
TEST(SerialQueue, StuckQueuesStopAtTheCeiling)
{
    OutputCapture output;
    const std::string line = "All 12 work queue threads are held by jobs that wait";
    for (size_t time = 1; time <= 2; ++time)
    {
        SCOPED_TRACE("time " + std::to_string(time));
        Gate gate;
        std::vector<std::shared_ptr<SerialQueue>> stuck;
        for (size_t i = 0; i < SerialQueue::MaxThreads + 4; ++i)
        {
            stuck.push_back(SerialQueue::Create("stuck queue"));
            stuck.back()->Post(gate.Hold());
        }
        ASSERT_TRUE(WaitUntil([&] { return output.Count(line) == time; }, 10s)) << output.Out();
        auto late = SerialQueue::Create("late queue");
        std::atomic<bool> ran{false};
        late->Post([&] { ran = true; });
        std::this_thread::sleep_for(200ms); // time for the watchdog to look again
        EXPECT_FALSE(ran);
        EXPECT_EQ(SerialQueue::PoolThreads(), SerialQueue::MaxThreads + 1); // and the watchdog

        gate.Open();
        for (auto& queue : stuck)
            queue->Drain();
        late->Drain();
        EXPECT_TRUE(ran);
        EXPECT_EQ(output.Count(line), time);
    }
}

// Once the exit has begun, no job starts: what the jobs use is destroyed
// next. Here a chain of jobs, each posting the next, runs into a witness
// made before the queues and destroyed at exit after them.
TEST(SerialQueueDeathTest, NoJobStartsOnceTheExitBegins)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            static std::atomic<bool> witnessGone{false};
            struct Witness
            {
                ~Witness() { witnessGone = true; }
            };
            static Witness witness;
            static std::shared_ptr<SerialQueue> queue = SerialQueue::Create("chain queue");
            static std::function<void()> link = [] {
                if (witnessGone)
                    _exit(3);
                queue->Post(link);
            };
            queue->Post(link);
            std::this_thread::sleep_for(50ms);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A thread that cannot be started is told in a line that its poster does not
// write: the poster may be a thread that must not wait (the BlueZ loop), and
// writing a line may wait. Here standard output is full, and a post that
// wrote the line would wait in front of it, holding the pool. A process of
// its own, whose pool has no thread yet: the post starts one.
TEST(SerialQueueDeathTest, AThreadThatCannotStartIsToldOffThePostersThread)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto fail = [](const char* why) {
                std::fprintf(stderr, "%s\n", why);
                _exit(1);
            };
            OutputPipe output;
            output.Fill();
            auto queue = SerialQueue::Create("test queue");
            std::promise<void> posted;
            std::thread poster([&] {
                threadStartsFail = true;
                queue->Post([] {});
                posted.set_value();
            });
            if (posted.get_future().wait_for(2s) != std::future_status::ready)
                fail("the post waited");
            poster.join();
            // Threads start again: the next post gets one, which runs what
            // waited, the line among it.
            auto other = SerialQueue::Create("other queue");
            std::promise<void> ran;
            other->Post([&] { ran.set_value(); });
            const std::string out = output.DrainUntil("ERR Failed to start a worker thread: ");
            if (out.find("ERR Failed to start a worker thread: Resource temporarily unavailable\n") ==
                std::string::npos)
                fail("no line");
            if (ran.get_future().wait_for(5s) != std::future_status::ready)
                fail("the work that waited did not run");
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
