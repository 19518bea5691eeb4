#pragma once

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace HushwaverCore
{
// One listener's place on an event, released when the object goes (or on
// Reset): the listener never runs once the release has returned. The event
// must outlive it, so an owner declares its subscriptions after the state
// their listeners touch and after the events they listen to.
class Subscription
{
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> release) : release(std::move(release)) {}
    Subscription(Subscription&& other) noexcept : release(std::exchange(other.release, nullptr)) {}
    Subscription& operator=(Subscription&& other) noexcept
    {
        if (this != &other)
        {
            Reset();
            release = std::exchange(other.release, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { Reset(); }

    void Reset()
    {
        if (auto pending = std::exchange(release, nullptr))
            pending();
    }

private:
    std::function<void()> release;
};

// The notification mechanism of the service. Listeners run on the firing
// thread, in ascending id order, with no lock held. Subscribe, Fire and
// Unsubscribe may be called from any thread: once Unsubscribe has returned
// the listener never runs again (Unsubscribe waits for calls in progress on
// other threads; from inside the listener itself it returns at once).
template <typename Arg>
class Event
{
public:
    using Listener = std::function<void(unsigned long, Arg)>;

    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    unsigned long Subscribe(Listener listener)
    {
        auto slot = std::make_shared<Slot>();
        slot->listener = std::move(listener);
        std::lock_guard lock(mutex);
        unsigned long id = ++lastId;
        slots.emplace(id, std::move(slot));
        return id;
    }

    // The same, held by an object that unsubscribes when it goes.
    [[nodiscard]] Subscription SubscribeScoped(Listener listener)
    {
        const unsigned long id = Subscribe(std::move(listener));
        return Subscription([this, id] { Unsubscribe(id); });
    }

    void Unsubscribe(unsigned long id)
    {
        std::unique_lock lock(mutex);
        auto it = slots.find(id);
        if (it == slots.end())
            return;
        std::shared_ptr<Slot> slot = std::move(it->second);
        slots.erase(it);
        slot->active = false;
        const auto self = std::this_thread::get_id();
        idle.wait(lock, [&] {
            return std::all_of(slot->callers.begin(), slot->callers.end(),
                               [&](std::thread::id caller) { return caller == self; });
        });
    }

    void Fire(Arg value)
    {
        std::vector<std::pair<unsigned long, std::shared_ptr<Slot>>> snapshot;
        {
            std::lock_guard lock(mutex);
            snapshot.assign(slots.begin(), slots.end());
        }
        const auto self = std::this_thread::get_id();
        for (auto& [id, slot] : snapshot)
        {
            {
                std::lock_guard lock(mutex);
                if (!slot->active)
                    continue;
                slot->callers.push_back(self);
            }
            CallGuard guard{*this, *slot, self};
            slot->listener(id, value);
        }
    }

    size_t ListenerCount()
    {
        std::lock_guard lock(mutex);
        return slots.size();
    }

private:
    struct Slot
    {
        Listener listener;
        bool active = true;
        std::vector<std::thread::id> callers; // threads inside the listener now
    };

    struct CallGuard
    {
        Event& event;
        Slot& slot;
        std::thread::id caller;
        ~CallGuard()
        {
            std::lock_guard lock(event.mutex);
            auto it = std::find(slot.callers.begin(), slot.callers.end(), caller);
            if (it != slot.callers.end())
                slot.callers.erase(it);
            event.idle.notify_all();
        }
    };

    std::mutex mutex;
    std::condition_variable idle;
    unsigned long lastId = 0;
    std::map<unsigned long, std::shared_ptr<Slot>> slots;
};
} // namespace HushwaverCore
