#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <sdbus-c++/sdbus-c++.h>

#include "core/Event.h"
#include "core/Lifeline.h"
#include "core/SerialQueue.h"

namespace HushwaverCore
{
class DBusProxyHandle;

// The selected BlueZ adapter ("org.bluez.Adapter1"): follows its "Powered",
// switches its power and runs discovery. The adapter with the smallest path
// known when none is selected becomes the selected one.
//
// Its reports, the answers to its calls and the adapters' comings and goings
// are handled on the adapter's own queue, in order; PoweredChanged fires
// there. Asynchronous operations take a callback (null error on success), run
// on that queue, or at once on the calling thread when no adapter is selected
// ("org.bluez.Error.NotReady", "No Bluetooth adapter is available") or the
// call cannot be sent. Owned by DBusService; must not be destroyed in one of
// its own events.
class DBusBtAdapter
{
public:
    using Callback = std::function<void(const sdbus::Error*)>;
    using Filter = std::map<std::string, sdbus::Variant>;

    DBusBtAdapter() = default;
    ~DBusBtAdapter();
    DBusBtAdapter(const DBusBtAdapter&) = delete;
    DBusBtAdapter& operator=(const DBusBtAdapter&) = delete;

    // Handled on the adapter's queue (Queue).
    void OnAdapterAdded(const std::string& path);
    // Where the adapters are selected and their power followed: what must
    // come after a selection follows this queue.
    const std::shared_ptr<SerialQueue>& Queue() const { return queue; }
    void OnAdapterRemoved(const std::string& path);
    // Every adapter is gone at once (BlueZ left the bus): the selected one is
    // removed last, so that no other is selected in its place.
    void OnAllAdaptersRemoved();

    void SetPowered(bool powered, Callback callback);
    void SetPowered(bool powered); // logs a failure itself

    // Synchronous (never on the BlueZ loop thread): nothing without an
    // adapter; BlueZ's error is thrown as sdbus::Error.
    void StartDiscovery();
    void SetDiscoveryFilter(const Filter& filter);
    // Sent without waiting for an answer; nothing without an adapter.
    void StopDiscovery();
    void StartDiscovery(Callback callback);
    void StopDiscovery(Callback callback);
    void SetDiscoveryFilter(const Filter& filter, Callback callback);

    bool IsPowered() const;
    std::shared_ptr<sdbus::IProxy> GetProxy();
    bool IsSelected(const std::string& path);

private:
    std::mutex mutex;

public:
    Event<bool> PoweredChanged;

private:
    enum class Operation
    {
        SetPowered,
        StartDiscovery,
        StopDiscovery,
        SetDiscoveryFilter,
    };
    // call sends the asynchronous call with the given completion handler.
    using Sender = std::function<void(sdbus::IProxy&, const std::function<void(const sdbus::Error*)>&)>;
    void CallAsync(Operation operation, const Sender& call, Callback callback);
    // Runs work on the adapter's queue while the adapter lives.
    void Post(std::function<void()> work);
    void AddAdapter(const std::string& path);
    void RemoveAdapter(const std::string& path);
    void SelectAdapter(const sdbus::ObjectPath& path);
    std::shared_ptr<DBusProxyHandle> CopyHandle();
    void OnPropertiesChanged(const std::string& path, const std::string& interface,
                             const std::map<std::string, sdbus::Variant>& changed);

    Callback TakePending(uint64_t id);

    std::atomic<bool> powered{false};
    // Calls waiting for BlueZ, with the connection they went out on: answered
    // with the no-adapter error when that adapter goes first.
    uint64_t lastCallId = 0;
    std::map<uint64_t, std::pair<const DBusProxyHandle*, Callback>> pendingCalls;
    std::set<std::string> adapterPaths;
    std::string selectedPath;
    std::shared_ptr<DBusProxyHandle> proxy;
    uint64_t watchId = 0; // of the selected adapter's reports

    const std::shared_ptr<SerialQueue> queue = SerialQueue::Create("BlueZ adapter");
    const std::shared_ptr<Lifeline> lifeline = Lifeline::Create();
};
} // namespace HushwaverCore
