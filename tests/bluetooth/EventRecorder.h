/*
 * Subscribes to an event on construction and appends each fired value, with the id of the thread
 * that fired it, under one mutex; the destructor unsubscribes with the stored id. Readers get
 * copies taken under the same lock, so a test can poll Count or WaitForCount while the event fires
 * on another thread.
 */
#pragma once

#include <mutex>
#include <thread>
#include <vector>

#include "core/Event.h"
#include "rigs/Process.h"

namespace HushwaverTests
{
// Records every value an event fires, with the firing thread, until destroyed.
template <typename Value, typename Arg = Value>
class EventRecorder
{
public:
    explicit EventRecorder(HushwaverCore::Event<Arg>& event) : event(event)
    {
        id = event.Subscribe([this](unsigned long, Arg value) {
            std::lock_guard lock(mutex);
            // Value may differ from Arg, so push_back converts each fired Arg into a Value.
            values.push_back(value);
            threads.push_back(std::this_thread::get_id());
        });
    }
    ~EventRecorder() { event.Unsubscribe(id); }
    EventRecorder(const EventRecorder&) = delete;
    EventRecorder& operator=(const EventRecorder&) = delete;

    std::vector<Value> Values()
    {
        std::lock_guard lock(mutex);
        return values;
    }
    std::vector<std::thread::id> Threads()
    {
        std::lock_guard lock(mutex);
        return threads;
    }
    size_t Count()
    {
        std::lock_guard lock(mutex);
        return values.size();
    }
    bool WaitForCount(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        return HushwaverRigs::WaitUntil([&] { return Count() >= count; }, timeout);
    }

private:
    HushwaverCore::Event<Arg>& event;
    unsigned long id;
    std::mutex mutex;
    std::vector<Value> values;
    std::vector<std::thread::id> threads;
};
} // namespace HushwaverTests
