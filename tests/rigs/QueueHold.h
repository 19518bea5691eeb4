#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "rigs/Process.h"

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
    // A work queue takes the job at once. The BlueZ loop takes it from a
    // thread of the hold's own, since handing a job over there may wait
    // while a handler runs on the loop (the library holds the connection
    // while it dispatches), and the hold is such a handler, which only
    // Release ends: there, WaitUntilHeld tells when the hold has begun.
    template <typename Queue>
    explicit QueueHold(Queue& queue)
    {
        auto job = [held = held, released = released] {
            held->set_value();
            released.wait_for(std::chrono::seconds(20));
        };
        if constexpr (requires { queue.OnLoopThread(); })
            poster = std::thread([&queue, job = std::move(job)] { queue.Post(job); });
        else
            queue.Post(std::move(job));
    }
    ~QueueHold() { Release(); }
    QueueHold(const QueueHold&) = delete;
    QueueHold& operator=(const QueueHold&) = delete;

    // Waits until the job holds the queue: what arrives from then on waits
    // behind it, whatever was on its way to the queue before.
    bool WaitUntilHeld(std::chrono::milliseconds timeout = Patience)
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
    std::thread poster; // hands the job to the BlueZ loop
};
} // namespace HushwaverRigs
