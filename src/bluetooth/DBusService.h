#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "bluetooth/DBusBtAdapter.h"
#include "bluetooth/DBusDeviceInfo.h"
#include "core/Event.h"
#include "core/Lifeline.h"
#include "core/Logger.h"
#include "core/SerialQueue.h"

namespace HushwaverCore
{
class DBusProxyHandle;

// The system's view of BlueZ: reads its objects through the object manager at
// "/", follows "InterfacesAdded" and "InterfacesRemoved", keeps one
// DBusDeviceInfo per device object (path "/org/bluez/hciN/dev_XX_XX_XX_XX_XX_XX"),
// remembers the paired ones and hands adapter objects to the adapter.
// Follows who owns "org.bluez" too: when BlueZ leaves the bus every object
// counts as removed, and when it comes back its objects are read again.
//
// One road per object: the object manager's reports, and the answers to its
// reads, are handled on the BlueZ loop thread as they arrive, where each
// device object's share (its creation, its announcement again, "Battery1"
// added, its removal) is posted straight to that object's queue, in order
// with the object's own reports. Each object's announcement
// (DeviceInfoAdded, PairedDeviceAdded) and removal (DeviceRemoved) fire
// there, so a listener that waits holds up that object alone. The objects
// read at construction have been announced when the constructor returns.
// Thread-safe; must not be destroyed in one of its own events.
class DBusService
{
public:
    using Interfaces = DBusDeviceInfo::Interfaces;
    using Callback = DBusBtAdapter::Callback;
    using Filter = DBusBtAdapter::Filter;

    DBusService();
    ~DBusService();
    DBusService(const DBusService&) = delete;
    DBusService& operator=(const DBusService&) = delete;

    std::map<std::string, std::shared_ptr<DBusDeviceInfo>> GetDevices();
    std::set<std::shared_ptr<DBusDeviceInfo>> GetPairedDevices();
    DBusBtAdapter& GetAdapter() { return adapter; }
    // The service's own work (its lines): nothing about an object waits there.
    const std::shared_ptr<SerialQueue>& Queue() const { return queue; }

    void EnableDefaultBluetoothAdapter();
    void EnableDefaultBluetoothAdapter(Callback callback);
    void DisableDefaultBluetoothAdapter();
    void DisableDefaultBluetoothAdapter(Callback callback);
    void StartDiscovery();
    void StartDiscovery(Callback callback);
    void StopDiscovery();
    void StopDiscovery(Callback callback);
    void SetDiscoveryFilter(const Filter& filter);
    void SetDiscoveryFilter(const Filter& filter, Callback callback);

    // The whole path matches "^/org/bluez/hci[0-9]+/dev(_[0-9A-F]{2}){6}$".
    static bool IsDevicePath(const std::string& path);

private:
    std::mutex mutex; // guards devices, pairedDevices and pairedListeners
    std::map<std::string, std::shared_ptr<DBusDeviceInfo>> devices;
    std::set<std::shared_ptr<DBusDeviceInfo>> pairedDevices;

public:
    Event<std::shared_ptr<DBusDeviceInfo>> PairedDeviceAdded;
    Event<std::shared_ptr<DBusDeviceInfo>> DeviceInfoAdded;
    Event<std::shared_ptr<DBusDeviceInfo>> DeviceRemoved;

private:
    using ManagedObjects = std::map<sdbus::ObjectPath, Interfaces>;

    // Writes a line in the service's work: the loop thread writes nothing.
    void LogLater(LogLevel level, std::string line);
    // Runs work on the device object's queue while the service lives.
    void PostToDevice(const std::shared_ptr<DBusDeviceInfo>& device, std::function<void()> work);
    void Watch(const char* key, const char* what, std::function<void(sdbus::Message&)> read);

    // On the loop thread from here on.
    void ReadObjects();
    // startUp: the read at construction, whose objects follow the adapter's selection.
    void AddObjects(const ManagedObjects& objects, bool startUp);
    void OnNameOwnerChanged(const std::string& oldOwner, const std::string& newOwner);
    void RemoveAllObjects();
    std::shared_ptr<DBusDeviceInfo> FindDevice(const std::string& path);
    // Creates the object of a device path and posts its announcement, or
    // hands the values of a known one to it; returns the new object, if any.
    // The new object's work follows the queues in after.
    std::shared_ptr<DBusDeviceInfo> TryCreateDevice(const sdbus::ObjectPath& path, const Interfaces& interfaces,
                                                    std::vector<std::shared_ptr<SerialQueue>> after = {});
    // "dev_XX_XX_XX_XX_XX_XX" of a device path: the headset, whichever adapter.
    static std::string HeadsetOfPath(const std::string& path);
    void OnInterfacesAdded(const sdbus::ObjectPath& path, const Interfaces& interfaces);
    void OnInterfacesRemoved(const sdbus::ObjectPath& path, const std::vector<std::string>& interfaces);
    void OnBatteryInterfaceAdded(const sdbus::ObjectPath& path, const Interfaces& interfaces);
    bool RemoveDevice(const std::string& path);

    // On the object's queue.
    void Announce(const std::shared_ptr<DBusDeviceInfo>& device);
    void OnPairedChanged(const std::shared_ptr<DBusDeviceInfo>& device, bool paired);

    // Our PairedChanged listeners, removed from objects still alive on destruction.
    std::vector<std::pair<std::weak_ptr<DBusDeviceInfo>, unsigned long>> pairedListeners;
    // Counts changes of BlueZ's owner: an enumeration answered by an earlier
    // owner is dropped.
    std::atomic<uint64_t> ownerGeneration{0};
    // By headset (HeadsetOfPath), the queues of removed device objects, where their removal
    // may still run: every new object of the headset follows them. Loop thread only.
    std::map<std::string, std::vector<std::weak_ptr<SerialQueue>>> departures;
    DBusBtAdapter adapter;
    // The service's own work: its lines.
    const std::shared_ptr<SerialQueue> queue = SerialQueue::Create("BlueZ object manager");
    const std::shared_ptr<Lifeline> lifeline = Lifeline::Create();
    std::shared_ptr<DBusProxyHandle> rootProxy;
    std::vector<std::pair<std::string, uint64_t>> watches;
};
} // namespace HushwaverCore
