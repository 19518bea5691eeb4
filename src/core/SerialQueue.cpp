#include "core/SerialQueue.h"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "core/Logger.h"
#include "core/Semaphore.h"

namespace HushwaverCore
{
namespace
{
using Clock = std::chrono::steady_clock;

// Threads started as soon as work waits.
constexpr size_t BaseThreads = 2;
// The jobs here handle one report or answer each, in well under a
// millisecond of CPU; one that has run this long waits (on a peer, on BlueZ,
// on the sound server). Only when every thread in a job is held by such a job
// does work that has waited as long get a thread of its own. Work that merely
// queues for the CPU never does: its threads keep finishing jobs, and more
// threads would only share the same CPU.
constexpr auto HeldAfter = std::chrono::milliseconds(20);
// A thread without work ends after this.
constexpr auto IdleLinger = std::chrono::seconds(10);
// Jobs of one queue run in one go before the others get their turn.
constexpr size_t TurnJobs = 64;

// A burst of work leaves its memory free but resident: once the pool has had
// nothing to do for TrimEvery after this many jobs, it gives that back.
constexpr size_t BacklogJobs = 256;
constexpr auto TrimEvery = std::chrono::seconds(1);

thread_local const SerialQueue* runningQueue = nullptr;

// Which queue follows which now: from Follow until the earlier queue's
// opener has run or gone. Never destroyed, since openers may go at the exit.
class FollowGraph
{
public:
    static FollowGraph& Instance()
    {
        static FollowGraph* graph = new FollowGraph();
        return *graph;
    }

    // Adds later -> earlier, unless earlier is later or waits for it,
    // however indirectly: then later would wait for its own work and never
    // open. Nothing is added then, and false is returned.
    bool Add(const SerialQueue* later, const SerialQueue* earlier)
    {
        std::lock_guard lock(mutex);
        std::vector<const SerialQueue*> toVisit{earlier};
        std::vector<const SerialQueue*> visited;
        while (!toVisit.empty())
        {
            const SerialQueue* queue = toVisit.back();
            toVisit.pop_back();
            if (queue == later)
                return false;
            if (std::find(visited.begin(), visited.end(), queue) != visited.end())
                continue;
            visited.push_back(queue);
            const auto [first, last] = follows.equal_range(queue);
            for (auto it = first; it != last; ++it)
                toVisit.push_back(it->second);
        }
        follows.emplace(later, earlier);
        return true;
    }

    void Remove(const SerialQueue* later, const SerialQueue* earlier)
    {
        std::lock_guard lock(mutex);
        const auto [first, last] = follows.equal_range(later);
        for (auto it = first; it != last; ++it)
            if (it->second == earlier)
            {
                follows.erase(it);
                return;
            }
    }

private:
    std::mutex mutex;
    std::multimap<const SerialQueue*, const SerialQueue*> follows; // later -> earlier
};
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
            std::atexit([] { Instance().Close(); });
            return made;
        }();
        return *pool;
    }

    // At a normal exit: no job starts any more, and the one running now on
    // each thread gets up to a second to finish, so that the exit-time
    // destructors of the libraries the jobs use (made earlier, hence run
    // later) free nothing a job still touches. What waits is left unrun;
    // Drain no longer waits for it.
    void Close()
    {
        std::unique_lock lock(mutex);
        closed = true;
        drained.notify_all();
        quiet.wait_for(lock, std::chrono::seconds(1), [this] { return running == 0; });
    }

    void Schedule(std::shared_ptr<SerialQueue> queue)
    {
        Worker* wake = nullptr;
        bool failed = false;
        {
            std::lock_guard lock(mutex);
            ready.push_back(Ready{std::move(queue), Clock::now()});
            if (closed)
                return;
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
                    failed = !Start(&SerialQueuePool::Work);
                else if (!watching)
                {
                    watching = true;
                    failed = !Start(&SerialQueuePool::Watch);
                }
                else if (watcherIdle)
                    watch.notify_one();
            }
        }
        // Once the lock is free, so the thread does not wake only to wait
        // for it.
        if (wake != nullptr)
            wake->wake.Post();
        if (failed)
            TellFailedStart();
    }

    // Waits until the job posted last to the queue has run, or the pool has
    // closed.
    void Drain(SerialQueue& queue)
    {
        auto done = std::make_shared<bool>(false); // guarded by the lock
        queue.Post([this, done] {
            std::lock_guard lock(mutex);
            *done = true;
            drained.notify_all();
        });
        std::unique_lock lock(mutex);
        drained.wait(lock, [&] { return *done || closed; });
    }

    bool Closed() const { return closed; }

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

    // One thread that runs jobs. Without work it sleeps on a semaphore of its
    // own: a wake-up is one system call on each side, where a condition
    // variable takes more with its lock.
    struct Worker
    {
        Semaphore wake;
        std::atomic<uint64_t> jobs{0}; // jobs started; written by its thread alone
        // Guarded by the pool's lock:
        bool picked = false; // taken from the sleepers for work
        size_t owed = 0;     // posts promised and not yet taken
        bool busy = false;   // in a turn of jobs
        uint64_t seenJobs = 0;     // the watchdog's last look at jobs
        Clock::time_point seenAt;  // when jobs was last seen to move
    };

    // Under the lock. A thread that cannot be started leaves the work to the
    // threads there are; false then, and the caller calls TellFailedStart
    // once it has left the lock.
    bool Start(void (SerialQueuePool::*run)())
    {
        try
        {
            std::thread([this, run] {
                pthread_setname_np(pthread_self(), SerialQueue::ThreadName);
                (this->*run)();
            }).detach();
            if (run == &SerialQueuePool::Work)
                ++workers;
            return true;
        }
        catch (const std::system_error& e)
        {
            if (run == &SerialQueuePool::Watch)
                watching = false;
            untoldStartFailure = e.what();
            return false;
        }
    }

    // Not under the lock. The line of a thread that could not be started is
    // written in the work of a queue of its own, never by the thread that
    // tried: that is the poster of some work, which may be one that must not
    // wait (the BlueZ loop), and writing a line may wait. Failures that come
    // before the line is out are told in that one line, with the last reason.
    void TellFailedStart()
    {
        {
            std::lock_guard lock(mutex);
            if (std::exchange(startFailureLineOwed, true))
                return;
        }
        lines->Post([this] {
            std::string why;
            {
                std::lock_guard lock(mutex);
                why = std::move(untoldStartFailure);
                startFailureLineOwed = false;
            }
            Logger::Log(LogLevel::Error, "Failed to start a worker thread: %s", why.c_str());
        });
    }

    // Every time the thread has had the lock released (a turn of jobs, a
    // sleep, a trim), it looks at the ready work before it sleeps or ends, so
    // no post made meanwhile waits for it.
    void Work()
    {
        Worker me;
        std::unique_lock lock(mutex);
        all.push_back(&me);
        while (true)
        {
            if (!ready.empty() && !closed)
            {
                RunTurn(lock, me);
                continue;
            }
            // A moment without work after a burst: what the burst left free
            // is given back before the thread sleeps on.
            const bool backlog = jobsSinceTrim >= BacklogJobs;
            if (Sleep(lock, me, backlog ? TrimEvery : IdleLinger))
                continue;
            if (backlog && jobsSinceTrim >= BacklogJobs && !closed)
            {
                GiveBackMemory(lock);
                continue;
            }
            if (!ready.empty() && !closed)
                continue;
            // The thread counts no more before it leaves the lock, so work
            // posted from now on starts another.
            --workers;
            all.erase(std::find(all.begin(), all.end(), &me));
            // No post may reach the semaphore once it is gone.
            while (me.owed > 0)
            {
                lock.unlock();
                me.wake.Wait();
                lock.lock();
                --me.owed;
            }
            return;
        }
    }

    // Under the lock, which it leaves while the jobs run.
    void RunTurn(std::unique_lock<std::mutex>& lock, Worker& me)
    {
        std::shared_ptr<SerialQueue> queue = std::move(ready.front().queue);
        ready.pop_front();
        if (ready.size() <= idle)
            ceilingTold = false; // no work waits for a thread now
        ++running;
        me.busy = true;
        me.seenJobs = me.jobs.load(std::memory_order_relaxed);
        me.seenAt = Clock::now();
        lock.unlock();
        bool finished = false;
        const size_t ran = queue->RunTurn(finished, me.jobs, closed);
        lock.lock();
        me.busy = false;
        if (--running == 0)
            quiet.notify_all();
        jobsSinceTrim += ran;
        if (!finished)
            ready.push_back(Ready{queue, Clock::now()});
        lock.unlock();
        queue.reset(); // a queue's last holder may let go here, outside the lock
        lock.lock();
    }

    // Under the lock, which it leaves while it sleeps: true when picked for
    // work, false after the time without.
    bool Sleep(std::unique_lock<std::mutex>& lock, Worker& me, Clock::duration duration)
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

    // Watches for work that waits with no thread free: once every thread in
    // a job is held by one that waits, work that has waited HeldAfter gets a
    // thread of its own. Ends after IdleLinger without such work.
    void Watch()
    {
        std::unique_lock lock(mutex);
        while (true)
        {
            if (closed || ready.empty() || idle >= ready.size())
            {
                watcherIdle = true;
                const bool waiting = watch.wait_for(lock, IdleLinger, [this] {
                    return !closed && !ready.empty() && idle < ready.size();
                });
                watcherIdle = false;
                if (!waiting)
                {
                    watching = false;
                    return;
                }
                continue;
            }
            const Clock::time_point now = Clock::now();
            Clock::time_point due = ready.front().since + HeldAfter;
            for (Worker* worker : all)
            {
                if (!worker->busy)
                    continue;
                const uint64_t jobs = worker->jobs.load(std::memory_order_relaxed);
                if (jobs != worker->seenJobs)
                {
                    worker->seenJobs = jobs;
                    worker->seenAt = now;
                }
                due = std::max(due, worker->seenAt + HeldAfter);
            }
            if (now < due)
            {
                watch.wait_until(lock, due);
                continue;
            }
            if (workers >= SerialQueue::MaxThreads)
            {
                // Until a thread comes free, which then takes the work. Told
                // once each time work waits here.
                if (!std::exchange(ceilingTold, true))
                {
                    const size_t held = workers;
                    lock.unlock();
                    Logger::Log(LogLevel::Warning,
                                "All %zu work queue threads are held by jobs that wait; more work waits for them",
                                held);
                    lock.lock();
                }
                watch.wait_for(lock, IdleLinger / 10);
                continue;
            }
            ceilingTold = false;
            const bool started = Start(&SerialQueuePool::Work);
            ready.front().since = now; // the next thread, if any, a while later
            if (!started)
            {
                lock.unlock();
                TellFailedStart();
                lock.lock();
            }
        }
    }

    std::mutex mutex; // guards everything below but closed's reads
    std::condition_variable watch;
    std::condition_variable quiet;   // no job runs
    std::condition_variable drained; // a drain's job has run, or the pool closed
    size_t running = 0;              // threads in a turn of jobs
    std::deque<Ready> ready;
    std::vector<Worker*> all;      // every thread that runs jobs
    std::vector<Worker*> sleepers; // threads without work, not yet picked
    size_t workers = 0;
    size_t idle = 0;
    size_t jobsSinceTrim = 0;
    std::atomic<bool> closed{false}; // written under the lock; read also by turns of jobs
    bool watching = false;
    bool watcherIdle = false; // the watcher waits for work that waits
    // Where the lines of threads that could not be started are written
    // (TellFailedStart), and what they are to say.
    const std::shared_ptr<SerialQueue> lines = SerialQueue::Create("work queue lines");
    std::string untoldStartFailure;
    bool startFailureLineOwed = false; // a job of lines is to write it
    // The ceiling's line is out for the work that waits for a thread now;
    // false again once none waits, so the next time is told too.
    bool ceilingTold = false;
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
        schedule = closedBy == 0 && !std::exchange(scheduled, true);
    }
    if (schedule)
        SerialQueuePool::Instance().Schedule(shared_from_this());
}

void SerialQueue::Follow(SerialQueue& earlier)
{
    if (!FollowGraph::Instance().Add(this, &earlier))
        throw std::logic_error(std::string("SerialQueue::Follow: ") + name + " would wait for itself through " +
                               earlier.name + " and never run again");
    {
        std::lock_guard lock(mutex);
        ++closedBy;
    }
    // Opens this queue once the job below has run, or when it goes unrun
    // (the earlier queue destroyed with its work at the process's end).
    class Opener
    {
    public:
        Opener(std::shared_ptr<SerialQueue> later, const SerialQueue* earlier) : later(std::move(later)), earlier(earlier)
        {
        }
        Opener(const Opener&) = delete;
        Opener& operator=(const Opener&) = delete;
        ~Opener()
        {
            FollowGraph::Instance().Remove(later.get(), earlier);
            bool schedule = false;
            {
                std::lock_guard lock(later->mutex);
                schedule = --later->closedBy == 0 && later->next < later->jobs.size() &&
                           !std::exchange(later->scheduled, true);
            }
            if (schedule)
                SerialQueuePool::Instance().Schedule(std::move(later));
        }

    private:
        std::shared_ptr<SerialQueue> later;
        const SerialQueue* earlier; // only compared: it may be going with its jobs
    };
    earlier.Post([opener = std::make_shared<Opener>(shared_from_this(), &earlier)] {});
}

size_t SerialQueue::RunTurn(bool& finished, std::atomic<uint64_t>& started, const std::atomic<bool>& closed)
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
            if (closedBy > 0)
            {
                // Following another queue: its opener schedules it again.
                finished = true;
                scheduled = false;
                runningQueue = outer;
                return count;
            }
            if (jobs.empty() || count == TurnJobs || closed.load(std::memory_order_relaxed))
            {
                finished = jobs.empty();
                if (finished)
                    scheduled = false;
                runningQueue = outer;
                return count;
            }
            job = std::move(jobs[next++]);
        }
        started.store(started.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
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
    if (InJob() || SerialQueuePool::Instance().Closed())
        return;
    SerialQueuePool::Instance().Drain(*this);
}

bool SerialQueue::Idle() const
{
    std::lock_guard lock(mutex);
    return !scheduled && next == jobs.size();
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
