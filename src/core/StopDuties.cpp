/*
 * Keeps the duties of a process in a map keyed by ids that only grow, and runs them all when the
 * service stops. Add stores a duty and returns a Subscription that erases it by id, unless RunAll
 * is under way, in which case the duty runs at once on the adding thread. RunAll sets running
 * under the mutex and copies the duties out. It then starts one detached thread per duty and
 * counts them down through a shared Progress, which outlives the call when threads finish after
 * the deadline.
 */
#include "core/StopDuties.h"

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace HushwaverCore
{
namespace
{
// Swallows every exception: one escaping a thread's function would call std::terminate, and one
// escaping a fallback run would stop the rest of RunAll's loop.
void Perform(const std::function<void()>& duty)
{
    try
    {
        duty();
    }
    catch (...)
    {
        // Nothing more can be done for it on the way out.
    }
}
} // namespace

StopDuties& StopDuties::Process()
{
    // A function-local static, built on first use with thread-safe initialisation.
    static StopDuties duties;
    return duties;
}

Subscription StopDuties::Add(std::function<void()> duty)
{
    {
        std::lock_guard lock(mutex);
        // A duty added while RunAll runs would miss the batch already copied out, so it is run
        // below, outside the lock: the duty may itself call Add or Stopping without deadlocking on
        // the mutex.
        if (!running)
        {
            // Pre-increment, so the first id is 1.
            const unsigned long id = ++lastId;
            duties.emplace(id, std::move(duty));
            return Subscription([this, id] { Remove(id); });
        }
    }
    Perform(duty);
    // An empty Subscription: the duty has already run and there is nothing to remove.
    return {};
}

void StopDuties::Remove(unsigned long id)
{
    std::lock_guard lock(mutex);
    duties.erase(id);
}

bool StopDuties::Stopping()
{
    std::lock_guard lock(mutex);
    return running;
}

size_t StopDuties::Count()
{
    std::lock_guard lock(mutex);
    return duties.size();
}

bool StopDuties::RunAll(Clock::time_point deadline)
{
    // Shared with the duties' threads, which may outlive this call.
    struct Progress
    {
        std::mutex mutex;
        std::condition_variable done;
        size_t left = 0;
    };
    // Shared with each thread, so the mutex and counter stay valid for threads that finish after
    // RunAll has returned at the deadline.
    auto progress = std::make_shared<Progress>();
    std::vector<std::function<void()>> now;
    {
        std::lock_guard lock(mutex);
        running = true;
        // Runs from copies, so no duty runs under the mutex, and a duty whose subscription goes
        // during the run still runs to its end.
        for (const auto& [id, duty] : duties)
            now.push_back(duty);
    }
    // Set before any thread starts, so it needs no lock here.
    progress->left = now.size();
    auto finished = [progress] {
        {
            std::lock_guard lock(progress->mutex);
            --progress->left;
        }
        progress->done.notify_all();
    };
    for (auto& duty : now)
    {
        try
        {
            std::thread([duty, finished] {
                pthread_setname_np(pthread_self(), "stop-duty");
                Perform(duty);
                finished();
            }).detach();
        }
        catch (const std::system_error&)
        {
            Perform(duty);
            finished();
        }
    }
    bool allDone;
    {
        std::unique_lock lock(progress->mutex);
        // With no duties, left is already 0 and the predicate makes this return true at once; at
        // the deadline it returns whatever the predicate then gives.
        allDone = progress->done.wait_until(lock, deadline, [&] { return progress->left == 0; });
    }
    std::lock_guard lock(mutex);
    // Cleared even on a timeout; the late duties keep running on their detached threads.
    running = false;
    return allDone;
}
} // namespace HushwaverCore
