#include "registry/DevicesInfoFetcher.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "audio/MediaController.h"
#include "audio/PulseAudioClient.h"
#include "bluetooth/DBusBasedBleAdvertisingService.h"
#include "bluetooth/DBusDeviceInfo.h"
#include "core/Disposer.h"
#include "core/Logger.h"
#include "core/SerialQueue.h"
#include "core/SettingsService.h"
#include "devices/Device.h"
#include "devices/DeviceKindDescriptor.h"

namespace HushwaverCore
{
DevicesInfoFetcher::DevicesInfoFetcher(const std::shared_ptr<SettingsService>& settings)
    : settingsService(settings)
{
    pulseAudioClient = std::make_shared<PulseAudioClient>();
    mediaController = std::make_shared<MediaController>();
    bleAdvertisingService = std::make_shared<DBusBasedBleAdvertisingService>(dbusService);

    settingUpdatedListenerId = settingsService->SettingUpdated.Subscribe(
        [this](unsigned long, const UpdatedSettingNotification& notification) { OnSettingUpdated(notification); });

    // BlueZ's announcements are followed before the objects read at start-up
    // are made into devices: a headset paired meanwhile is announced to the
    // registry, and each object's device is made on its queue, once.
    pairedAddedListenerId = dbusService.PairedDeviceAdded.Subscribe(
        [this](unsigned long, std::shared_ptr<DBusDeviceInfo> info) { OnDeviceAdded(info); });
    removedListenerId = dbusService.DeviceRemoved.Subscribe(
        [this](unsigned long, std::shared_ptr<DBusDeviceInfo> info) { OnDeviceRemoved(info); });
    poweredListenerId = dbusService.GetAdapter().PoweredChanged.Subscribe(
        [this](unsigned long, bool powered) { OnAdapterPoweredChanged(powered); });

    CreateKnownDevices();
    UpdateBleServiceState();

    for (const auto& [path, info] : dbusService.GetDevices())
        Logger::Log(LogLevel::Info, "Device with address (known): %s", info->GetAddress().c_str());
}

DevicesInfoFetcher::~DevicesInfoFetcher()
{
    // No device is made, inserted or replaced from here on: the flag is set
    // under the lock under which the map takes a device or hands one out.
    // The service lets go of every BlueZ object then: a device being made
    // for one (its first connect, inside its creation on the object's queue)
    // gives up whatever waits on the earbuds, as it would were the object
    // removed, so the announcements' work waited for below ends at once. An
    // announcement whose work began before the flag was set is of an object
    // in that list. No device ends in that work: a replaced one ends in a
    // job of its own, which is waited for with the bound, as a removed one's.
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    for (const auto& [path, info] : dbusService.GetDevices())
        info->ReleaseProxy();

    // No BlueZ or settings listener may reach the registry once teardown
    // starts, nor an announcement's work handed on behind a replaced device.
    dbusService.PairedDeviceAdded.Unsubscribe(pairedAddedListenerId);
    dbusService.DeviceRemoved.Unsubscribe(removedListenerId);
    dbusService.GetAdapter().PoweredChanged.Unsubscribe(poweredListenerId);
    settingsService->SettingUpdated.Unsubscribe(settingUpdatedListenerId);
    lifeline->End();

    try
    {
        std::lock_guard lock(bleMutex);
        if (bleServiceStarted)
            bleAdvertisingService->StopScan();
        bleServiceStarted = false;
    }
    catch (const std::exception& error)
    {
        Logger::Log(LogLevel::Error, "Failed to stop the BLE service: %s", error.what());
    }

    std::map<std::string, Entry> remaining;
    std::vector<Departing> removed;
    {
        std::lock_guard lock(mutex);
        remaining.swap(devices);
        activeDevice.reset();
        removed.swap(departing);
    }
    // Every device's life ends with the registry: all are halted at once (a
    // connection being made gives up), then each ends in its object's work,
    // and they are waited for together, for Device::EndBound at most, since
    // a sound server that never answers may hold one. So are the removed and
    // replaced devices whose end, in a job of its own, has not finished.
    std::vector<std::shared_ptr<Device>> ending;
    for (auto& [address, entry] : remaining)
    {
        entry.device->ConnectedChanged.Unsubscribe(entry.connectedListenerId);
        entry.device->Halt();
        ending.push_back(entry.device);
    }
    remaining.clear();
    for (const auto& device : ending)
        device->GetDeviceInfo()->Queue()->Post([device] { device->End(); });
    std::vector<std::shared_ptr<SerialQueue>> queues;
    for (const auto& [weak, queue] : removed)
    {
        if (auto device = weak.lock())
        {
            device->Halt();
            ending.push_back(std::move(device));
        }
        if (auto endQueue = queue.lock())
            queues.push_back(std::move(endQueue));
    }
    removed.clear();
    const auto deadline = std::chrono::steady_clock::now() + Device::EndBound;
    bool ended = true;
    for (const auto& device : ending)
    {
        ended = device->AwaitEnd(deadline) && ended;
        queues.push_back(device->GetDeviceInfo()->Queue());
    }
    ending.clear();

    // Work still running for a headset (its end) holds its device, which
    // then goes to the disposer: both are waited for here, so that no device
    // outlives the services it uses; not past a device that did not end.
    if (!ended)
        return;
    for (const auto& [path, info] : dbusService.GetDevices())
        info->Queue()->Drain();
    for (const auto& queue : queues)
        queue->Drain();
    Disposer::Flush();
}

std::map<std::string, std::shared_ptr<Device>> DevicesInfoFetcher::GetDevices()
{
    std::map<std::string, std::shared_ptr<Device>> copy;
    std::lock_guard lock(mutex);
    for (const auto& [address, entry] : devices)
        copy.emplace(address, entry.device);
    return copy;
}

std::shared_ptr<Device> DevicesInfoFetcher::GetDevice(const std::string& address)
{
    return FindByAddress(address);
}

std::shared_ptr<Device> DevicesInfoFetcher::FindByAddress(const std::string& address)
{
    for (const auto& [key, device] : GetDevices())
    {
        const auto info = device->GetDeviceInfo();
        if (info && info->GetAddress() == address)
            return device;
    }
    return nullptr;
}

std::shared_ptr<Device> DevicesInfoFetcher::GetActiveDevice()
{
    std::lock_guard lock(mutex);
    return activeDevice;
}

bool DevicesInfoFetcher::IsDefaultAdapterEnabled()
{
    return dbusService.GetAdapter().IsPowered();
}

void DevicesInfoFetcher::SetCapabilities(const nlohmann::json& request)
{
    Logger::Log(LogLevel::Info, "DevicesInfoFetcher::SetCapabilities");
    if (!request.is_object() || !request.contains("arguments") || !request["arguments"].is_object() ||
        !request["arguments"].contains("address") || !request["arguments"].contains("capabilities"))
    {
        Logger::Log(LogLevel::Info, "Error: missing required fields in SetCapabilities");
        return;
    }
    const auto& arguments = request["arguments"];
    const auto& address = arguments["address"].get_ref<const std::string&>();
    if (auto device = FindByAddress(address))
        device->SetCapabilities(arguments["capabilities"]);
}

void DevicesInfoFetcher::EnableDefaultBluetoothAdapter()
{
    dbusService.EnableDefaultBluetoothAdapter();
}

void DevicesInfoFetcher::EnableDefaultBluetoothAdapter(std::function<void(const sdbus::Error*)> callback)
{
    dbusService.EnableDefaultBluetoothAdapter(std::move(callback));
}

void DevicesInfoFetcher::DisableDefaultBluetoothAdapter()
{
    dbusService.DisableDefaultBluetoothAdapter();
}

void DevicesInfoFetcher::DisableDefaultBluetoothAdapter(std::function<void(const sdbus::Error*)> callback)
{
    dbusService.DisableDefaultBluetoothAdapter(std::move(callback));
}

void DevicesInfoFetcher::ConnectDevice(const std::string& address)
{
    if (auto device = FindByAddress(address))
        device->Connect();
}

void DevicesInfoFetcher::DisconnectDevice(const std::string& address)
{
    if (auto device = FindByAddress(address))
        device->Disconnect();
}

std::shared_ptr<Device> DevicesInfoFetcher::TryCreateDevice(const std::shared_ptr<DBusDeviceInfo>& info)
{
    const std::string name = info->GetName();
    const std::vector<std::string> uuids = info->GetUuids();
    Logger::Log(LogLevel::Debug, "%s (%s)", name.c_str(), info->GetAddress().c_str());
    Logger::Log(LogLevel::Debug, "    Vendor: %d", static_cast<int>(info->GetVendorId()));
    Logger::Log(LogLevel::Debug, "    Product: %d", static_cast<int>(info->GetProductId()));
    Logger::Log(LogLevel::Debug, "    Services:");
    for (const auto& uuid : uuids)
        Logger::Log(LogLevel::Debug, "        %s", uuid.c_str());

    const DeviceKind kind = DeviceKind::Identify(info->GetVendorId(), info->GetProductId(), uuids, name);
    return CreateDeviceOfKind(kind, info);
}

std::shared_ptr<Device> DevicesInfoFetcher::CreateDeviceOfKind(const DeviceKind& kind,
                                                               const std::shared_ptr<DBusDeviceInfo>& info)
{
    if (!kind.descriptor)
        return nullptr;
    if (!kind.descriptor->create)
    {
        // The first kind that recognises the headset decides. This build
        // cannot make devices of that kind yet, so the headset gets no device
        // rather than a device of another kind.
        Logger::Log(LogLevel::Debug, "    No device: %s headsets are not supported by this build",
                    kind.descriptor->name);
        return nullptr;
    }
    return kind.descriptor->create(
        info, DeviceServices{pulseAudioClient, settingsService, mediaController, bleAdvertisingService});
}

bool DevicesInfoFetcher::IsMadeFor(const std::shared_ptr<DBusDeviceInfo>& info)
{
    // Made already (at start-up, or by an earlier announcement), or another
    // adapter's object of the same headset holds the address.
    std::lock_guard lock(mutex);
    const auto it = devices.find(info->GetAddress());
    if (it == devices.end())
        return false;
    const auto holder = it->second.device->GetDeviceInfo();
    return holder == info || (holder && !holder->IsReleased());
}

std::shared_ptr<Device> DevicesInfoFetcher::MakeDevice(const std::shared_ptr<DBusDeviceInfo>& info)
{
    if (stopping || IsMadeFor(info))
        return nullptr;
    if (EndReplaced(info))
    {
        // The headset has one link at a time: the device is made once the
        // replaced one has ended, in the job behind its end.
        Lifeline::Post(lifeline, *info->Queue(), [this, info] { AddDevice(info); });
        return nullptr;
    }
    auto device = TryCreateDevice(info);
    Entry replaced;
    if (!device || !Insert(info, device, replaced))
        return nullptr;
    if (!replaced.device)
        return device;
    // The holder's object went while this device was being made (EndReplaced
    // hands out the others before): its object's removal no longer finds it,
    // so its life ends here, before this device is heard of.
    EndReplacedDevice(std::move(replaced), info);
    Lifeline::Post(lifeline, *info->Queue(), [this, device] { Announce(device); });
    return nullptr;
}

void DevicesInfoFetcher::AddDevice(const std::shared_ptr<DBusDeviceInfo>& info)
{
    try
    {
        if (auto device = MakeDevice(info))
            Announce(device);
    }
    catch (const std::exception& error)
    {
        Logger::Log(LogLevel::Error, "Failed to add device: %s", error.what());
    }
}

void DevicesInfoFetcher::Announce(const std::shared_ptr<Device>& device)
{
    DeviceAdded.Fire(device);
    UpdateBleServiceState();
}

bool DevicesInfoFetcher::Insert(const std::shared_ptr<DBusDeviceInfo>& info, const std::shared_ptr<Device>& device,
                                Entry& replaced)
{
    // The registry's own connection listener comes first on the device, so an
    // active-device change is announced before the connection change itself.
    const unsigned long id =
        device->ConnectedChanged.Subscribe([this](unsigned long, bool) { UpdateActiveDevice(); });
    bool inserted = false;
    bool refused = false;
    {
        std::lock_guard lock(mutex);
        if (stopping)
        {
            // Made while the stop began: it ends with the others.
            Depart(device, info->Queue());
            refused = true;
        }
        else
        {
            auto [it, added] = devices.emplace(info->GetAddress(), Entry{device, id});
            const auto holder = added ? nullptr : it->second.device->GetDeviceInfo();
            if (!added && holder && holder->IsReleased())
            {
                // The headset's object from before BlueZ came back, whose
                // removal has not been handled yet: the new object takes its
                // place.
                replaced = std::exchange(it->second, Entry{device, id});
                Depart(replaced.device, info->Queue());
                added = true;
            }
            inserted = added;
        }
    }
    if (!inserted)
        device->ConnectedChanged.Unsubscribe(id);
    if (refused)
        info->Queue()->Post([device] { device->End(); });
    return inserted;
}

bool DevicesInfoFetcher::EndReplaced(const std::shared_ptr<DBusDeviceInfo>& info)
{
    // The headset has one link at a time: the device of its removed object
    // closes its link before the new object's device makes one.
    Entry replaced;
    {
        std::lock_guard lock(mutex);
        const auto it = devices.find(info->GetAddress());
        if (stopping || it == devices.end())
            return false;
        const auto holder = it->second.device->GetDeviceInfo();
        if (holder == info || !holder || !holder->IsReleased())
            return false;
        replaced = std::move(it->second);
        devices.erase(it);
        Depart(replaced.device, info->Queue());
    }
    EndReplacedDevice(std::move(replaced), info);
    return true;
}

void DevicesInfoFetcher::EndReplacedDevice(Entry replaced, const std::shared_ptr<DBusDeviceInfo>& info)
{
    DeviceRemoved.Fire(replaced.device);
    replaced.device->ConnectedChanged.Unsubscribe(replaced.connectedListenerId);
    UpdateActiveDevice();
    // Its object's removal no longer finds it: its life ends here, in a job
    // of its own, which the stop waits for with its bound (the end may wait
    // on a sound server or on what goes out to the earbuds).
    info->Queue()->Post([device = std::move(replaced.device)] { device->End(); });
}

void DevicesInfoFetcher::Depart(const std::shared_ptr<Device>& device, const std::shared_ptr<SerialQueue>& queue)
{
    std::erase_if(departing, [](const Departing& entry) { return entry.device.expired(); });
    departing.push_back(Departing{device, queue});
}

void DevicesInfoFetcher::CreateKnownDevices()
{
    std::map<std::string, Entry> previous;
    {
        std::lock_guard lock(mutex);
        previous.swap(devices);
        activeDevice.reset();
    }
    for (auto& [address, entry] : previous)
        entry.device->ConnectedChanged.Unsubscribe(entry.connectedListenerId);
    previous.clear();

    // In path order, each on its object's queue: after an announcement that
    // made it already, or before one that then finds it made. What a kind's
    // Create throws reaches the caller, as it would here.
    for (const auto& info : dbusService.GetPairedDevices())
    {
        std::exception_ptr failure;
        info->Queue()->Post([this, info, &failure] {
            try
            {
                if (auto device = MakeDevice(info))
                    DeviceAdded.Fire(device);
            }
            catch (...)
            {
                failure = std::current_exception();
            }
        });
        info->Queue()->Drain();
        if (failure)
            std::rethrow_exception(failure);
    }

    UpdateActiveDevice();

    size_t count = 0;
    {
        std::lock_guard lock(mutex);
        count = devices.size();
    }
    Logger::Log(LogLevel::Info, "Devices created: %zu", count);
}

void DevicesInfoFetcher::UpdateActiveDevice()
{
    std::shared_ptr<Device> previous;
    std::shared_ptr<Device> current;
    {
        std::lock_guard lock(mutex);
        previous = activeDevice;
        if (activeDevice)
        {
            const auto info = activeDevice->GetDeviceInfo();
            const auto it = info ? devices.find(info->GetAddress()) : devices.end();
            const bool registered = it != devices.end() && it->second.device == activeDevice;
            if (!registered || !info->IsConnected())
                activeDevice.reset();
        }
        if (!activeDevice)
        {
            // The walk goes on to the end: the connected device whose address
            // sorts last becomes the active one.
            for (const auto& [address, entry] : devices)
            {
                const auto info = entry.device->GetDeviceInfo();
                if (info && info->IsConnected())
                    activeDevice = entry.device;
            }
        }
        current = activeDevice;
    }
    if (current != previous)
        ActiveDeviceChanged.Fire(current);
}

bool DevicesInfoFetcher::HasDeviceUsingAdvertisements()
{
    const auto all = GetDevices();
    return std::any_of(all.begin(), all.end(),
                       [](const auto& entry) { return entry.second->kind.usesAdvertisements; });
}

void DevicesInfoFetcher::UpdateBleServiceState()
{
    // Whoever switches the service looks again as long as someone asked
    // meanwhile. A caller that finds a switch in progress leaves its request
    // to it instead of waiting: the switch waits for BlueZ's discovery calls,
    // and the caller may be a headset's queue or the WebSocket thread. A
    // switch that fails logs it and leaves the state as it was, so the next
    // look, or the next request, tries again.
    bleRecheck = true;
    while (bleRecheck)
    {
        std::unique_lock lock(bleMutex, std::try_to_lock);
        if (!lock.owns_lock())
            return;
        while (bleRecheck.exchange(false))
            SwitchBleService();
    }
}

void DevicesInfoFetcher::SwitchBleService()
{
    const auto node = settingsService->GetNode("hushwaver", "animation");
    if (!node || !node->is_boolean())
    {
        Logger::Log(LogLevel::Error, "Failed to read animation setting");
        return;
    }

    const bool wanted = node->as_boolean()->get() && HasDeviceUsingAdvertisements();
    try
    {
        if (wanted && !bleServiceStarted)
        {
            bleAdvertisingService->StartListening();
            bleAdvertisingService->StartScan(true);
            bleServiceStarted = true;
            Logger::Log(LogLevel::Debug, "Ble service started");
        }
        else if (!wanted && bleServiceStarted)
        {
            bleAdvertisingService->StopScan();
            bleServiceStarted = false;
            Logger::Log(LogLevel::Debug, "Ble service stopped");
        }
    }
    catch (const std::exception& error)
    {
        // A discovery error must not undo the setting change or the start-up
        // that asked for the switch; the next update tries again.
        Logger::Log(LogLevel::Error, "Failed to switch the BLE service: %s", error.what());
    }
}

void DevicesInfoFetcher::OnSettingUpdated(const UpdatedSettingNotification& notification)
{
    if (notification.section == "hushwaver" && notification.key == "animation")
        UpdateBleServiceState();
}

void DevicesInfoFetcher::OnAdapterPoweredChanged(bool powered)
{
    DefaultAdapterEnabledChanged.Fire(powered);
}

void DevicesInfoFetcher::OnDeviceAdded(const std::shared_ptr<DBusDeviceInfo>& info)
{
    const std::string address = info->GetAddress();
    Logger::Log(LogLevel::Debug, "OnDeviceAdded: %s", address.c_str());
    Logger::Log(LogLevel::Info, "Device with address (add): %s", address.c_str());
    AddDevice(info);
}

void DevicesInfoFetcher::OnDeviceRemoved(const std::shared_ptr<DBusDeviceInfo>& info)
{
    const std::string address = info->GetAddress();
    Logger::Log(LogLevel::Debug, "OnDeviceRemoved: %s", address.c_str());

    // Only the device made for this very object: after BlueZ came back, the
    // address may already belong to the device of its new object. It is
    // taken out as it is found, so that a new object of the headset that
    // replaces it meanwhile (EndReplaced) and this removal never both hand it
    // out, and clients hear it leave once.
    Entry removed;
    {
        std::lock_guard lock(mutex);
        const auto it = devices.find(address);
        if (it != devices.end() && it->second.device->GetDeviceInfo() == info)
        {
            removed = std::move(it->second);
            devices.erase(it);
            // Its end, behind this removal, is one the stop waits for with
            // its bound, not for this removal.
            Depart(removed.device, info->Queue());
        }
    }
    if (!removed.device)
    {
        UpdateActiveDevice();
        return;
    }

    DeviceRemoved.Fire(removed.device);
    removed.device->ConnectedChanged.Unsubscribe(removed.connectedListenerId);
    UpdateBleServiceState();
    UpdateActiveDevice();

    // Its life ends with its object, in the object's work right behind this
    // removal, once nobody hears of it any more: the headset's next object,
    // whose work follows, finds its link closed.
    info->AfterRemoval([device = removed.device] { device->End(); });
}
} // namespace HushwaverCore
