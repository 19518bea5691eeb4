#include "bluetooth/DBusBasedBleAdvertisingService.h"

#include <iostream>

#include "bluetooth/DBusService.h"
#include "bluetooth/LeDiscovery.h"

namespace HushwaverCore
{
DBusBasedBleAdvertisingService::DBusBasedBleAdvertisingService(DBusService& service) : service(service)
{
    powerListenerId = service.GetAdapter().PoweredChanged.Subscribe(
        [this](unsigned long id, bool powered) { OnAdapterPowerChanged(id, powered); });
}

DBusBasedBleAdvertisingService::~DBusBasedBleAdvertisingService()
{
    service.GetAdapter().PoweredChanged.Unsubscribe(powerListenerId);
    restarts.Stop();

    {
        std::lock_guard lock(listeningMutex);
        service.DeviceInfoAdded.Unsubscribe(addedListenerId.exchange(0));
        service.DeviceRemoved.Unsubscribe(removedListenerId.exchange(0));
    }
    std::map<std::string, Tracked> tracked;
    {
        std::lock_guard lock(mutex);
        tracked.swap(trackedDevices);
    }
    Untrack(tracked);
    try
    {
        service.StopDiscovery();
    }
    catch (const sdbus::Error&)
    {
    }
}

void DBusBasedBleAdvertisingService::StartListening()
{
    // The first half of a start: a restart in progress follows it.
    {
        std::lock_guard lock(scanMutex);
        ++generation;
        wanted = true;
    }
    Listen();
}

void DBusBasedBleAdvertisingService::Listen()
{
    std::lock_guard lock(listeningMutex);
    if (unsigned long id = addedListenerId.exchange(0))
        service.DeviceInfoAdded.Unsubscribe(id);
    if (unsigned long id = removedListenerId.exchange(0))
        service.DeviceRemoved.Unsubscribe(id);
    addedListenerId = service.DeviceInfoAdded.Subscribe(
        [this](unsigned long, std::shared_ptr<DBusDeviceInfo> device) { OnDeviceAdded(std::move(device)); });
    removedListenerId = service.DeviceRemoved.Subscribe(
        [this](unsigned long, std::shared_ptr<DBusDeviceInfo> device) { OnDeviceRemoved(device); });
}

void DBusBasedBleAdvertisingService::StartScan(bool)
{
    {
        std::lock_guard lock(scanMutex);
        ++generation;
        wanted = true;
    }
    StartLeDiscovery(service);
    scanning = true;
}

void DBusBasedBleAdvertisingService::StopScan()
{
    {
        std::lock_guard lock(scanMutex);
        ++generation;
        wanted = false;
        scanning = false;
    }
    StopListeningAndDiscovery();
}

void DBusBasedBleAdvertisingService::StopListeningAndDiscovery()
{
    {
        std::lock_guard lock(listeningMutex);
        service.DeviceInfoAdded.Unsubscribe(addedListenerId.exchange(0));
        service.DeviceRemoved.Unsubscribe(removedListenerId.exchange(0));
    }
    std::map<std::string, Tracked> tracked;
    {
        std::lock_guard lock(mutex);
        tracked.swap(trackedDevices);
    }
    Untrack(tracked);
    StopLeDiscovery(service);
}

void DBusBasedBleAdvertisingService::Untrack(std::map<std::string, Tracked>& entries)
{
    // Outside the mutex: unsubscribing waits for a publication in progress.
    for (auto& [address, entry] : entries)
        if (auto device = entry.device.lock())
            if (entry.listenerId != 0)
                device->ManufacturerDataChanged.Unsubscribe(entry.listenerId);
    entries.clear();
}

// An address is tracked for one object at a time, the one last announced:
// a headset seen again replaces its earlier object, and the removal of an
// object that was replaced leaves the entry of the one that replaced it.
void DBusBasedBleAdvertisingService::OnDeviceAdded(std::shared_ptr<DBusDeviceInfo> device)
{
    std::string address = device->GetAddress();
    PublishAdvertisement(device, device->GetManufacturerData());
    unsigned long id = device->ManufacturerDataChanged.Subscribe(
        [this, device](unsigned long, const std::map<uint16_t, std::vector<uint8_t>>& data) {
            PublishAdvertisement(device, data);
        });
    std::map<std::string, Tracked> replaced;
    {
        std::lock_guard lock(mutex);
        auto it = trackedDevices.find(address);
        if (it != trackedDevices.end())
            replaced.emplace(address, it->second);
        trackedDevices[address] = Tracked{device, id};
    }
    Untrack(replaced);
}

void DBusBasedBleAdvertisingService::OnDeviceRemoved(const std::shared_ptr<DBusDeviceInfo>& device)
{
    std::map<std::string, Tracked> removed;
    {
        std::lock_guard lock(mutex);
        auto it = trackedDevices.find(device->GetAddress());
        if (it == trackedDevices.end() || it->second.device.lock() != device)
            return;
        removed.emplace(it->first, it->second);
        trackedDevices.erase(it);
    }
    Untrack(removed);
}

void DBusBasedBleAdvertisingService::PublishAdvertisement(
    const std::shared_ptr<DBusDeviceInfo>& device, const std::map<uint16_t, std::vector<uint8_t>>& manufacturerData)
{
    if (manufacturerData.empty())
        return;
    BleAdertisingData advertisement;
    advertisement.address = device->GetAddress();
    advertisement.rssi = static_cast<int8_t>(device->GetRssi());
    advertisement.manufacturerData = manufacturerData;
    AdvertisingDataReceived.Fire(advertisement);
}

void DBusBasedBleAdvertisingService::OnAdapterPowerChanged(unsigned long, bool powered)
{
    if (!powered)
    {
        std::cout << "[DBus] Bluetooth adapter powered OFF, scanning stopped" << std::endl;
        return;
    }
    if (!scanning)
        return;
    std::cout << "[DBus] Bluetooth adapter powered ON, restarting scan..." << std::endl;
    restarts.Schedule([this] { RestartScan(); });
}

void DBusBasedBleAdvertisingService::RestartScan()
{
    try
    {
        uint64_t done = 0;
        {
            std::lock_guard lock(scanMutex);
            if (!scanning)
                return;
            done = generation;
        }
        // Without the lock: the discovery calls wait for their replies.
        Listen();
        StartLeDiscovery(service);
        // A start or stop that came while the restart's calls went out may
        // have sent its own before them. What the last one asked for is done
        // again when the restart's calls went the other way, as often as
        // requests come meanwhile: a stop is done again since the restart
        // listened and scanned after it, and a start that came during that
        // stop again is done again after it.
        bool on = true;
        while (true)
        {
            {
                std::lock_guard lock(scanMutex);
                if (generation == done || wanted == on)
                    break;
                done = generation;
                on = wanted;
                if (!on)
                    scanning = false;
            }
            if (on)
            {
                Listen();
                StartLeDiscovery(service);
            }
            else
            {
                StopListeningAndDiscovery();
            }
        }
        if (on)
            std::cout << "[DBus] Scan successfully restarted" << std::endl;
    }
    catch (const std::exception& e)
    {
        std::cerr << "[DBus] Failed to restart scan: " << e.what() << std::endl;
    }
}
} // namespace HushwaverCore
