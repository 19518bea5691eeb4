#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "core/Event.h"
#include "core/SerialQueue.h"

namespace HushwaverCore
{
class BluezConnection;

// One BlueZ device object ("org.bluez.Device1", and "org.bluez.Battery1" while
// BlueZ knows the battery). Values are kept current from "PropertiesChanged",
// read on the shared BlueZ loop thread (BluezConnection) and applied on the
// object's own queue (Queue), where every report fires its events, in the
// order BlueZ sent them; the answers to its calls arrive there too. An object
// costs no thread, descriptor or match rule of its own. Created only by
// DBusService, always through std::make_shared.
//
// Thread-safe: accessors return copies taken under a lock; the events may be
// subscribed and unsubscribed from any thread. The last holder may drop the
// object anywhere, also inside one of its own events.
class DBusDeviceInfo
{
public:
    using Interfaces = std::map<std::string, std::map<std::string, sdbus::Variant>>;
    using ManufacturerData = std::map<uint16_t, std::vector<uint8_t>>;
    using ServiceData = std::map<std::string, std::vector<uint8_t>>;
    using Callback = std::function<void(const sdbus::Error*)>;
    // What tells which headset the object is: the ids of "Modalias" and the
    // service UUIDs.
    struct Identity
    {
        uint16_t vendorId = 0;
        uint16_t productId = 0;
        std::vector<std::string> uuids;
    };

private:
    struct State;
    std::shared_ptr<State> state; // shared with the object's D-Bus handlers

public:
    // interfaces must hold "org.bluez.Device1" (else std::out_of_range); a
    // property of an unexpected type throws sdbus::Error. The object's work,
    // from its first line on, follows the queues in after (SerialQueue::Follow).
    DBusDeviceInfo(const sdbus::ObjectPath& path, const Interfaces& interfaces,
                   const std::vector<std::shared_ptr<SerialQueue>>& after = {});
    ~DBusDeviceInfo();
    DBusDeviceInfo(const DBusDeviceInfo&) = delete;
    DBusDeviceInfo& operator=(const DBusDeviceInfo&) = delete;

    std::string GetAddress() const;
    std::string GetName() const;
    uint16_t GetVendorId() const;
    uint16_t GetProductId() const;
    std::vector<std::string> GetUuids() const;
    std::optional<uint32_t> GetClass() const;
    bool IsConnected() const;
    bool IsPaired() const;
    uint8_t GetBatteryLevel() const;
    ManufacturerData GetManufacturerData() const;
    ServiceData GetServiceData() const;
    int16_t GetRssi() const;
    const std::string& GetPath() const;
    // Where the object's reports, answers and announcements are handled.
    const std::shared_ptr<SerialQueue>& Queue() const;

    // "Connect" / "Disconnect" without waiting for any answer. Do nothing once
    // the proxy is released; a failure to send throws sdbus::Error.
    void Connect();
    void Disconnect();
    // Asynchronous with a 10 s time-out; the callback runs once on the
    // object's queue (null on success). After ReleaseProxy, or when the object
    // is released while the call is pending, it gets an error instead.
    void ConnectAsync(Callback callback);
    void DisconnectAsync(Callback callback);

    // The object manager's share of the object, called on the BlueZ loop
    // thread as it arrives (DBusService), so that it reaches the object's
    // queue in order with the object's own reports.
    // "InterfacesAdded" for this object's path; applied on the object's queue.
    void OnBatteryAdded(const Interfaces& interfaces);
    // The object announced again with all its properties: the values that
    // differ from the ones kept are applied as if reported (their events fire
    // on the object's queue).
    void OnAnnouncedAgain(const Interfaces& interfaces);
    // No signal or completion reaches the object afterwards; the reports that
    // reached it before are still applied in turn on its queue (not the
    // answer to the service's own re-read of its properties, which a removed
    // object no longer needs).
    void ReleaseProxy();
    // True once BlueZ removed the object (or it was let go).
    bool IsReleased() const;
    // Runs once, on the thread that releases the object (the BlueZ loop as
    // BlueZ removes it), ahead of everything the removal brings on the
    // object's queue; at once here when released already. For whoever makes
    // a link to the headset, to give up an attempt there, which the removal's
    // work would otherwise wait behind: it must not wait, log or call BlueZ.
    void WhenReleased(std::function<void()> giveUp);
    // Work for the object's queue right behind the removal's (every listener
    // of DBusService::DeviceRemoved), in a job of its own outside the
    // service's work, so stopping the service does not wait for it; the
    // headset's next object begins after it. For a listener of the removal,
    // to end what it made for the object. At once here when that job has run.
    void AfterRemoval(std::function<void()> work);
    // That job: runs what was handed to AfterRemoval. Posted by DBusService
    // right behind the removal.
    void RunAfterRemoval();

    // "v([0-9A-Fa-f]{4})p([0-9A-Fa-f]{4})" anywhere in the text: {vendor, product}, else {0, 0}.
    static std::pair<uint16_t, uint16_t> ParseModalias(const std::string& modalias);

    // A report that changed "Modalias" or "UUIDs", or both (one event for
    // both), with the identity as it is now; fired before the same report's
    // "Connected" and "Paired".
    Event<const Identity&>& IdentityChanged;
    Event<bool>& ConnectedChanged;
    Event<bool>& PairedChanged;
    Event<uint8_t>& BatteryLevelChanged;
    Event<const ManufacturerData&>& ManufacturerDataChanged;
    Event<const ServiceData&>& ServiceDataChanged;
    Event<int16_t>& RssiChanged;

private:
    void CallAsync(const char* method, Callback callback);
    void CallNoReply(const char* method);

    std::shared_ptr<BluezConnection> connection;
    // Guarded by the state's mutex; empty after ReleaseProxy. Destroyed on
    // the loop thread, after any reply it is delivering.
    std::shared_ptr<sdbus::IProxy> proxy;
    uint64_t watchId = 0; // guarded by the state's mutex; 0 after ReleaseProxy
};
} // namespace HushwaverCore
