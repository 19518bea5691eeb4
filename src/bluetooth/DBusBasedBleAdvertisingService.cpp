#include "bluetooth/DBusBasedBleAdvertisingService.h"

#include <pthread.h>

#include <iostream>

#include "bluetooth/DBusService.h"

namespace HushwaverCore
{
namespace
{
constexpr auto RestartDelay = std::chrono::milliseconds(100);
} // namespace

DBusBasedBleAdvertisingService::DBusBasedBleAdvertisingService(DBusService& service) : service(service)
{
    powerListenerId = service.GetAdapter().PoweredChanged.Subscribe(
        [this](unsigned long id, bool powered) { OnAdapterPowerChanged(id, powered); });
}

DBusBasedBleAdvertisingService::~DBusBasedBleAdvertisingService()
{
    service.GetAdapter().PoweredChanged.Unsubscribe(powerListenerId);
    std::list<Restart> pending;
    {
        std::lock_guard lock(restartMutex);
        stopping = true;
        pending.swap(restarts);
    }
    restartCondition.notify_all();
    for (auto& restart : pending)
        restart.thread.join();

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
    std::lock_guard lock(listeningMutex);
    if (unsigned long id = addedListenerId.exchange(0))
        service.DeviceInfoAdded.Unsubscribe(id);
    if (unsigned long id = removedListenerId.exchange(0))
        service.DeviceRemoved.Unsubscribe(id);
    addedListenerId = service.DeviceInfoAdded.Subscribe(
        [this](unsigned long, std::shared_ptr<DBusDeviceInfo> device) { OnDeviceAdded(std::move(device)); });
    removedListenerId = service.DeviceRemoved.Subscribe(
        [this](unsigned long, std::shared_ptr<DBusDeviceInfo> device) { OnDeviceRemoved(device->GetAddress()); });
}

void DBusBasedBleAdvertisingService::StartScan(bool)
{
    std::map<std::string, sdbus::Variant> filter = {
        {"Transport", sdbus::Variant(std::string("le"))},
        {"DuplicateData", sdbus::Variant(true)},
    };
    try
    {
        service.SetDiscoveryFilter(filter);
    }
    catch (const sdbus::Error& e)
    {
        std::cout << "Note: Could not set discovery filter (may already be set): " << e.getMessage() << std::endl;
    }
    try
    {
        service.StartDiscovery();
    }
    catch (const sdbus::Error& e)
    {
        if (e.getName().find("InProgress") != std::string::npos)
        {
            std::cout << "Note: Discovery already in progress (joining existing scan)" << std::endl;
        }
        else if (e.getName().find("NotReady") != std::string::npos)
        {
            std::cerr << "Warning: Bluetooth adapter is powered OFF. Waiting for adapter to be enabled..."
                      << std::endl;
            scanning = true;
            return;
        }
        else
        {
            throw;
        }
    }
    scanning = true;
}

void DBusBasedBleAdvertisingService::StopScan()
{
    {
        std::lock_guard lock(scanMutex);
        scanning = false;
    }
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
    service.StopDiscovery([](const sdbus::Error* error) {
        if (error != nullptr)
            std::cout << "Note: Could not stop discovery (may be used by other processes): " << error->getMessage()
                      << std::endl;
    });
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

void DBusBasedBleAdvertisingService::OnDeviceAdded(std::shared_ptr<DBusDeviceInfo> device)
{
    std::string address = device->GetAddress();
    OnDeviceRemoved(address);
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

void DBusBasedBleAdvertisingService::OnDeviceRemoved(const std::string& address)
{
    std::map<std::string, Tracked> removed;
    {
        std::lock_guard lock(mutex);
        auto it = trackedDevices.find(address);
        if (it == trackedDevices.end())
            return;
        removed.emplace(address, it->second);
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

    std::lock_guard lock(restartMutex);
    if (stopping)
        return;
    // Finished restarts are joined here; one still running is left to the
    // destructor, since it may be waiting for the D-Bus thread we run on.
    for (auto it = restarts.begin(); it != restarts.end();)
    {
        if (it->done->load())
        {
            it->thread.join();
            it = restarts.erase(it);
        }
        else
        {
            ++it;
        }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    restarts.push_back(Restart{std::thread([this, done] {
                                   RestartScan();
                                   *done = true;
                               }),
                               done});
}

void DBusBasedBleAdvertisingService::RestartScan()
{
    pthread_setname_np(pthread_self(), "ble-restart");
    {
        std::unique_lock lock(restartMutex);
        if (restartCondition.wait_for(lock, RestartDelay, [this] { return stopping; }))
            return;
    }
    try
    {
        // Still wanted? Checked under the lock that StopScan takes to clear it.
        std::lock_guard lock(scanMutex);
        if (!scanning)
            return;
        StartListening();
        StartScan(false);
        std::cout << "[DBus] Scan successfully restarted" << std::endl;
    }
    catch (const std::exception& e)
    {
        std::cerr << "[DBus] Failed to restart scan: " << e.what() << std::endl;
    }
}
} // namespace HushwaverCore
