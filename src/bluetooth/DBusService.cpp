#include "bluetooth/DBusService.h"

#include <algorithm>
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
} // namespace

DBusService::DBusService()
{
    rootProxy = CreateDBusProxyHandle("/");
    Watch(BluezConnection::InterfacesAddedKey, "InterfacesAdded", [this](sdbus::Message& signal) {
        sdbus::ObjectPath path;
        Interfaces interfaces;
        signal >> path >> interfaces;
        PostToQueue([this, path, interfaces] { OnInterfacesAdded(path, interfaces); });
    });
    Watch(BluezConnection::InterfacesRemovedKey, "InterfacesRemoved", [this](sdbus::Message& signal) {
        sdbus::ObjectPath path;
        std::vector<std::string> interfaces;
        signal >> path >> interfaces;
        PostToQueue([this, path, interfaces] { OnInterfacesRemoved(path, interfaces); });
    });
    Watch(BluezConnection::OwnerChangedKey, "NameOwnerChanged", [this](sdbus::Message& message) {
        std::string name, oldOwner, newOwner;
        message >> name >> oldOwner >> newOwner;
        if (name == "org.bluez")
            PostToQueue([this, oldOwner, newOwner] { OnNameOwnerChanged(oldOwner, newOwner); });
    });
    EnumerateObjects();
}

DBusService::~DBusService()
{
    // No report reaches the service once the loop has left the handlers
    // (Flush), and no work reaches it once its line has ended. The line ends
    // before the proxy goes: work already inside (BlueZ coming back, whose
    // objects are read again through the proxy) finishes with it.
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
    // Read on the loop thread; what a malformed report throws is logged in
    // the service's work, since writing a line may wait.
    uint64_t id = rootProxy->Connection().Watch(key, [this, what, read = std::move(read)](sdbus::Message& message) {
        try
        {
            read(message);
        }
        catch (const std::exception& e)
        {
            PostToQueue([what, path = message.getPath(), why = std::string(e.what())] {
                Logger::Log(LogLevel::Error, "Failed to handle BlueZ %s for %s: %s", what, path.c_str(), why.c_str());
            });
        }
    });
    watches.emplace_back(key, id);
}

void DBusService::PostToQueue(std::function<void()> work)
{
    Lifeline::Post(lifeline, *queue, std::move(work));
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

void DBusService::EnumerateObjects()
{
    ManagedObjects objects;
    try
    {
        rootProxy->Proxy().callMethod("GetManagedObjects").onInterface(ObjectManagerInterface).storeResultsTo(objects);
    }
    catch (const sdbus::Error& e)
    {
        Logger::Log(LogLevel::Error, "Failed to enumerate BlueZ objects: %s", e.what());
        return;
    }
    AddObjects(objects, true);
}

// After BlueZ came back, on the service's queue: the answer arrives there
// too, in order with the signals, so that it never undoes what a later signal
// did.
void DBusService::EnumerateObjectsAsync()
{
    const uint64_t generation = ownerGeneration;
    auto reply = OnQueue<const sdbus::Error*, const ManagedObjects&>(
        queue, "GetManagedObjects reply",
        [this, line = lifeline, generation](const sdbus::Error* error, const ManagedObjects& objects) {
            line->Enter([&] {
                if (generation != ownerGeneration)
                    return; // BlueZ went again meanwhile
                if (error != nullptr)
                {
                    Logger::Log(LogLevel::Error, "Failed to enumerate BlueZ objects: %s", error->what());
                    return;
                }
                AddObjects(objects, false);
            });
        });
    try
    {
        rootProxy->Proxy().callMethodAsync("GetManagedObjects").onInterface(ObjectManagerInterface)
            .uponReplyInvoke([reply](const sdbus::Error* error, ManagedObjects objects) { reply(error, objects); });
    }
    catch (const sdbus::Error& e)
    {
        Logger::Log(LogLevel::Error, "Failed to enumerate BlueZ objects: %s", e.what());
    }
}

void DBusService::AddObjects(const ManagedObjects& objects, bool announceHere)
{
    // Adapters first, in path order: the smallest path is selected before any
    // device object exists. Objects already known stay as they are.
    for (const auto& [path, interfaces] : objects)
        if (interfaces.count(AdapterInterface) != 0)
            adapter.OnAdapterAdded(path, announceHere);
    for (const auto& [path, interfaces] : objects)
    {
        try
        {
            TryCreateDevice(path, interfaces, announceHere);
        }
        catch (const std::exception& e)
        {
            // One broken object does not keep the others from being known.
            Logger::Log(LogLevel::Error, "Failed to enumerate BlueZ objects: %s", e.what());
        }
    }
}

void DBusService::OnNameOwnerChanged(const std::string& oldOwner, const std::string& newOwner)
{
    ++ownerGeneration;
    if (!oldOwner.empty())
    {
        Logger::Log(LogLevel::Info, "BlueZ left the system bus");
        RemoveAllObjects();
    }
    if (!newOwner.empty())
    {
        Logger::Log(LogLevel::Info, "BlueZ is on the system bus");
        EnumerateObjectsAsync();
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
            Logger::Log(LogLevel::Error, "Failed to handle BlueZ InterfacesRemoved for %s: %s", path.c_str(),
                        e.what());
        }
    }
    adapter.OnAllAdaptersRemoved();
}

std::shared_ptr<DBusDeviceInfo> DBusService::TryCreateDevice(const sdbus::ObjectPath& path,
                                                             const Interfaces& interfaces, bool announceHere)
{
    if (!IsDevicePath(path) || interfaces.count(DeviceInterface) == 0)
        return nullptr;
    // A path announced again (the enumeration after BlueZ came back crossing
    // its signals, or a second report) keeps its object, which takes the new
    // values: a second object would hold a connection and a thread of its own
    // while everyone else keeps the first.
    std::shared_ptr<DBusDeviceInfo> created;
    std::shared_ptr<DBusDeviceInfo> device = FindDevice(path);
    if (!device)
    {
        created = std::make_shared<DBusDeviceInfo>(path, interfaces);
        std::lock_guard lock(mutex);
        device = devices.emplace(path, created).first->second;
    }
    if (device != created)
    {
        device->OnAnnouncedAgain(interfaces);
        return device;
    }
    if (device->IsPaired())
    {
        std::lock_guard lock(mutex);
        pairedDevices.insert(device);
    }
    if (announceHere)
        Announce(device);
    else
        PostToDevice(device, [this, device] { Announce(device); });
    return device;
}

// On the object's queue (or at construction): its listeners learn of it in
// order with its reports.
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
        Logger::Log(LogLevel::Error, "Failed to handle BlueZ InterfacesAdded for %s: %s", path.c_str(), e.what());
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
        Logger::Log(LogLevel::Error, "Failed to handle BlueZ InterfacesRemoved for %s: %s", path.c_str(), e.what());
    }
}

bool DBusService::RemoveDevice(const std::string& path)
{
    std::shared_ptr<DBusDeviceInfo> device;
    {
        std::lock_guard lock(mutex);
        auto it = devices.find(path);
        if (it == devices.end())
            return false;
        device = it->second;
    }
    device->ReleaseProxy();
    {
        std::lock_guard lock(mutex);
        pairedDevices.erase(device);
        auto it = devices.find(path);
        if (it != devices.end() && it->second == device)
            devices.erase(it);
    }
    PostToDevice(device, [this, device] { DeviceRemoved.Fire(device); });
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
