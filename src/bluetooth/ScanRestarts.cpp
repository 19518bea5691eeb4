/*
 * Runs each scheduled restart on a thread of its own. That thread waits out the delay on a
 * condition variable and calls the restart unless Stop sets stopping first. A shared done flag
 * lets later Schedule calls join the threads that have finished.
 */
#include "bluetooth/ScanRestarts.h"

#include <pthread.h>

namespace HushwaverCore
{
ScanRestarts::ScanRestarts(std::string threadName, std::chrono::milliseconds delay)
    : threadName(std::move(threadName)), delay(delay)
{
}

ScanRestarts::~ScanRestarts()
{
    Stop();
}

void ScanRestarts::Schedule(std::function<void()> restart)
{
    std::lock_guard lock(mutex);
    if (stopping)
        return;
    for (auto it = restarts.begin(); it != restarts.end();)
    {
        if (it->done->load())
        {
            it->thread.join();
            it = restarts.erase(it);
        }
        else
        {
            ++it;
        }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    restarts.push_back(Restart{std::thread([this, done, restart = std::move(restart)] {
                                   pthread_setname_np(pthread_self(), threadName.c_str());
                                   bool stopped;
                                   {
                                       std::unique_lock lock(mutex);
                                       // With the predicate, wait_for returns true when stopping
                                       // is set, whether Stop woke it or stopping was set already,
                                       // and false once the delay runs out.
                                       stopped = condition.wait_for(lock, delay, [this] { return stopping; });
                                   }
                                   if (!stopped)
                                       restart();
                                   *done = true;
                               }),
                               done});
}

void ScanRestarts::Stop()
{
    std::list<Restart> pending;
    {
        std::lock_guard lock(mutex);
        stopping = true;
        // Swapping the list out under the lock lets the joins run unlocked, so a waiting thread
        // can still take the mutex and see stopping.
        pending.swap(restarts);
    }
    condition.notify_all();
    for (auto& restart : pending)
        restart.thread.join();
}
} // namespace HushwaverCore
