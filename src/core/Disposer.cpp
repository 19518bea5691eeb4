/*
 * Dispose queues a destruction for one worker thread, started on first use, behind a process-wide
 * singleton. The worker runs the items in order with the mutex released. Flush waits until the
 * queue is empty and nothing is running. At static destruction the worker drains the queue and is
 * then joined.
 */
#include "core/Disposer.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace HushwaverCore
{
namespace
{
class DisposerThread
{
public:
    static DisposerThread& Instance()
    {
        static DisposerThread instance;
        return instance;
    }

    void Add(std::function<void()> destruction)
    {
        std::lock_guard lock(mutex);
        if (!thread.joinable())
            thread = std::thread([this] { Run(); });
        pending.push_back(std::move(destruction));
        condition.notify_all();
    }

    void Flush()
    {
        std::unique_lock lock(mutex);
        condition.wait(lock, [this] { return pending.empty() && !busy; });
    }

    ~DisposerThread()
    {
        {
            std::lock_guard lock(mutex);
            stopping = true;
            condition.notify_all();
        }
        if (thread.joinable())
            thread.join();
    }

private:
    void Run()
    {
        pthread_setname_np(pthread_self(), "disposer");
        std::unique_lock lock(mutex);
        while (true)
        {
            condition.wait(lock, [this] { return stopping || !pending.empty(); });
            // The queue is empty here only when stopping is set, so the worker leaves only after
            // every queued destruction has run.
            if (pending.empty())
                return;
            std::function<void()> destruction = std::move(pending.front());
            pending.pop_front();
            // busy covers the item just taken out of the queue; without it Flush would see an
            // empty queue while that item still runs.
            busy = true;
            lock.unlock();
            destruction();
            destruction = nullptr; // whatever it captured goes before the flush is released
            lock.lock();
            busy = false;
            condition.notify_all();
        }
    }

    std::mutex mutex;
    std::condition_variable condition;
    std::deque<std::function<void()>> pending;
    bool busy = false;
    bool stopping = false;
    std::thread thread;
};
} // namespace

void Disposer::Dispose(std::function<void()> destruction)
{
    DisposerThread::Instance().Add(std::move(destruction));
}

void Disposer::Flush()
{
    DisposerThread::Instance().Flush();
}
} // namespace HushwaverCore
