#include "bluetooth/DBusService.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>

#include "bluetooth/BluezConnection.h"
#include "bluetooth/DBusProxyHandle.h"
#include "core/Logger.h"

namespace HushwaverCore
{
namespace
{
constexpr const char* ObjectManagerInterface = "org.freedesktop.DBus.ObjectManager";
constexpr const char* AdapterInterface = "org.bluez.Adapter1";
constexpr const char* DeviceInterface = "org.bluez.Device1";
// How long a headset's new object waits for the removal of its old one.
constexpr auto PreviousObjectWait = std::chrono::seconds(10);
} // namespace

DBusService::DBusService()
{
    rootProxy = CreateDBusProxyHandle("/");
    Watch(BluezConnection::InterfacesAddedKey, "InterfacesAdded", [this](sdbus::Message& signal) {
        sdbus::ObjectPath path;
        Interfaces interfaces;
        signal >> path >> interfaces;
        OnInterfacesAdded(path, interfaces);
    });
    Watch(BluezConnection::InterfacesRemovedKey, "InterfacesRemoved", [this](sdbus::Message& signal) {
        sdbus::ObjectPath path;
        std::vector<std::string> interfaces;
        signal >> path >> interfaces;
        OnInterfacesRemoved(path, interfaces);
    });
    Watch(BluezConnection::OwnerChangedKey, "NameOwnerChanged", [this](sdbus::Message& message) {
        std::string name, oldOwner, newOwner;
        message >> name >> oldOwner >> newOwner;
        if (name == "org.bluez")
            OnNameOwnerChanged(oldOwner, newOwner);
    });

    // The first read is answered on the loop thread like every later one, in
    // order with the signals; this thread waits for it, selects the adapter
    // and waits for the objects' announcements.
    struct Read
    {
        std::optional<sdbus::Error> error;
        std::vector<std::string> adapters;
        std::vector<std::shared_ptr<DBusDeviceInfo>> devices;
    };
    auto answer = std::make_shared<std::promise<Read>>();
    std::future<Read> answered = answer->get_future();
    try
    {
        rootProxy->Proxy().callMethodAsync("GetManagedObjects").onInterface(ObjectManagerInterface)
            .uponReplyInvoke([this, answer, line = lifeline](const sdbus::Error* error, ManagedObjects objects) {
                line->Enter([&] {
                    Read read;
                    if (error != nullptr)
                        read.error = sdbus::Error(error->getName(), error->getMessage());
                    else
                        AddObjects(objects, &read.adapters);
                    for (const auto& [path, interfaces] : objects)
                        if (auto device = FindDevice(path))
                            read.devices.push_back(device);
                    answer->set_value(std::move(read));
                });
            });
    }
    catch (const sdbus::Error& e)
    {
        answer->set_value(Read{e, {}, {}});
    }
    // The call's own time-out answers it; the bound is for a loop that has
    // ended with the connection.
    if (answered.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    {
        Logger::Log(LogLevel::Error, "Failed to enumerate BlueZ objects: no answer");
        return;
    }
    Read read = answered.get();
    if (read.error)
        Logger::Log(LogLevel::Error, "Failed to enumerate BlueZ objects: %s", read.error->what());
    for (const auto& path : read.adapters)
        adapter.OnAdapterAdded(path, true);
    for (const auto& device : read.devices)
        device->Queue()->Drain();
    queue->Drain(); // the lines of the objects that could not be read
}

DBusService::~DBusService()
{
    // No report reaches the service once the loop has left the handlers
    // (Flush), and no work reaches it once its line has ended. The line ends
    // before the proxy goes: a read's answer being handled finishes with it.
    for (const auto& [key, id] : watches)
        rootProxy->Connection().Unwatch(key, id);
    rootProxy->Connection().Flush();
    lifeline->End();
    rootProxy.reset();
    // Objects that outlive the service must no longer call into it.
    std::vector<std::pair<std::weak_ptr<DBusDeviceInfo>, unsigned long>> listeners;
    {
        std::lock_guard lock(mutex);
        listeners.swap(pairedListeners);
    }
    for (auto& [weak, id] : listeners)
        if (auto device = weak.lock())
            device->PairedChanged.Unsubscribe(id);
}

void DBusService::Watch(const char* key, const char* what, std::function<void(sdbus::Message&)> read)
{
    // Handled on the loop thread; what a malformed report throws is logged in
    // the service's work, since writing a line may wait.
    uint64_t id = rootProxy->Connection().Watch(key, [this, what, read = std::move(read)](sdbus::Message& message) {
        try
        {
            read(message);
        }
        catch (const std::exception& e)
        {
            LogLater(LogLevel::Error,
                     std::string("Failed to handle BlueZ ") + what + " for " + message.getPath() + ": " + e.what());
        }
    });
    watches.emplace_back(key, id);
}

void DBusService::LogLater(LogLevel level, std::string line)
{
    Lifeline::Post(lifeline, *queue, [level, line = std::move(line)] { Logger::Log(level, "%s", line.c_str()); });
}

void DBusService::PostToDevice(const std::shared_ptr<DBusDeviceInfo>& device, std::function<void()> work)
{
    Lifeline::Post(lifeline, *device->Queue(), std::move(work));
}

bool DBusService::IsDevicePath(const std::string& path)
{
    static const std::regex pattern("^/org/bluez/hci[0-9]+/dev(_[0-9A-F]{2}){6}$", std::regex::ECMAScript);
    return std::regex_match(path, pattern);
}

std::map<std::string, std::shared_ptr<DBusDeviceInfo>> DBusService::GetDevices()
{
    std::lock_guard lock(mutex);
    return devices;
}

std::shared_ptr<DBusDeviceInfo> DBusService::FindDevice(const std::string& path)
{
    std::lock_guard lock(mutex);
    auto it = devices.find(path);
    return it == devices.end() ? nullptr : it->second;
}

std::set<std::shared_ptr<DBusDeviceInfo>> DBusService::GetPairedDevices()
{
    std::lock_guard lock(mutex);
    return pairedDevices;
}

// After BlueZ came back. The answer is handled on the loop thread, in order
// with the signals, so that it never undoes what a later signal did.
void DBusService::ReadObjects()
{
    const uint64_t generation = ownerGeneration;
    try
    {
        rootProxy->Proxy().callMethodAsync("GetManagedObjects").onInterface(ObjectManagerInterface)
            .uponReplyInvoke([this, line = lifeline, generation](const sdbus::Error* error, ManagedObjects objects) {
                line->Enter([&] {
                    if (generation != ownerGeneration)
                        return; // BlueZ went again meanwhile
                    if (error != nullptr)
                        LogLater(LogLevel::Error, std::string("Failed to enumerate BlueZ objects: ") + error->what());
                    else
                        AddObjects(objects, nullptr);
                });
            });
    }
    catch (const sdbus::Error& e)
    {
        LogLater(LogLevel::Error, std::string("Failed to enumerate BlueZ objects: ") + e.what());
    }
}

void DBusService::AddObjects(const ManagedObjects& objects, std::vector<std::string>* adaptersHere)
{
    // Adapters first, in path order: the smallest path is selected first.
    // Objects already known stay as they are.
    for (const auto& [path, interfaces] : objects)
    {
        if (interfaces.count(AdapterInterface) == 0)
            continue;
        if (adaptersHere != nullptr)
            adaptersHere->push_back(path);
        else
            adapter.OnAdapterAdded(path);
    }
    for (const auto& [path, interfaces] : objects)
    {
        try
        {
            TryCreateDevice(path, interfaces);
        }
        catch (const std::exception& e)
        {
            // One broken object does not keep the others from being known.
            LogLater(LogLevel::Error, std::string("Failed to enumerate BlueZ objects: ") + e.what());
        }
    }
}

void DBusService::OnNameOwnerChanged(const std::string& oldOwner, const std::string& newOwner)
{
    ++ownerGeneration;
    if (!oldOwner.empty())
    {
        LogLater(LogLevel::Info, "BlueZ left the system bus");
        RemoveAllObjects();
    }
    if (!newOwner.empty())
    {
        LogLater(LogLevel::Info, "BlueZ is on the system bus");
        ReadObjects();
    }
}

// As if BlueZ had reported every object removed: devices first, then the
// adapters.
void DBusService::RemoveAllObjects()
{
    for (const auto& [path, device] : GetDevices())
    {
        try
        {
            RemoveDevice(path);
        }
        catch (const std::exception& e)
        {
            LogLater(LogLevel::Error,
                     "Failed to handle BlueZ InterfacesRemoved for " + path + ": " + std::string(e.what()));
        }
    }
    adapter.OnAllAdaptersRemoved();
}

std::shared_ptr<DBusDeviceInfo> DBusService::TryCreateDevice(const sdbus::ObjectPath& path,
                                                             const Interfaces& interfaces)
{
    if (!IsDevicePath(path) || interfaces.count(DeviceInterface) == 0)
        return nullptr;
    // A path announced again (a read crossing its signals, or a second
    // report) keeps its object, which takes the new values on its queue: a
    // second object would hold a proxy of its own while everyone else keeps
    // the first.
    if (auto known = FindDevice(path))
    {
        known->OnAnnouncedAgain(interfaces);
        return nullptr;
    }
    auto device = std::make_shared<DBusDeviceInfo>(path, interfaces);
    {
        std::lock_guard lock(mutex);
        devices.emplace(path, device);
        if (device->IsPaired())
            pairedDevices.insert(device);
    }
    // Two objects of one headset (re-paired, or BlueZ back after a restart):
    // the new one is announced only once the removal of the old one has
    // fired, on the old object's queue. The new object's queue waits for it,
    // ahead of anything about the new object, so every listener hears of the
    // old object's end before it hears of the new one. This is the one place
    // where the work of two objects is ordered. The wait holds a pool
    // thread, and the pool has a cap: an old object whose work does not end
    // (a sound server that never answers) lets the new one go after a while,
    // with a line, rather than keep threads from the removals they wait for.
    device->Queue()->Post([this, line = lifeline, device, previous = TakeDepartures(device->GetAddress())] {
        const auto deadline = std::chrono::steady_clock::now() + PreviousObjectWait;
        for (const auto& gone : previous)
            if (gone.wait_until(deadline) != std::future_status::ready)
                Logger::Log(LogLevel::Warning, "Device object %s announced before its previous object's removal",
                            device->GetPath().c_str());
        line->Enter([&] { Announce(device); });
    });
    return device;
}

std::vector<std::shared_future<void>> DBusService::TakeDepartures(const std::string& address)
{
    std::vector<std::shared_future<void>> taken;
    auto it = departures.find(address);
    if (it != departures.end())
    {
        taken = std::move(it->second);
        departures.erase(it);
    }
    return taken;
}

// On the object's queue: its listeners learn of it in order with its reports.
void DBusService::Announce(const std::shared_ptr<DBusDeviceInfo>& device)
{
    DeviceInfoAdded.Fire(device);
    bool paired = false;
    {
        std::lock_guard lock(mutex);
        paired = pairedDevices.count(device) != 0;
    }
    if (paired)
    {
        PairedDeviceAdded.Fire(device);
        return;
    }

    std::string ownPath = device->GetPath();
    unsigned long id = device->PairedChanged.Subscribe(
        [this, ownPath](unsigned long, bool paired) { OnPairedChanged(ownPath, paired); });
    {
        std::lock_guard lock(mutex);
        pairedListeners.erase(std::remove_if(pairedListeners.begin(), pairedListeners.end(),
                                             [](const auto& entry) { return entry.first.expired(); }),
                              pairedListeners.end());
        pairedListeners.emplace_back(device, id);
    }
    // A "Paired" report that arrived before the listener was in place.
    if (device->IsPaired())
        OnPairedChanged(ownPath, true);
}

void DBusService::OnPairedChanged(const std::string& path, bool paired)
{
    if (!paired)
        return;
    std::shared_ptr<DBusDeviceInfo> device;
    {
        std::lock_guard lock(mutex);
        auto it = devices.find(path);
        if (it == devices.end() || pairedDevices.count(it->second) != 0)
            return;
        device = it->second;
        pairedDevices.insert(device);
    }
    PairedDeviceAdded.Fire(device);
}

void DBusService::OnInterfacesAdded(const sdbus::ObjectPath& path, const Interfaces& interfaces)
{
    try
    {
        if (interfaces.count(AdapterInterface) != 0)
            adapter.OnAdapterAdded(path);
        TryCreateDevice(path, interfaces);
        OnBatteryInterfaceAdded(path, interfaces);
    }
    catch (const std::exception& e)
    {
        LogLater(LogLevel::Error, "Failed to handle BlueZ InterfacesAdded for " + path + ": " + e.what());
    }
}

void DBusService::OnBatteryInterfaceAdded(const sdbus::ObjectPath& path, const Interfaces& interfaces)
{
    if (!IsDevicePath(path))
        return;
    if (auto device = FindDevice(path))
        device->OnBatteryAdded(interfaces);
}

void DBusService::OnInterfacesRemoved(const sdbus::ObjectPath& path, const std::vector<std::string>& interfaces)
{
    try
    {
        auto has = [&](const char* name) { return std::find(interfaces.begin(), interfaces.end(), name) != interfaces.end(); };
        if (has(DeviceInterface))
            RemoveDevice(path);
        if (has(AdapterInterface))
            adapter.OnAdapterRemoved(path);
    }
    catch (const std::exception& e)
    {
        LogLater(LogLevel::Error, "Failed to handle BlueZ InterfacesRemoved for " + path + ": " + e.what());
    }
}

bool DBusService::RemoveDevice(const std::string& path)
{
    std::shared_ptr<DBusDeviceInfo> device = FindDevice(path);
    if (!device)
        return false;
    device->ReleaseProxy();
    {
        std::lock_guard lock(mutex);
        pairedDevices.erase(device);
        auto it = devices.find(path);
        if (it != devices.end() && it->second == device)
            devices.erase(it);
    }
    // The headset's next object waits for this (TryCreateDevice). Dropped
    // unrun, the work breaks its promise, which lets the next one go too.
    for (auto it = departures.begin(); it != departures.end();)
    {
        std::erase_if(it->second, [](const std::shared_future<void>& gone) {
            return gone.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        });
        it = it->second.empty() ? departures.erase(it) : std::next(it);
    }
    auto gone = std::make_shared<std::promise<void>>();
    departures[device->GetAddress()].push_back(gone->get_future().share());
    PostToDevice(device, [this, device, gone] {
        DeviceRemoved.Fire(device);
        gone->set_value();
    });
    return true;
}

void DBusService::EnableDefaultBluetoothAdapter()
{
    adapter.SetPowered(true);
}

void DBusService::EnableDefaultBluetoothAdapter(Callback callback)
{
    adapter.SetPowered(true, std::move(callback));
}

void DBusService::DisableDefaultBluetoothAdapter()
{
    adapter.SetPowered(false);
}

void DBusService::DisableDefaultBluetoothAdapter(Callback callback)
{
    adapter.SetPowered(false, std::move(callback));
}

void DBusService::StartDiscovery()
{
    adapter.StartDiscovery();
}

void DBusService::StartDiscovery(Callback callback)
{
    adapter.StartDiscovery(std::move(callback));
}

void DBusService::StopDiscovery()
{
    adapter.StopDiscovery();
}

void DBusService::StopDiscovery(Callback callback)
{
    adapter.StopDiscovery(std::move(callback));
}

void DBusService::SetDiscoveryFilter(const Filter& filter)
{
    adapter.SetDiscoveryFilter(filter);
}

void DBusService::SetDiscoveryFilter(const Filter& filter, Callback callback)
{
    adapter.SetDiscoveryFilter(filter, std::move(callback));
}
} // namespace HushwaverCore
