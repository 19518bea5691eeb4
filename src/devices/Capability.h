#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Event.h"

namespace HushwaverCore
{
class JsonWriter;

// One feature a headset shows to the user interface (battery, codec, noise
// control, ...). Its name is its key in the device JSON and in the
// "capabilities" object of "SetCapabilities". A device owns its capabilities,
// creates them in a fixed order, ends them while its link is still up (End)
// and destroys them only after its client has stopped; a capability keeps a
// plain reference to its device.
class Capability
{
public:
    Capability(const std::string& name, bool readonly);
    virtual ~Capability() = default;

    Capability(const Capability&) = delete;
    Capability& operator=(const Capability&) = delete;

    // The value without "readonly": an object, or null (shown as {}).
    virtual nlohmann::json GetValueJson() const;
    // Forgets the state; overrides clear their own state first, then call this.
    // Fires nothing: whoever wants the user interface to hear of it fires Changed.
    virtual void Reset();
    // Receives the whole "capabilities" object of a request; each capability
    // acts only on the member named after itself.
    virtual void SetFromJson(const nlohmann::json& capabilities);
    // The device's end, while its link is still up: what the capability runs
    // of its own (a thread, a stream on the headset) ends here for good, it
    // takes no more reports, and it is no longer available. Nobody hears of
    // it: the device has let go of Changed first, and no line is written.
    // Called once, by the device; overrides end their own work first, then
    // call this.
    virtual void End();

    // Null while not available, else {name: value with "readonly"}.
    nlohmann::json GetAsJson() const;
    // The value with "readonly", as GetAsJson holds it under the name. A
    // capability whose value is asked for often may write it straight to text.
    virtual void WriteJson(JsonWriter& writer) const;

    const std::string name;
    const bool readonly;
    // Written by the thread that delivers a state, read by the thread that builds JSON.
    std::atomic<bool> available{false};

    // Fired by the capability itself, with itself, whenever its state changed.
    Event<const Capability&> Changed;

protected:
    // Keeps a listener on what the device reports (the headset's packets,
    // its client's state, BlueZ's reports, advertisements) until End: an
    // ended capability takes no more reports. Called from the capability's
    // constructor.
    void ListenUntilEnd(Subscription listener);
    // Releases those listeners now: once this returns, none runs on the
    // capability any more. End calls it; so may a destructor that must stop
    // work of its own first.
    void ReleaseReportListeners();

    // The family's rule for a value the headset reports (and for a request
    // that shows its value at once): stores it under stateMutex and makes the
    // capability available. True when it was not available or the value
    // differs: the caller then logs its "updated" line and fires Changed,
    // with no lock held.
    template <typename T>
    bool StoreAndShow(T& stored, const T& value)
    {
        std::lock_guard lock(stateMutex);
        if (available && stored == value)
            return false;
        stored = value;
        available = true;
        return true;
    }

    // A requested value stored at once while availability stays as it is
    // (hidden until the headset reports); true when it differs.
    template <typename T>
    bool Store(T& stored, const T& value)
    {
        std::lock_guard lock(stateMutex);
        if (stored == value)
            return false;
        stored = value;
        return true;
    }

    // A copy of the state, for the JSON.
    template <typename T>
    T Load(const T& stored) const
    {
        std::lock_guard lock(stateMutex);
        return stored;
    }

    // Guards a subclass's state against the JSON reader on the event-loop
    // thread. Held only while the state is copied in or out, never while an
    // event fires or a call goes out.
    mutable std::mutex stateMutex;

private:
    // Released at End, which the device calls before it destroys any
    // capability (else at the latest after every subclass has gone).
    std::vector<Subscription> reportListeners;
};
} // namespace HushwaverCore
