/*
 * Keeps one BlueZ adapter selected among the paths announced to it, holding a proxy handle to it
 * and a watch on its PropertiesChanged reports. Additions, removals and reports are posted to the
 * adapter's serial queue, so selection and power changes are handled one at a time and in order.
 * Asynchronous calls are entered in pendingCalls under an id, together with the handle they went
 * out on. Whichever comes first takes the callback out: the reply on the queue, a send failure,
 * the removal of that adapter, or the destructor. The mutex guards the paths, the selection, the
 * handle, the watch and pendingCalls; events and callbacks run outside it.
 */
#include "bluetooth/DBusBtAdapter.h"

#include "bluetooth/BluezConnection.h"
#include "bluetooth/DBusProxyHandle.h"
#include "core/Logger.h"

namespace HushwaverCore
{
namespace
{
constexpr const char* AdapterInterface = "org.bluez.Adapter1";
constexpr const char* PropertiesInterface = "org.freedesktop.DBus.Properties";

sdbus::Error NoAdapterError()
{
    return sdbus::Error("org.bluez.Error.NotReady", "No Bluetooth adapter is available");
}
} // namespace

DBusBtAdapter::~DBusBtAdapter()
{
    // The lifeline is ended before anything is torn down, so queued work and reply handlers that
    // go through it no longer reach this adapter.
    lifeline->End();
    std::shared_ptr<DBusProxyHandle> handle;
    uint64_t watch = 0;
    // The state is taken out under the lock and acted on after it, so the callbacks and Unwatch
    // run without mutex held.
    std::map<uint64_t, std::pair<const DBusProxyHandle*, Callback>> unanswered;
    {
        std::lock_guard lock(mutex);
        handle = std::move(proxy);
        watch = std::exchange(watchId, 0);
        selectedPath.clear();
        unanswered.swap(pendingCalls);
    }
    // Their answers no longer reach the adapter: every caller still hears.
    for (auto& [id, call] : unanswered)
    {
        sdbus::Error error = NoAdapterError();
        if (call.second)
            call.second(&error);
    }
    // A watch id of 0 means no watch was registered, so there is nothing to undo.
    if (handle && watch != 0)
        handle->Connection().Unwatch(handle->Proxy().getObjectPath(), watch);
    handle.reset();
    // Reports already read on the loop thread find the line ended.
    if (!InBluezWork())
        FlushDisposedDBusProxies();
}

void DBusBtAdapter::Post(std::function<void()> work)
{
    Lifeline::Post(lifeline, *queue, std::move(work));
}

void DBusBtAdapter::OnAdapterAdded(const std::string& path)
{
    Post([this, path] { AddAdapter(path); });
}

void DBusBtAdapter::OnAdapterRemoved(const std::string& path)
{
    Post([this, path] { RemoveAdapter(path); });
}

void DBusBtAdapter::AddAdapter(const std::string& path)
{
    // Only the first adapter seen while none is selected becomes selected; a later one waits in
    // adapterPaths as a candidate for when the selected one goes.
    bool selected;
    {
        std::lock_guard lock(mutex);
        adapterPaths.insert(path);
        selected = !selectedPath.empty();
    }
    if (!selected)
        SelectAdapter(sdbus::ObjectPath(path));
}

void DBusBtAdapter::SelectAdapter(const sdbus::ObjectPath& path)
{
    std::shared_ptr<DBusProxyHandle> handle;
    try
    {
        // The handle is made before locking because creation may throw; on failure the path stays
        // known but unselected.
        handle = CreateDBusProxyHandle(path);
    }
    catch (const sdbus::Error& e)
    {
        Logger::Log(LogLevel::Error, "Failed to initialize Bluetooth adapter %s: %s", path.c_str(), e.what());
        return;
    }

    {
        std::lock_guard lock(mutex);
        // Checked again under the lock: if the path was removed or another adapter was selected
        // meanwhile, the new handle is dropped unused.
        if (adapterPaths.count(path) == 0 || !selectedPath.empty())
            return; // the new handle goes with this scope
        selectedPath = path;
        proxy = handle;
        // Read on the loop thread, handled on the adapter's queue.
        std::string ownPath = path;
        // The watch holds its own copies of the lifeline and queue. Only parsing runs on the loop
        // thread; the handling is posted to the queue, so it stays in order with additions and
        // removals.
        watchId = handle->Connection().Watch(path, [this, ownPath, line = lifeline, work = queue](sdbus::Message& signal) {
            std::string interface;
            std::map<std::string, sdbus::Variant> changed;
            try
            {
                signal >> interface >> changed;
            }
            catch (const std::exception& e)
            {
                // Logged in the adapter's work: writing a line may wait.
                work->Post([ownPath, why = std::string(e.what())] {
                    Logger::Log(LogLevel::Error, "Failed to handle adapter PropertiesChanged for %s: %s",
                                ownPath.c_str(), why.c_str());
                });
                return;
            }
            work->Post([this, line, ownPath, interface, changed] {
                line->Enter([&] { OnPropertiesChanged(ownPath, interface, changed); });
            });
        });
    }

    // Read synchronously and outside the lock; a failed read counts as powered off.
    bool value = false;
    try
    {
        sdbus::Variant reply;
        handle->Proxy().callMethod("Get").onInterface(PropertiesInterface)
            .withArguments(std::string(AdapterInterface), std::string("Powered")).storeResultsTo(reply);
        value = reply.get<bool>();
    }
    catch (const sdbus::Error& e)
    {
        Logger::Log(LogLevel::Error, "Failed to read Powered from Bluetooth adapter %s: %s", path.c_str(), e.what());
        value = false;
    }

    {
        // The destructor can clear selectedPath from another thread during the blocking Get, and
        // then nothing is announced.
        std::lock_guard lock(mutex);
        if (selectedPath != path)
            return; // removed or replaced meanwhile
    }
    Logger::Log(LogLevel::Info, "Using Bluetooth adapter: %s", path.c_str());
    powered = value;
    PoweredChanged.Fire(value);
}

void DBusBtAdapter::OnAllAdaptersRemoved()
{
    // Only the selected path is kept, so RemoveAdapter finds no candidate. For example, with paths
    // {A, B} and B selected, the set becomes {B}; removing B leaves it empty, and nothing is
    // selected.
    Post([this] {
        std::string selected;
        {
            std::lock_guard lock(mutex);
            selected = selectedPath;
            adapterPaths.clear();
            if (!selected.empty())
                adapterPaths.insert(selected);
        }
        if (!selected.empty())
            RemoveAdapter(selected);
    });
}

void DBusBtAdapter::RemoveAdapter(const std::string& path)
{
    std::shared_ptr<DBusProxyHandle> old;
    uint64_t watch = 0;
    std::string candidate;
    std::vector<Callback> orphans;
    {
        std::lock_guard lock(mutex);
        // A path that is not the selected one is only forgotten.
        adapterPaths.erase(path);
        if (path != selectedPath)
            return;
        selectedPath.clear();
        old = std::move(proxy);
        proxy.reset();
        watch = std::exchange(watchId, 0);
        // std::set is ordered, so the candidate is the smallest remaining path.
        if (!adapterPaths.empty())
            candidate = *adapterPaths.begin();
        // Their answers can no longer arrive: the calls go with the proxy.
        for (auto it = pendingCalls.begin(); it != pendingCalls.end();)
        {
            // Calls are matched to the old adapter by the raw handle pointer they were registered
            // with. Calls sent on a newer handle stay pending.
            if (it->second.first == old.get())
            {
                orphans.push_back(std::move(it->second.second));
                it = pendingCalls.erase(it);
            }
            else
            {
                ++it;
            }
        }
    }
    Logger::Log(LogLevel::Info, "Bluetooth adapter removed: %s", path.c_str());
    if (old && watch != 0)
        old->Connection().Unwatch(path, watch);
    old.reset();
    for (auto& callback : orphans)
    {
        sdbus::Error error = NoAdapterError();
        if (callback)
            callback(&error);
    }
    // Off is reported before any candidate is selected; SelectAdapter then fires the candidate's
    // own value.
    powered = false;
    PoweredChanged.Fire(false);
    if (!candidate.empty())
        SelectAdapter(sdbus::ObjectPath(candidate));
}

void DBusBtAdapter::OnPropertiesChanged(const std::string& path, const std::string& interface,
                                        const std::map<std::string, sdbus::Variant>& changed)
{
    // Reports for other interfaces, or without a Powered change, are ignored. So are reports for
    // an adapter no longer selected.
    if (interface != AdapterInterface)
        return;
    auto it = changed.find("Powered");
    if (it == changed.end())
        return;
    try
    {
        {
            std::lock_guard lock(mutex);
            if (selectedPath != path)
                return;
        }
        // get<bool> throws on a value of another type, which is logged and leaves powered
        // unchanged.
        bool value = it->second.get<bool>();
        powered = value;
        PoweredChanged.Fire(value);
    }
    catch (const std::exception& e)
    {
        Logger::Log(LogLevel::Error, "Failed to handle adapter PropertiesChanged for %s: %s", path.c_str(), e.what());
    }
}

// Returns an empty callback when the id was already taken by a removal, the destructor or a send
// failure; callers skip it.
DBusBtAdapter::Callback DBusBtAdapter::TakePending(uint64_t id)
{
    std::lock_guard lock(mutex);
    auto it = pendingCalls.find(id);
    if (it == pendingCalls.end())
        return {};
    Callback callback = std::move(it->second.second);
    pendingCalls.erase(it);
    return callback;
}

std::shared_ptr<DBusProxyHandle> DBusBtAdapter::CopyHandle()
{
    std::lock_guard lock(mutex);
    return proxy;
}

void DBusBtAdapter::CallAsync(Operation operation, const Sender& call, Callback callback)
{
    // The call is registered together with the handle it goes out on: an
    // adapter removed from here on answers it with the no-adapter error.
    std::shared_ptr<DBusProxyHandle> handle;
    // Ids start at 1, and one is given only when a handle exists.
    uint64_t id = 0;
    {
        std::lock_guard lock(mutex);
        handle = proxy;
        if (handle)
        {
            id = ++lastCallId;
            pendingCalls[id] = {handle.get(), std::move(callback)};
        }
    }
    // Without an adapter nothing is registered, and the callback runs at once on this thread.
    if (!handle)
    {
        sdbus::Error error = NoAdapterError();
        if (callback)
            callback(&error);
        return;
    }
    try
    {
        // The reply handler runs on the adapter's queue and goes through the lifeline, so a reply
        // after destruction calls nothing.
        auto reply = OnQueue<const sdbus::Error*>(queue, "adapter call reply",
                                                  [this, line = lifeline, id](const sdbus::Error* error) {
                                                      line->Enter([&] {
                                                          if (Callback pending = TakePending(id))
                                                              pending(error);
                                                      });
                                                  });
        call(handle->Proxy(), reply);
    }
    catch (const sdbus::Error& e)
    {
        // The callback may already be gone if the adapter was removed while the call was being
        // sent; the error is still logged.
        Callback pending = TakePending(id);
        switch (operation)
        {
        case Operation::SetPowered:
            Logger::Log(LogLevel::Error, "Failed to change Bluetooth adapter power: %s", e.what());
            break;
        case Operation::StartDiscovery:
            Logger::Log(LogLevel::Error, "Failed to start Bluetooth discovery: %s", e.what());
            break;
        case Operation::StopDiscovery:
            Logger::Log(LogLevel::Error, "Failed to stop Bluetooth discovery: %s", e.what());
            break;
        case Operation::SetDiscoveryFilter:
            Logger::Log(LogLevel::Error, "Failed to set Bluetooth discovery filter: %s", e.what());
            break;
        }
        if (pending)
            pending(&e);
    }
}

void DBusBtAdapter::SetPowered(bool value, Callback callback)
{
    CallAsync(
        Operation::SetPowered,
        [value](sdbus::IProxy& adapter, const auto& reply) {
            // Power is switched by setting the Powered property through
            // org.freedesktop.DBus.Properties.
            adapter.callMethodAsync("Set")
                .onInterface(PropertiesInterface)
                .withArguments(std::string(AdapterInterface), std::string("Powered"), sdbus::Variant(value))
                .uponReplyInvoke([reply](const sdbus::Error* error) { reply(error); });
        },
        std::move(callback));
}

void DBusBtAdapter::SetPowered(bool value)
{
    // The default callback only logs failures; success is seen through PoweredChanged once BlueZ
    // reports it.
    SetPowered(value, [value](const sdbus::Error* error) {
        if (error != nullptr)
            Logger::Log(LogLevel::Error, "Failed to %s Bluetooth adapter: %s", value ? "enable" : "disable",
                        error->what());
    });
}

void DBusBtAdapter::StartDiscovery()
{
    // Blocks until BlueZ replies. Without a selected adapter it does nothing and throws nothing.
    if (auto handle = CopyHandle())
        handle->Proxy().callMethod("StartDiscovery").onInterface(AdapterInterface);
}

void DBusBtAdapter::SetDiscoveryFilter(const Filter& filter)
{
    if (auto handle = CopyHandle())
        handle->Proxy().callMethod("SetDiscoveryFilter").onInterface(AdapterInterface).withArguments(filter);
}

void DBusBtAdapter::StopDiscovery()
{
    // The call expects no reply, so a BlueZ failure to stop is never seen here.
    if (auto handle = CopyHandle())
        handle->Proxy().callMethod("StopDiscovery").onInterface(AdapterInterface).dontExpectReply();
}

void DBusBtAdapter::StartDiscovery(Callback callback)
{
    CallAsync(
        Operation::StartDiscovery,
        [](sdbus::IProxy& adapter, const auto& reply) {
            adapter.callMethodAsync("StartDiscovery").onInterface(AdapterInterface)
                .uponReplyInvoke([reply](const sdbus::Error* error) { reply(error); });
        },
        std::move(callback));
}

void DBusBtAdapter::StopDiscovery(Callback callback)
{
    CallAsync(
        Operation::StopDiscovery,
        [](sdbus::IProxy& adapter, const auto& reply) {
            adapter.callMethodAsync("StopDiscovery").onInterface(AdapterInterface)
                .uponReplyInvoke([reply](const sdbus::Error* error) { reply(error); });
        },
        std::move(callback));
}

void DBusBtAdapter::SetDiscoveryFilter(const Filter& filter, Callback callback)
{
    CallAsync(
        Operation::SetDiscoveryFilter,
        [filter](sdbus::IProxy& adapter, const auto& reply) {
            adapter.callMethodAsync("SetDiscoveryFilter").onInterface(AdapterInterface).withArguments(filter)
                .uponReplyInvoke([reply](const sdbus::Error* error) { reply(error); });
        },
        std::move(callback));
}

bool DBusBtAdapter::IsPowered() const
{
    // Set by the selection, the removal and the reports on the queue; read without the lock.
    return powered;
}

std::shared_ptr<sdbus::IProxy> DBusBtAdapter::GetProxy()
{
    std::shared_ptr<DBusProxyHandle> handle = CopyHandle();
    if (!handle)
        return nullptr;
    // The aliasing pointer shares ownership with the handle, so the proxy stays alive while the
    // caller holds it, even after the adapter is removed.
    return std::shared_ptr<sdbus::IProxy>(handle, &handle->Proxy());
}

bool DBusBtAdapter::IsSelected(const std::string& path)
{
    std::lock_guard lock(mutex);
    // The empty check keeps an empty path from matching when nothing is selected.
    return !selectedPath.empty() && selectedPath == path;
}
} // namespace HushwaverCore
