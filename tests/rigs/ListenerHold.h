#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/Event.h"
#include "rigs/Footprint.h"
#include "rigs/Process.h"

namespace HushwaverRigs
{
// Holds the thread that fires an event inside a listener, from the next
// value on, until released; released when it goes, whatever happened, and
// never for longer than Patience. Once holds only the first firing: the
// others pass meanwhile, as a single slow listener lets them (a device's end
// waiting for a change being relayed, the registry's work for a client slow
// to hear of a device leaving). It unsubscribes when it goes, so it must go
// before the object that owns the event.
class ListenerHold
{
public:
    enum Times
    {
        EveryFiring,
        Once,
    };

    template <typename Arg>
    explicit ListenerHold(HushwaverCore::Event<Arg>& event, Times times = EveryFiring)
        : once(times == Once), subscription(event.SubscribeScoped([this](unsigned long, Arg) { Hold(); }))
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
        if (once && held)
            return;
        held = true;
        changed.notify_all();
        changed.wait_for(lock, Patience, [this] { return released; });
    }

    const bool once;
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
    HushwaverCore::Subscription subscription;
};

// What a stop had done when looked at while a thread was held.
struct HeldStop
{
    bool looked = false;   // it had returned, or its thread slept as said
    bool returned = false; // it had returned
};

// Runs stop on a thread of its own while hold holds another, and looks once
// stop has returned, or once ready() holds and stop's thread sleeps in a
// futex wait (a join, say); runs atLook then, releases the held thread and
// waits for stop to end. A stop that waits for the held thread has not
// returned when looked at; one that lets it go has.
inline HeldStop StopWhileHeld(ListenerHold& hold, const std::function<void()>& stop,
                              const std::function<bool()>& ready, const std::function<void()>& atLook = {})
{
    std::atomic<pid_t> stopper{0};
    std::atomic<bool> returned{false};
    std::thread stopping([&] {
        stopper = static_cast<pid_t>(gettid());
        stop();
        returned = true;
    });
    HeldStop seen;
    seen.looked = WaitUntil([&] { return returned || (stopper != 0 && ready() && WaitsOnAFutex(stopper)); });
    seen.returned = returned;
    if (atLook)
        atLook();
    hold.Release();
    stopping.join();
    return seen;
}
} // namespace HushwaverRigs
