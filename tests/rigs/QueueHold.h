#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <thread>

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
    // The job is handed over from a thread of the hold's own: handing a job
    // to the BlueZ loop may wait while a handler runs there (the library
    // holds the connection while it dispatches), and the hold is such a
    // handler, which only Release ends.
    template <typename Queue>
    explicit QueueHold(Queue& queue)
        : poster([&queue, held = held, released = released] {
              queue.Post([held, released] {
                  held->set_value();
                  released.wait_for(std::chrono::seconds(20));
              });
          })
    {
    }
    ~QueueHold() { Release(); }
    QueueHold(const QueueHold&) = delete;
    QueueHold& operator=(const QueueHold&) = delete;

    // Waits until the job holds the queue: what arrives from then on waits
    // behind it, whatever was on its way to the queue before.
    bool WaitUntilHeld(std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        return heldFuture.wait_for(timeout) == std::future_status::ready;
    }

    void Release()
    {
        if (!done)
            release.set_value();
        done = true;
        if (poster.joinable())
            poster.join();
    }

private:
    std::shared_ptr<std::promise<void>> held = std::make_shared<std::promise<void>>();
    std::future<void> heldFuture = held->get_future();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bool done = false;
    std::thread poster; // last: it starts once the rest is there
};
} // namespace HushwaverRigs
