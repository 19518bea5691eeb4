#pragma once

#include <atomic>
#include <cstdint>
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

namespace HushwaverCore
{
class DBusProxyHandle;

// The system's view of BlueZ: reads its objects through the object manager at
// "/", follows "InterfacesAdded" and "InterfacesRemoved", keeps one
// DBusDeviceInfo per device object (path "/org/bluez/hciN/dev_XX_XX_XX_XX_XX_XX"),
// remembers the paired ones and hands adapter objects to the adapter.
// Follows who owns "org.bluez" too: when BlueZ leaves the bus every object
// counts as removed, and when it comes back its objects are read again.
// Thread-safe; must not be destroyed on one of its own D-Bus threads.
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

    void EnumerateObjects();
    void EnumerateObjectsAsync(DBusProxyHandle& root);
    void AddObjects(const ManagedObjects& objects);
    void OnNameOwnerChanged(DBusProxyHandle& root, const std::string& oldOwner, const std::string& newOwner);
    void RemoveAllObjects();
    std::shared_ptr<DBusDeviceInfo> FindDevice(const std::string& path);
    std::shared_ptr<DBusDeviceInfo> TryCreateDevice(const sdbus::ObjectPath& path, const Interfaces& interfaces);
    void OnInterfacesAdded(const sdbus::ObjectPath& path, const Interfaces& interfaces);
    void OnInterfacesRemoved(const sdbus::ObjectPath& path, const std::vector<std::string>& interfaces);
    void OnBatteryInterfaceAdded(const sdbus::ObjectPath& path, const Interfaces& interfaces);
    bool RemoveDevice(const std::string& path);
    void OnPairedChanged(const std::string& path, bool paired);

    // Our PairedChanged listeners, removed from objects still alive on destruction.
    std::vector<std::pair<std::weak_ptr<DBusDeviceInfo>, unsigned long>> pairedListeners;
    // Counts changes of BlueZ's owner: an enumeration answered by an earlier
    // owner is dropped.
    std::atomic<uint64_t> ownerGeneration{0};
    DBusBtAdapter adapter;
    std::shared_ptr<DBusProxyHandle> rootProxy;
};
} // namespace HushwaverCore
