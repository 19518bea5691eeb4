#pragma once

#include <chrono>
#include <future>

namespace HushwaverRigs
{
// A job that holds a work queue, or the BlueZ loop thread, until Release (or
// its own end, or 20 s), as any slow job there would: what is posted
// meanwhile waits behind it.
//
//   QueueHold hold(*info->Queue());       // or *BluezConnection::Current()
//   ... reports whose order must not depend on that queue ...
//   hold.Release();
class QueueHold
{
public:
    template <typename Queue>
    explicit QueueHold(Queue& queue)
    {
        queue.Post([released = released] { released.wait_for(std::chrono::seconds(20)); });
    }
    ~QueueHold() { Release(); }
    QueueHold(const QueueHold&) = delete;
    QueueHold& operator=(const QueueHold&) = delete;

    void Release()
    {
        if (!done)
            release.set_value();
        done = true;
    }

private:
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bool done = false;
};
} // namespace HushwaverRigs
