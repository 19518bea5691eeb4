#pragma once

#include <condition_variable>
#include <mutex>

#include "core/Event.h"
#include "rigs/Process.h"

namespace HushwaverRigs
{
// Holds the thread that fires an event inside a listener, from the next
// value on, until released; released when it goes, whatever happened, and
// never for longer than Patience. It unsubscribes when it goes, so it must go
// before the object that owns the event.
class ListenerHold
{
public:
    template <typename Arg>
    explicit ListenerHold(HushwaverCore::Event<Arg>& event)
        : subscription(event.SubscribeScoped([this](unsigned long, Arg) { Hold(); }))
    {
    }
    ~ListenerHold() { Release(); }
    ListenerHold(const ListenerHold&) = delete;
    ListenerHold& operator=(const ListenerHold&) = delete;

    // True once a thread is held.
    bool WaitUntilHeld()
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, Patience, [this] { return held; });
    }

    void Release()
    {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    }

private:
    void Hold()
    {
        std::unique_lock lock(mutex);
        held = true;
        changed.notify_all();
        changed.wait_for(lock, Patience, [this] { return released; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
    HushwaverCore::Subscription subscription;
};
} // namespace HushwaverRigs
