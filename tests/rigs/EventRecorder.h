#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Event.h"
#include "rigs/Process.h"

namespace HushwaverRigs
{
// Records what one or more events fire, in firing order and with the firing
// thread, each value as the event carried it or as the given conversion made
// it. It unsubscribes from every event when it is destroyed, so it must go
// before the objects that own the events.
template <typename Value>
class EventRecorder
{
public:
    EventRecorder() = default;

    template <typename Arg>
    explicit EventRecorder(HushwaverCore::Event<Arg>& event)
    {
        Record(event);
    }

    template <typename Arg, typename Convert>
    EventRecorder(HushwaverCore::Event<Arg>& event, Convert convert)
    {
        Record(event, std::move(convert));
    }

    EventRecorder(const EventRecorder&) = delete;
    EventRecorder& operator=(const EventRecorder&) = delete;

    template <typename Arg>
    void Record(HushwaverCore::Event<Arg>& event)
    {
        Record(event, [](Arg value) { return Value(value); });
    }

    // Also records `event`, each value as `convert` makes it.
    template <typename Arg, typename Convert>
    void Record(HushwaverCore::Event<Arg>& event, Convert convert)
    {
        subscriptions.push_back(event.SubscribeScoped([this, convert = std::move(convert)](unsigned long, Arg value) {
            Value converted = convert(value);
            std::lock_guard lock(mutex);
            values.push_back(std::move(converted));
            threads.push_back(std::this_thread::get_id());
        }));
    }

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

    // How many of the values equal `value`.
    size_t Count(const Value& value)
    {
        std::lock_guard lock(mutex);
        size_t count = 0;
        for (const auto& recorded : values)
            count += recorded == value ? 1 : 0;
        return count;
    }

    bool WaitForCount(size_t count, std::chrono::milliseconds timeout = Patience)
    {
        return WaitUntil([&] { return Count() >= count; }, timeout);
    }

    // Waits until at least `count` values were recorded, then hands over
    // everything recorded so far and starts afresh.
    std::vector<Value> Take(size_t count, std::chrono::milliseconds timeout = Patience)
    {
        WaitForCount(count, timeout);
        std::lock_guard lock(mutex);
        std::vector<Value> taken;
        taken.swap(values);
        threads.clear();
        return taken;
    }

private:
    std::mutex mutex;
    std::vector<Value> values;
    std::vector<std::thread::id> threads;
    // Last, so released first: no listener runs once the values are gone.
    std::vector<HushwaverCore::Subscription> subscriptions;
};
} // namespace HushwaverRigs
