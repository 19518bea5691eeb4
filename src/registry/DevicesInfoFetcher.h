#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
// A headset paired under several adapters has one device, on the object
// through which it is connected: the registry follows "Connected" of every
// paired object, and when the object holding the device is not connected
// while another of the headset's is, that one takes the device over
// (FollowTheConnection).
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
    // Never a device that has ended or whose BlueZ object is gone, also
    // before the registry has heard of the removal, nor one that has left
    // the map, also before the active device is updated.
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
    // The list of devices changed: fired with a device that entered the map,
    // once it has been heard of and the active device follows it, unless it
    // was heard to connect then (its ConnectedChanged told of the new list);
    // and with a device that left the map, once the active device follows.
    Event<std::shared_ptr<Device>> DeviceListChanged;
    Event<bool> DefaultAdapterEnabledChanged;

private:
    struct Entry
    {
        std::shared_ptr<Device> device;
        unsigned long connectedListenerId = 0;
        DeviceKind kind; // as told when the device was made
    };
    // A device out of the map whose end runs in a job of the queue's, posted
    // there before it is recorded; ended is set once that job has run.
    struct Departing
    {
        std::weak_ptr<Device> device;
        std::weak_ptr<SerialQueue> queue;
        std::string address;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    // How an object's turn to make the headset's device came: its own
    // announcement; the device handed over to it from another object of the
    // headset (HandOver, FollowTheConnection); handed back, to another
    // object of the headset, after such an heir made none; or made again on
    // the same object, as what BlueZ now says the headset is
    // (FollowTheIdentity).
    enum class Handed
    {
        No,
        Over,
        Back,
        Remade,
    };
    // What a paired object's watch holds: its "Connected" and its identity
    // followed.
    struct Followed
    {
        Subscription connected;
        Subscription identity;
    };
    // What an object's announcement does about its headset's device.
    struct Turn
    {
        enum
        {
            None,    // made already, the object gone, or the stop has begun
            Wait,    // behind the headset's device being made or ending on another queue
            Replace, // end the device of the headset's removed object first
            Make,
        } what = None;
        std::shared_ptr<SerialQueue> behind; // Wait
        Entry replaced;                      // Replace
        Handed handed = Handed::No;          // Make: how the turn came
    };

    // The kind told from what BlueZ says of the object now is set in kind.
    std::shared_ptr<Device> TryCreateDevice(const std::shared_ptr<DBusDeviceInfo>& info, DeviceKind& kind);
    std::shared_ptr<Device> CreateDeviceOfKind(const DeviceKind& kind, const std::shared_ptr<DBusDeviceInfo>& info);
    void CreateKnownDevices();
    // The active device stays while it is registered, live and connected;
    // else the headset whose device was active as it moved to another of its
    // objects gets the place back once its new device is connected; else the
    // connected live device whose address sorts last. A device that has
    // ended, or whose object BlueZ let go of, is never chosen.
    void UpdateActiveDevice();
    // Under mutex: the device is the one the map holds for its address.
    bool IsRegistered(const std::shared_ptr<Device>& device);
    // Under mutex, with the device's own locks: live and connected.
    static bool CanBeActive(const std::shared_ptr<Device>& device);
    void UpdateBleServiceState();
    void SwitchBleService(); // under bleMutex
    bool HasDeviceUsingAdvertisements();
    // Under mutex: the queue, other than the object's own, where a device of
    // the headset is being made or ends now; null when there is none.
    std::shared_ptr<SerialQueue> HeadsetWorkElsewhere(const std::shared_ptr<DBusDeviceInfo>& info);
    // Decides, in one step under mutex, what the object's announcement does:
    // nothing when BlueZ has let go of the object, or when the address has a
    // device of this object or of another object BlueZ still has (a second
    // adapter's); wait while a device of the headset is made or ends
    // elsewhere; replace the device of the headset's removed object; else
    // make one, marked as being made until the caller calls Made, taking
    // the headset's record of how its next device comes (handing).
    Turn TakeTurn(const std::shared_ptr<DBusDeviceInfo>& info);
    void Made(const std::shared_ptr<DBusDeviceInfo>& info);
    // The work of an object's announcement: makes its device unless it has
    // one or the registry stops. Returns the device to be heard of, or null
    // (none made, or heard of in a later job of the object's queue, behind
    // the end of a device of the headset). What a kind's Create throws
    // reaches the caller. How the turn came is the headset's record, taken
    // by whichever job of the headset's objects makes the device, and is
    // set in handed for the caller that announces it. Handed over or back,
    // the device moves to this object from another object of the headset,
    // and is heard to connect, when connected, as it is heard of. An heir
    // whose turn makes no
    // device after all (what BlueZ says of its object changed since it was
    // chosen, or its kind's Create threw) hands the device back: HandOver,
    // leaving the heir out, makes it again on another object of the headset
    // that can hold it (the one it left, unless the headset is connected
    // through a third). A turn handed back that makes none leaves it so.
    // The heir is not handed the device again until its next "Connected"
    // report.
    std::shared_ptr<Device> MakeDevice(const std::shared_ptr<DBusDeviceInfo>& info, Handed& handed);
    // The same in a job of its own, which logs what it throws; the device
    // made is heard of.
    void AddDevice(const std::shared_ptr<DBusDeviceInfo>& info);
    // Adds the device made for the object unless the stop has begun or its
    // address is already taken by a device whose BlueZ object still exists
    // (one whose object was removed is replaced, and its end posted); true
    // when it was added. A device refused at the stop is ended as a
    // departing one.
    bool Insert(const std::shared_ptr<DBusDeviceInfo>& info, const std::shared_ptr<Device>& device,
                const DeviceKind& kind, Entry& replaced);
    // A replaced device, out of the map and departing, its end posted behind
    // the caller's work on the object's queue: heard of as removed and no
    // longer the active device.
    void LetGoOfReplaced(Entry replaced);
    // Under mutex: the device leaves. Its end is one the stop waits for with
    // its bound, and one the headset's next device is made behind. Returns
    // that end, for a job of the queue's that is posted before the mutex is
    // let go (Replaced) or has been already (the removal's).
    std::function<void()> Depart(const std::shared_ptr<Device>& device, const std::shared_ptr<SerialQueue>& queue);
    // Under mutex: Depart, with its end posted behind the caller's work on
    // the object's queue (a device whose object was removed before the
    // removal ran).
    void Replaced(const std::shared_ptr<Device>& device, const std::shared_ptr<DBusDeviceInfo>& info);
    // Clients hear of the device, and the BLE service follows the devices;
    // a device handed over (or back) that is connected is heard to connect.
    // Every device heard of is followed by the active device's rule: it
    // becomes the active one, when connected, if there is none or if the
    // headset's device was the active one as it moved. Then the device
    // follows the headset's connection.
    void Announce(const std::shared_ptr<Device>& device, Handed handed);
    // The part of Announce that follows a device heard of as it came: its
    // connection heard when handed over, back or made again, the active
    // device's rule, and the place the headset's device held as it moved,
    // done with. True when it was heard to connect.
    bool HeardOf(const std::shared_ptr<Device>& device, Handed handed);
    // Under mutex: the place the headset's device held as it moved is given
    // up when no device of the headset is there, being made, or coming.
    void ForgetTheMoveUnlessPending(const std::string& address);
    // In the work of the removal of the object that held the headset's
    // device, once the device is out: while BlueZ still has the headset
    // paired under another adapter, and no other object has made or is
    // making its device meanwhile, such an object from which a device can
    // be made gets the device, in a job of its queue behind the old
    // device's end: the first connected one in path order, else the first.
    // Also at the removal of an object without a device, so that an heir
    // that goes before its turn passes the device on to the next, and for
    // an heir whose turn made none (handed back; never to that heir). How
    // the device comes is recorded for the headset (handing) before the
    // heir's job is posted: handed, else as the record left by the move
    // being passed on says, else handed over. With no heir left, the
    // headset's records go.
    void HandOver(const std::shared_ptr<DBusDeviceInfo>& removed, std::optional<Handed> handed = std::nullopt);
    // The heir's job: it makes the headset's device, or, no longer paired,
    // passes it on.
    void PassTo(const std::shared_ptr<DBusDeviceInfo>& heir);
    // The headset's device lives on the object through which it is
    // connected: when the object holding it is not connected and another
    // live, paired object of the headset is, from which a device can be
    // made (its kind known from what BlueZ says of it), the first such one
    // in path order takes it over; without one the device stays where it
    // is. The old device halts, leaves (clients hear it removed) and ends
    // in its object's work; the heir makes the new one on its own queue
    // behind that end, as at a removal. A device connected where it is
    // stays, whatever else is connected; nothing moves while the headset's
    // device is being made or moved. Called after every "Connected" report
    // of a paired object, every announcement, and every device heard of.
    void FollowTheConnection(const std::string& address);
    // What a paired object's report of "Modalias" or "UUIDs" changes, in the
    // object's work: BlueZ reads a headset's services once it is paired, so
    // what the headset is may be told only then. When the kind told now
    // differs from its device's (another kind, or another model of the
    // kind), the device is made again on the object, in its
    // turn: the old one halts, leaves and ends in the object's work, and
    // the new one is made behind that end, and takes the active place back
    // if the old one held it. A kind told of an object without a device
    // (none told before, or none made) makes one, and one told of another
    // object of the headset than the one holding its device lets the device
    // follow the connection there. A report that tells no kind keeps what
    // there is.
    void FollowTheIdentity(const std::shared_ptr<DBusDeviceInfo>& info);
    // Follows "Connected" and the identity of a paired object (once; not of
    // one BlueZ has let go of), until its removal or the registry's stop.
    // Called on the object's queue before any device is made for it, so that
    // the registry hears each report before that device does.
    void Watch(const std::shared_ptr<DBusDeviceInfo>& info);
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
    // queue), for the registry's stop to wait for with its bound, and for a
    // new object of the headset to make its device behind; those ended or
    // that nobody holds any more are dropped at the next departure.
    std::vector<Departing> departing;
    // By address, the queue of the object whose device is being made.
    std::map<std::string, std::shared_ptr<SerialQueue>> making;
    // By address, how the headset's next device comes when it was handed
    // over or back: recorded as the old device leaves the map for an heir
    // (FollowTheConnection) or as an heir is chosen (HandOver), taken by the
    // turn that makes the device, whichever object's job takes it; void once
    // the headset has its device again, and gone when no heir is left.
    std::map<std::string, Handed> handing;
    // The headsets whose device was the active one as it moved to another of
    // their objects, until their new device is heard of, or none comes.
    std::set<std::string> activeMoved;
    // The paired objects whose "Connected" the registry follows.
    std::map<std::shared_ptr<DBusDeviceInfo>, Followed> watched;
    // The heirs whose turn made no device, which the headset's device does
    // not move to again until their next "Connected" or identity report (a
    // kind's Create that throws there would have it go back and forth), or
    // their removal.
    std::set<std::shared_ptr<DBusDeviceInfo>> madeNone;

    // Guards devices, activeDevice, departing, making, handing, activeMoved, watched
    // (whose subscriptions are released outside it) and madeNone.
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
