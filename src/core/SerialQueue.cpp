#include "core/SerialQueue.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>
#include <utility>

#include "core/Logger.h"
#include "core/Semaphore.h"

namespace HushwaverCore
{
namespace
{
using Clock = std::chrono::steady_clock;

// Threads started as soon as work waits; more only for work that has waited
// StallAfter, because every thread there is held by a job that waits.
constexpr size_t BaseThreads = 2;
constexpr auto StallAfter = std::chrono::milliseconds(20);
// A thread without work ends after this.
constexpr auto IdleLinger = std::chrono::seconds(10);
// Jobs of one queue run in one go before the others get their turn.
constexpr size_t TurnJobs = 64;

// A burst of work leaves its memory free but resident: once the pool has had
// nothing to do for TrimEvery after this many jobs, it gives that back.
constexpr size_t BacklogJobs = 256;
constexpr auto TrimEvery = std::chrono::seconds(1);

thread_local const SerialQueue* runningQueue = nullptr;
} // namespace

// The threads every queue's jobs run on. Never destroyed: detached threads may
// still be leaving it when the process ends.
class SerialQueuePool
{
public:
    static SerialQueuePool& Instance()
    {
        static SerialQueuePool* pool = [] {
            auto* made = new SerialQueuePool();
            std::atexit([] { Instance().Quiesce(); });
            return made;
        }();
        return *pool;
    }

    // At a normal exit: the jobs running now get up to a second to finish,
    // and the exit follows what the finished ones did, so the exit-time
    // destructors of the libraries they used (made earlier, hence run later)
    // free nothing a job still touches.
    void Quiesce()
    {
        std::unique_lock lock(mutex);
        quiet.wait_for(lock, std::chrono::seconds(1), [this] { return running == 0; });
    }

    void Schedule(std::shared_ptr<SerialQueue> queue)
    {
        Sleeper* wake = nullptr;
        {
            std::lock_guard lock(mutex);
            ready.push_back(Ready{std::move(queue), Clock::now()});
            if (!sleepers.empty())
            {
                wake = sleepers.back();
                sleepers.pop_back();
                wake->picked = true;
                ++wake->owed;
            }
            if (idle < ready.size())
            {
                if (workers < BaseThreads)
                    Start(&SerialQueuePool::Work);
                else if (!watching)
                {
                    watching = true;
                    Start(&SerialQueuePool::Watch);
                }
                else if (watcherIdle)
                    watch.notify_one();
            }
        }
        // Once the lock is free, so the thread does not wake only to wait
        // for it.
        if (wake != nullptr)
            wake->wake.Post();
    }

    size_t Threads()
    {
        std::lock_guard lock(mutex);
        return workers + (watching ? 1 : 0);
    }

private:
    struct Ready
    {
        std::shared_ptr<SerialQueue> queue;
        Clock::time_point since;
    };

    // A thread without work sleeps on a semaphore of its own: a wake-up is
    // one system call on each side, where a condition variable takes more
    // with its lock.
    struct Sleeper
    {
        Semaphore wake;
        bool picked = false; // taken from the sleepers for work (guarded by the pool's lock)
        size_t owed = 0;     // posts promised and not yet taken (guarded by the pool's lock)
    };

    // Under the lock. A thread that cannot be started leaves the work to the
    // threads there are.
    void Start(void (SerialQueuePool::*run)())
    {
        try
        {
            std::thread([this, run] {
                pthread_setname_np(pthread_self(), SerialQueue::ThreadName);
                (this->*run)();
            }).detach();
            if (run == &SerialQueuePool::Work)
                ++workers;
        }
        catch (const std::system_error& e)
        {
            if (run == &SerialQueuePool::Watch)
                watching = false;
            Logger::Log(LogLevel::Error, "Failed to start a worker thread: %s", e.what());
        }
    }

    void Work()
    {
        Sleeper me;
        std::unique_lock lock(mutex);
        while (true)
        {
            if (ready.empty())
            {
                // A moment without work after a burst: what the burst left
                // free is given back before the thread sleeps on.
                bool woken = Sleep(lock, me, TrimEvery);
                if (!woken)
                {
                    if (jobsSinceTrim >= BacklogJobs)
                        GiveBackMemory(lock);
                    woken = Sleep(lock, me, IdleLinger);
                }
                if (!woken)
                {
                    // No post may reach the semaphore once it is gone.
                    while (me.owed > 0)
                    {
                        lock.unlock();
                        me.wake.Wait();
                        lock.lock();
                        --me.owed;
                    }
                    --workers;
                    return;
                }
                if (ready.empty())
                    continue;
            }
            std::shared_ptr<SerialQueue> queue = std::move(ready.front().queue);
            ready.pop_front();
            ++running;
            lock.unlock();
            bool finished = false;
            const size_t ran = queue->RunTurn(finished);
            lock.lock();
            if (--running == 0)
                quiet.notify_all();
            jobsSinceTrim += ran;
            if (!finished)
                ready.push_back(Ready{queue, Clock::now()});
            lock.unlock();
            queue.reset(); // a queue's last holder may let go here, outside the lock
            lock.lock();
        }
    }

    // Under the lock, which it leaves while it sleeps: true when picked for
    // work, false after the time without.
    bool Sleep(std::unique_lock<std::mutex>& lock, Sleeper& me, Clock::duration duration)
    {
        const Clock::time_point deadline = Clock::now() + duration;
        ++idle;
        sleepers.push_back(&me);
        while (true)
        {
            lock.unlock();
            const bool posted = me.wake.WaitUntil(deadline);
            lock.lock();
            if (posted)
                --me.owed;
            if (std::exchange(me.picked, false))
                break;
            if (!posted)
            {
                sleepers.erase(std::find(sleepers.begin(), sleepers.end(), &me));
                --idle;
                return false;
            }
            // A post owed since an earlier pick: asleep again.
        }
        --idle;
        return true;
    }

    // Under the lock, which it leaves while it trims.
    void GiveBackMemory(std::unique_lock<std::mutex>& lock)
    {
        jobsSinceTrim = 0;
        lock.unlock();
        malloc_trim(0);
        lock.lock();
    }

    // Watches for work that waits with no thread free: a queue that has
    // waited StallAfter gets a thread of its own. Ends after IdleLinger
    // without such work.
    void Watch()
    {
        std::unique_lock lock(mutex);
        while (true)
        {
            if (ready.empty() || idle >= ready.size())
            {
                watcherIdle = true;
                const bool waiting = watch.wait_for(lock, IdleLinger, [this] { return !ready.empty() && idle < ready.size(); });
                watcherIdle = false;
                if (!waiting)
                {
                    watching = false;
                    return;
                }
                continue;
            }
            const auto due = ready.front().since + StallAfter;
            if (Clock::now() >= due)
            {
                Start(&SerialQueuePool::Work);
                ready.front().since = Clock::now(); // the next thread, if any, a while later
                continue;
            }
            watch.wait_until(lock, due);
        }
    }

    std::mutex mutex; // guards everything below
    std::condition_variable watch;
    std::condition_variable quiet; // no job runs
    size_t running = 0;            // threads in a turn of jobs
    std::deque<Ready> ready;
    std::vector<Sleeper*> sleepers; // threads without work, not yet picked
    size_t workers = 0;
    size_t idle = 0;
    size_t jobsSinceTrim = 0;
    bool watching = false;
    bool watcherIdle = false; // the watcher waits for work that waits
};

std::shared_ptr<SerialQueue> SerialQueue::Create(const char* name)
{
    return std::shared_ptr<SerialQueue>(new SerialQueue(name));
}

SerialQueue::SerialQueue(const char* name) : name(name)
{
}

void SerialQueue::Post(std::function<void()> job)
{
    bool schedule = false;
    {
        std::lock_guard lock(mutex);
        jobs.push_back(std::move(job));
        schedule = !std::exchange(scheduled, true);
    }
    if (schedule)
        SerialQueuePool::Instance().Schedule(shared_from_this());
}

size_t SerialQueue::RunTurn(bool& finished)
{
    const SerialQueue* outer = std::exchange(runningQueue, this);
    for (size_t count = 0;; ++count)
    {
        std::function<void()> job;
        {
            std::lock_guard lock(mutex);
            if (next == jobs.size())
            {
                std::vector<std::function<void()>>().swap(jobs);
                next = 0;
            }
            if (jobs.empty() || count == TurnJobs)
            {
                finished = jobs.empty();
                if (finished)
                    scheduled = false;
                runningQueue = outer;
                return count;
            }
            job = std::move(jobs[next++]);
        }
        try
        {
            job();
        }
        catch (const std::exception& e)
        {
            Logger::Log(LogLevel::Error, "Unexpected error in %s: %s", name, e.what());
        }
        catch (...)
        {
            Logger::Log(LogLevel::Error, "Unexpected error in %s: %s", name, "unknown exception");
        }
        job = nullptr; // what it holds goes while the job still counts as running
    }
}

void SerialQueue::Drain()
{
    if (InJob())
        return;
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> drained = done->get_future();
    Post([done] { done->set_value(); });
    drained.wait();
}

bool SerialQueue::Idle() const
{
    std::lock_guard lock(mutex);
    return !scheduled;
}

bool SerialQueue::InJob() const
{
    return runningQueue == this;
}

bool SerialQueue::InAnyJob()
{
    return runningQueue != nullptr;
}

size_t SerialQueue::PoolThreads()
{
    return SerialQueuePool::Instance().Threads();
}
} // namespace HushwaverCore
