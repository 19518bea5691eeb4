#include "bluetooth/DBusService.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string_view>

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
    // order with the signals, and applied there whenever it comes: the
    // adapters go to the adapter's queue, and every object made from the
    // read follows that queue, so the adapter is selected and its power read
    // before anything of a device object happens. This thread waits for the
    // answer, the selection and the objects' announcements.
    auto answer = std::make_shared<std::promise<std::vector<std::shared_ptr<DBusDeviceInfo>>>>();
    auto answered = answer->get_future();
    try
    {
        rootProxy->Proxy().callMethodAsync("GetManagedObjects").onInterface(ObjectManagerInterface)
            .uponReplyInvoke([this, answer, line = lifeline](const sdbus::Error* error, ManagedObjects objects) {
                line->Enter([&] {
                    std::vector<std::shared_ptr<DBusDeviceInfo>> read;
                    if (error != nullptr)
                        LogLater(LogLevel::Error, std::string("Failed to enumerate BlueZ objects: ") + error->what());
                    else
                        AddObjects(objects, true);
                    for (const auto& [path, interfaces] : objects)
                        if (auto device = FindDevice(path))
                            read.push_back(device);
                    answer->set_value(std::move(read));
                });
            });
    }
    catch (const sdbus::Error& e)
    {
        Logger::Log(LogLevel::Error, "Failed to enumerate BlueZ objects: %s", e.what());
        return;
    }
    // The call's own time-out answers it; the bound is for a loop that has
    // ended with the connection.
    if (answered.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
    {
        Logger::Log(LogLevel::Error, "Failed to enumerate BlueZ objects: no answer");
        return;
    }
    adapter.Queue()->Drain();
    for (const auto& device : answered.get())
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

std::string DBusService::HeadsetOfPath(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool DBusService::IsDevicePath(const std::string& path)
{
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const auto upperHex = [&digit](char c) { return digit(c) || (c >= 'A' && c <= 'F'); };
    constexpr std::string_view adapters = "/org/bluez/hci";
    constexpr std::string_view device = "/dev";
    std::string_view rest = path;
    if (!rest.starts_with(adapters))
        return false;
    rest.remove_prefix(adapters.size());
    const size_t number = std::find_if_not(rest.begin(), rest.end(), digit) - rest.begin();
    if (number == 0)
        return false;
    rest.remove_prefix(number);
    if (!rest.starts_with(device) || rest.size() != device.size() + 6 * 3)
        return false;
    rest.remove_prefix(device.size());
    for (size_t at = 0; at < rest.size(); at += 3)
    {
        if (rest[at] != '_' || !upperHex(rest[at + 1]) || !upperHex(rest[at + 2]))
            return false;
    }
    return true;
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
                        AddObjects(objects, false);
                });
            });
    }
    catch (const sdbus::Error& e)
    {
        LogLater(LogLevel::Error, std::string("Failed to enumerate BlueZ objects: ") + e.what());
    }
}

void DBusService::AddObjects(const ManagedObjects& objects, bool startUp)
{
    // Adapters first, in path order: the smallest path is selected first, on
    // the adapter's queue. At start-up the device objects of the read, and
    // the lines of those that cannot be read, come after that selection.
    // Objects already known stay as they are.
    bool adapters = false;
    for (const auto& [path, interfaces] : objects)
    {
        if (interfaces.count(AdapterInterface) == 0)
            continue;
        adapter.OnAdapterAdded(path);
        adapters = true;
    }
    std::vector<std::shared_ptr<SerialQueue>> afterAdapters;
    if (startUp && adapters)
    {
        afterAdapters.push_back(adapter.Queue());
        queue->Follow(*adapter.Queue());
    }
    for (const auto& [path, interfaces] : objects)
    {
        try
        {
            TryCreateDevice(path, interfaces, afterAdapters);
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
// adapters. Every device object is let go of before any removal is posted,
// so that the work of one removal that looks for another object of its
// headset (to hand its device over) finds none of those going with it.
void DBusService::RemoveAllObjects()
{
    const auto all = GetDevices();
    for (const auto& [path, device] : all)
        device->ReleaseProxy();
    for (const auto& [path, device] : all)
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
                                                             const Interfaces& interfaces,
                                                             std::vector<std::shared_ptr<SerialQueue>> after)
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
    // Two objects of one headset (re-paired, or BlueZ back after a restart):
    // the new object's work, from its first line on, begins only once the
    // removal of the old one has run on the old object's queue, with
    // everything its listeners do there (the old device's end). This is the
    // one place where the work of two objects is ordered: the new queue
    // stays closed until the old one opens it, and no thread waits for it.
    // An old object whose work does not end (a sound server that never
    // answers) holds its headset's new object with it, and nothing else.
    // The headset is known by the end of the path, which BlueZ makes of its
    // address under every adapter. Every new object of the headset, under
    // any adapter (BlueZ back after a restart announces one per adapter that
    // knows it), follows the departures; they are kept while their queues
    // live, since following a queue whose work has all run costs nothing.
    const std::string headset = HeadsetOfPath(path);
    if (const auto departed = departures.find(headset); departed != departures.end())
        for (const auto& weak : departed->second)
            if (auto earlier = weak.lock())
                after.push_back(std::move(earlier));
    auto device = std::make_shared<DBusDeviceInfo>(path, interfaces, after);
    {
        std::lock_guard lock(mutex);
        devices.emplace(path, device);
        if (device->IsPaired())
            pairedDevices.insert(device);
    }
    PostToDevice(device, [this, device] { Announce(device); });
    return device;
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

    const std::weak_ptr<DBusDeviceInfo> self = device;
    unsigned long id = device->PairedChanged.Subscribe([this, self](unsigned long, bool paired) {
        if (auto reporter = self.lock())
            OnPairedChanged(reporter, paired);
    });
    {
        std::lock_guard lock(mutex);
        pairedListeners.erase(std::remove_if(pairedListeners.begin(), pairedListeners.end(),
                                             [](const auto& entry) { return entry.first.expired(); }),
                              pairedListeners.end());
        pairedListeners.emplace_back(device, id);
    }
    // A "Paired" report that arrived before the listener was in place.
    if (device->IsPaired())
        OnPairedChanged(device, true);
}

void DBusService::OnPairedChanged(const std::shared_ptr<DBusDeviceInfo>& device, bool paired)
{
    if (!paired)
        return;
    {
        std::lock_guard lock(mutex);
        // The object that reported it, while BlueZ has it: a report that came
        // before its removal, followed afterwards, finds another object at
        // its path, or none.
        auto it = devices.find(device->GetPath());
        if (it == devices.end() || it->second != device || pairedDevices.count(device) != 0)
            return;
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
    // The headset's next object follows this object's queue, where the
    // removal runs (TryCreateDevice). A queue whose work has all run and
    // that nobody holds any more has nothing left to follow.
    for (auto it = departures.begin(); it != departures.end();)
    {
        std::erase_if(it->second, [](const std::weak_ptr<SerialQueue>& queue) { return queue.expired(); });
        it = it->second.empty() ? departures.erase(it) : std::next(it);
    }
    const std::string headset = HeadsetOfPath(path);
    departures[headset].push_back(device->Queue());
    PostToDevice(device, [this, device] { DeviceRemoved.Fire(device); });
    // Right behind it, outside the service's work: what the removal's
    // listeners end there may wait (a sound server), and whoever stops the
    // service bounds that wait itself.
    device->Queue()->Post([device] { device->RunAfterRemoval(); });
    // The headset's objects under other adapters, made before this removal,
    // wait for it as its next object does: whatever they bring from now on
    // (paired there, connected there) comes after it.
    std::vector<std::shared_ptr<DBusDeviceInfo>> others;
    {
        std::lock_guard lock(mutex);
        for (const auto& [otherPath, other] : devices)
            if (HeadsetOfPath(otherPath) == headset)
                others.push_back(other);
    }
    for (const auto& other : others)
    {
        try
        {
            other->Queue()->Follow(*device->Queue());
        }
        catch (const std::logic_error&)
        {
            // This object's work already waits for the other's (its device
            // was to be made behind the other's): it had none, so there is
            // nothing of it to wait for.
        }
    }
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
