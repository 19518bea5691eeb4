#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "bluetooth/BleAdvertisingService.h"
#include "bluetooth/DBusDeviceInfo.h"
#include "bluetooth/ScanRestarts.h"

namespace HushwaverCore
{
class DBusService;

// Publishes the "ManufacturerData" of the device objects BlueZ creates during
// LE discovery (filter {"Transport": "le", "DuplicateData": true}). Restarts
// listening and discovery 100 ms after the adapter is powered on while a scan
// is wanted. Writes its notes straight to standard output and error.
class DBusBasedBleAdvertisingService : public BleAdvertisingService
{
public:
    explicit DBusBasedBleAdvertisingService(DBusService& service);
    ~DBusBasedBleAdvertisingService() override;
    DBusBasedBleAdvertisingService(const DBusBasedBleAdvertisingService&) = delete;
    DBusBasedBleAdvertisingService& operator=(const DBusBasedBleAdvertisingService&) = delete;

    // May throw sdbus::Error for a start-discovery error other than
    // "InProgress" and "NotReady".
    void StartScan(bool) override;
    void StopScan() override;
    void StartListening() override;

private:
    void OnAdapterPowerChanged(unsigned long id, bool powered);
    void OnDeviceAdded(std::shared_ptr<DBusDeviceInfo> device);
    void OnDeviceRemoved(const std::shared_ptr<DBusDeviceInfo>& device);
    void PublishAdvertisement(const std::shared_ptr<DBusDeviceInfo>& device,
                              const std::map<uint16_t, std::vector<uint8_t>>& manufacturerData);
    void RestartScan();
    // Subscribes to the objects' comings and goings (again).
    void Listen();
    void StopListeningAndDiscovery();

    struct Tracked
    {
        std::weak_ptr<DBusDeviceInfo> device;
        unsigned long listenerId = 0;
    };

    void Untrack(std::map<std::string, Tracked>& entries);

    DBusService& service;
    std::atomic<unsigned long> addedListenerId{0};
    std::atomic<unsigned long> removedListenerId{0};
    unsigned long powerListenerId = 0;
    std::atomic<bool> scanning{false};
    std::map<std::string, Tracked> trackedDevices;
    std::mutex mutex; // guards trackedDevices

    // Serialises changes of the two DBusService subscriptions.
    std::mutex listeningMutex;
    // Guards generation and wanted, and orders scanning's changes with a
    // restart's reads. Every start (from its listening on) and stop counts
    // one more generation: a restart that finds another generation after its
    // calls follows the start or stop that came meanwhile. Never held over a
    // D-Bus call.
    std::mutex scanMutex;
    uint64_t generation = 0;
    bool wanted = false; // what the last start or stop asked for

    // Restarts after power-on, 100 ms later; stopped first in the destructor.
    ScanRestarts restarts{"ble-restart", std::chrono::milliseconds(100)};
};
} // namespace HushwaverCore
