#pragma once

#include <semaphore.h>

#include <cerrno>
#include <chrono>
#include <ctime>

namespace HushwaverCore
{
// A counting semaphore, starting at zero. Its waits take no lock, unlike a
// condition variable's, and a post wakes a waiting thread with one system
// call; one wait ends at a deadline of the steady clock.
class Semaphore
{
public:
    Semaphore() { sem_init(&semaphore, 0, 0); }
    ~Semaphore() { sem_destroy(&semaphore); }
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void Post() { sem_post(&semaphore); }

    void Wait()
    {
        while (sem_wait(&semaphore) != 0 && errno == EINTR)
        {
        }
    }

    // False when the deadline came first.
    bool WaitUntil(std::chrono::steady_clock::time_point deadline)
    {
        // The steady clock is CLOCK_MONOTONIC.
        const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
        const timespec until{static_cast<time_t>(since / 1000000000), static_cast<long>(since % 1000000000)};
        while (true)
        {
            if (sem_clockwait(&semaphore, CLOCK_MONOTONIC, &until) == 0)
                return true;
            if (errno != EINTR)
                return false;
        }
    }

private:
    sem_t semaphore;
};
} // namespace HushwaverCore
