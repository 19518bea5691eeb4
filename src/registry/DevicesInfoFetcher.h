#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sdbus-c++/sdbus-c++.h>

#include "bluetooth/DBusService.h"
#include "core/Event.h"
#include "core/Lifeline.h"
#include "registry/DeviceKind.h"

namespace HushwaverCore
{
class Device;
class DBusDeviceInfo;
class DBusBasedBleAdvertisingService;
class MediaController;
class PulseAudioClient;
class SettingsService;
struct UpdatedSettingNotification;

// The device registry and factory: owns the BlueZ object manager, the services
// shared by every device, and one Device per paired headset of a managed kind,
// keyed by Bluetooth address. Chooses the active device, switches the BLE
// advertisement service with the "animation" setting and re-announces the
// adapter's power changes.
//
// Thread safety: the map, the active device and the BLE state are guarded by
// one mutex that is never held while an event fires or a device is built;
// every operation may be called from any thread.
class DevicesInfoFetcher
{
public:
    explicit DevicesInfoFetcher(const std::shared_ptr<SettingsService>& settingsService);
    ~DevicesInfoFetcher();

    DevicesInfoFetcher(const DevicesInfoFetcher&) = delete;
    DevicesInfoFetcher& operator=(const DevicesInfoFetcher&) = delete;

    std::map<std::string, std::shared_ptr<Device>> GetDevices();
    std::shared_ptr<Device> GetDevice(const std::string& address);
    std::shared_ptr<Device> GetActiveDevice();
    bool IsDefaultAdapterEnabled();

    void SetCapabilities(const nlohmann::json& request);

    void EnableDefaultBluetoothAdapter();
    void EnableDefaultBluetoothAdapter(std::function<void(const sdbus::Error*)> callback);
    void DisableDefaultBluetoothAdapter();
    void DisableDefaultBluetoothAdapter(std::function<void(const sdbus::Error*)> callback);

    void ConnectDevice(const std::string& address);
    void DisconnectDevice(const std::string& address);

    Event<std::shared_ptr<Device>> ActiveDeviceChanged;
    Event<std::shared_ptr<Device>> DeviceAdded;
    Event<std::shared_ptr<Device>> DeviceRemoved;
    Event<bool> DefaultAdapterEnabledChanged;

private:
    struct Entry
    {
        std::shared_ptr<Device> device;
        unsigned long connectedListenerId = 0;
    };
    // A device out of the map whose end runs in a job of the queue's.
    struct Departing
    {
        std::weak_ptr<Device> device;
        std::weak_ptr<SerialQueue> queue;
    };

    std::shared_ptr<Device> TryCreateDevice(const std::shared_ptr<DBusDeviceInfo>& info);
    std::shared_ptr<Device> CreateDeviceOfKind(const DeviceKind& kind, const std::shared_ptr<DBusDeviceInfo>& info);
    void CreateKnownDevices();
    void UpdateActiveDevice();
    void UpdateBleServiceState();
    void SwitchBleService(); // under bleMutex
    bool HasDeviceUsingAdvertisements();
    // True when the address has a device of this object, or of another
    // object BlueZ still has (a second adapter's).
    bool IsMadeFor(const std::shared_ptr<DBusDeviceInfo>& info);
    // The work of an object's announcement: makes its device unless it has
    // one or the registry stops. Returns the device to be heard of, or null
    // (none made, or heard of in a later job of the object's queue, behind
    // the end of a device it replaced). What a kind's Create throws reaches
    // the caller.
    std::shared_ptr<Device> MakeDevice(const std::shared_ptr<DBusDeviceInfo>& info);
    // The same in a job of its own, which logs what it throws; the device
    // made is heard of.
    void AddDevice(const std::shared_ptr<DBusDeviceInfo>& info);
    // Adds the device made for the object unless the stop has begun or its
    // address is already taken by a device whose BlueZ object still exists
    // (one whose object was removed is replaced, and handed out); true when
    // it was added. A device refused at the stop is ended as a departing one.
    bool Insert(const std::shared_ptr<DBusDeviceInfo>& info, const std::shared_ptr<Device>& device,
                Entry& replaced);
    // Takes the device that holds the object's address out of the map when
    // BlueZ has removed its object, before the object's own device is made,
    // and hands out its end; true when there was one. Its removal has not
    // run, since the object's work does not follow it (of two objects of the
    // headset read after BlueZ came back, only the first follows the old
    // ones).
    bool EndReplaced(const std::shared_ptr<DBusDeviceInfo>& info);
    // A replaced device, out of the map and departing: heard of as removed,
    // no longer the active device, then ended in a job of the object's queue
    // of its own, behind the caller's work.
    void EndReplacedDevice(Entry replaced, const std::shared_ptr<DBusDeviceInfo>& info);
    // Under mutex: the device's end, in a job of the queue's, is one the stop
    // waits for with its bound.
    void Depart(const std::shared_ptr<Device>& device, const std::shared_ptr<SerialQueue>& queue);
    // Clients hear of the device, and the BLE service follows the devices.
    void Announce(const std::shared_ptr<Device>& device);
    std::shared_ptr<Device> FindByAddress(const std::string& address);

    void OnDeviceAdded(const std::shared_ptr<DBusDeviceInfo>& info);
    void OnDeviceRemoved(const std::shared_ptr<DBusDeviceInfo>& info);
    void OnSettingUpdated(const UpdatedSettingNotification& notification);
    void OnAdapterPoweredChanged(bool powered);

    DBusService dbusService;
    std::shared_ptr<PulseAudioClient> pulseAudioClient;
    std::shared_ptr<MediaController> mediaController;
    std::shared_ptr<DBusBasedBleAdvertisingService> bleAdvertisingService;
    std::shared_ptr<SettingsService> settingsService;
    unsigned long settingUpdatedListenerId = 0;
    bool bleServiceStarted = false;
    std::map<std::string, Entry> devices;
    std::shared_ptr<Device> activeDevice;
    // Devices out of the map whose end has not finished (removed: behind
    // their object's removal; replaced: in a job of the replacing object's
    // queue), for the registry's stop to wait for with its bound; those
    // nobody holds any more are dropped at the next departure.
    std::vector<Departing> departing;

    // Guards devices, activeDevice and departing.
    std::mutex mutex;
    // Serialises the BLE service switch (a start is a blocking D-Bus call).
    std::mutex bleMutex;
    std::atomic<bool> bleRecheck{false}; // a switch was asked for since the last look
    // Set under mutex as the stop begins: no device is made, inserted or
    // replaced from then on.
    std::atomic<bool> stopping{false};
    // The announcements' work handed on behind a replaced device's end
    // reaches the registry only while it lives.
    const std::shared_ptr<Lifeline> lifeline = Lifeline::Create();
    unsigned long pairedAddedListenerId = 0;
    unsigned long removedListenerId = 0;
    unsigned long poweredListenerId = 0;
};
} // namespace HushwaverCore
