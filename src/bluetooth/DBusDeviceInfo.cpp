#include "bluetooth/DBusDeviceInfo.h"

#include <mutex>
#include <regex>

#include "bluetooth/BluezConnection.h"
#include "bluetooth/DBusProxyHandle.h"
#include "core/Logger.h"

namespace HushwaverCore
{
namespace
{
constexpr const char* DeviceInterface = "org.bluez.Device1";
constexpr const char* BatteryInterface = "org.bluez.Battery1";
constexpr const char* PropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr auto CallTimeout = std::chrono::seconds(10);

DBusDeviceInfo::ManufacturerData ReadManufacturerData(const sdbus::Variant& value)
{
    DBusDeviceInfo::ManufacturerData data;
    for (const auto& [company, bytes] : value.get<std::map<uint16_t, sdbus::Variant>>())
        data[company] = bytes.get<std::vector<uint8_t>>();
    return data;
}

DBusDeviceInfo::ServiceData ReadServiceData(const sdbus::Variant& value)
{
    DBusDeviceInfo::ServiceData data;
    for (const auto& [uuid, bytes] : value.get<std::map<std::string, sdbus::Variant>>())
        data[uuid] = bytes.get<std::vector<uint8_t>>();
    return data;
}

const sdbus::Variant* Find(const std::map<std::string, sdbus::Variant>& properties, const char* name)
{
    auto it = properties.find(name);
    return it == properties.end() ? nullptr : &it->second;
}
} // namespace

// Everything the object's D-Bus handlers touch: they hold it, so it outlives
// them even when the object itself goes while one of them runs.
struct DBusDeviceInfo::State
{
    std::string path;
    const std::shared_ptr<SerialQueue> queue = SerialQueue::Create("BlueZ device object");
    mutable std::mutex mutex; // guards the values, the pending callbacks and the owner's proxy
    std::string address;
    uint16_t productId = 0;
    uint16_t vendorId = 0;
    std::vector<std::string> uuids;
    std::optional<uint32_t> deviceClass;
    std::string name;
    bool connected = false;
    bool paired = false;
    uint8_t batteryLevel = 100;
    ManufacturerData manufacturerData;
    ServiceData serviceData;
    int16_t rssi = 0;

    Event<bool> ConnectedChanged;
    Event<bool> PairedChanged;
    Event<uint8_t> BatteryLevelChanged;
    Event<const ManufacturerData&> ManufacturerDataChanged;
    Event<const ServiceData&> ServiceDataChanged;
    Event<int16_t> RssiChanged;

    std::atomic<bool> released{false};
    uint64_t lastCallId = 0;
    std::map<uint64_t, Callback> pendingCalls;

    template <typename T>
    void Store(T& field, T value)
    {
        std::lock_guard lock(mutex);
        field = std::move(value);
    }

    Callback TakePending(uint64_t id)
    {
        std::lock_guard lock(mutex);
        auto it = pendingCalls.find(id);
        if (it == pendingCalls.end())
            return {};
        Callback callback = std::move(it->second);
        pendingCalls.erase(it);
        return callback;
    }

    void SetBattery(uint8_t level)
    {
        Store(batteryLevel, level);
        BatteryLevelChanged.Fire(level);
    }

    // Members of one "PropertiesChanged" of "org.bluez.Device1", in a fixed
    // order; a malformed one throws and leaves the rest unapplied. Without
    // fire the values are only stored.
    void ApplyDeviceChanges(const std::map<std::string, sdbus::Variant>& changed, bool fire = true)
    {
        if (const auto* value = Find(changed, "Modalias"))
        {
            auto [vendor, product] = DBusDeviceInfo::ParseModalias(value->get<std::string>());
            std::lock_guard lock(mutex);
            vendorId = vendor;
            productId = product;
        }
        if (const auto* value = Find(changed, "Connected"))
        {
            bool now = value->get<bool>();
            Store(connected, now);
            if (fire)
                ConnectedChanged.Fire(now);
        }
        if (const auto* value = Find(changed, "Paired"))
        {
            bool now = value->get<bool>();
            Store(paired, now);
            if (fire)
                PairedChanged.Fire(now);
        }
        if (const auto* value = Find(changed, "ManufacturerData"))
        {
            ManufacturerData now = ReadManufacturerData(*value);
            Store(manufacturerData, now);
            if (fire)
                ManufacturerDataChanged.Fire(now);
        }
        if (const auto* value = Find(changed, "ServiceData"))
        {
            ServiceData now = ReadServiceData(*value);
            Store(serviceData, now);
            if (fire)
                ServiceDataChanged.Fire(now);
        }
        if (const auto* value = Find(changed, "RSSI"))
        {
            int16_t now = value->get<int16_t>();
            Store(rssi, now);
            if (fire)
                RssiChanged.Fire(now);
        }
    }

    // True when no member of the report has a listener to tell.
    bool NobodyListens(const std::map<std::string, sdbus::Variant>& changed)
    {
        auto quiet = [&](const char* name, auto& event) { return !changed.count(name) || event.ListenerCount() == 0; };
        return quiet("Connected", ConnectedChanged) && quiet("Paired", PairedChanged) &&
               quiet("ManufacturerData", ManufacturerDataChanged) && quiet("ServiceData", ServiceDataChanged) &&
               quiet("RSSI", RssiChanged);
    }

    // One report of one interface; every member present fires its event.
    void ApplyChanges(const std::string& interface, const std::map<std::string, sdbus::Variant>& changed)
    {
        if (interface == DeviceInterface)
        {
            ApplyDeviceChanges(changed);
        }
        else if (interface == BatteryInterface)
        {
            if (const auto* value = Find(changed, "Percentage"))
            {
                uint8_t level = value->get<uint8_t>();
                SetBattery(level);
                Logger::Log(LogLevel::Trace, "Battery level notif: %u", static_cast<unsigned>(level));
            }
        }
    }

    // The members of a full property read whose values differ from the ones
    // kept; members that fire no event are kept as they are.
    std::map<std::string, sdbus::Variant> Differing(const std::string& interface,
                                                    const std::map<std::string, sdbus::Variant>& all)
    {
        std::map<std::string, sdbus::Variant> differing;
        auto keepIf = [&](const char* name, auto differs) {
            if (const auto* value = Find(all, name); value != nullptr && differs(*value))
                differing.emplace(name, *value);
        };
        std::lock_guard lock(mutex);
        if (interface == DeviceInterface)
        {
            keepIf("Modalias", [&](const sdbus::Variant& v) {
                return DBusDeviceInfo::ParseModalias(v.get<std::string>()) != std::make_pair(vendorId, productId);
            });
            keepIf("Connected", [&](const sdbus::Variant& v) { return v.get<bool>() != connected; });
            keepIf("Paired", [&](const sdbus::Variant& v) { return v.get<bool>() != paired; });
            keepIf("ManufacturerData",
                   [&](const sdbus::Variant& v) { return ReadManufacturerData(v) != manufacturerData; });
            keepIf("ServiceData", [&](const sdbus::Variant& v) { return ReadServiceData(v) != serviceData; });
            keepIf("RSSI", [&](const sdbus::Variant& v) { return v.get<int16_t>() != rssi; });
        }
        else if (interface == BatteryInterface)
        {
            keepIf("Percentage", [&](const sdbus::Variant& v) { return v.get<uint8_t>() != batteryLevel; });
        }
        return differing;
    }

    // On the loop thread: the report is read there and applied on the queue.
    void OnPropertiesChanged(const std::shared_ptr<State>& self, sdbus::Message& signal)
    {
        if (released)
            return;
        std::string interface;
        std::map<std::string, sdbus::Variant> changed;
        try
        {
            signal >> interface >> changed;
        }
        catch (const std::exception& e)
        {
            Logger::Log(LogLevel::Error, "Failed to handle PropertiesChanged for %s: %s", path.c_str(), e.what());
            return;
        }
        // A report that tells nobody anything, for an object with no work
        // waiting, is only stored, here: that takes no wait, and waking a
        // thread for it would cost more than the report itself. A listener
        // that comes meanwhile has come after it.
        if (interface == DeviceInterface && queue->Idle() && NobodyListens(changed))
        {
            try
            {
                ApplyDeviceChanges(changed, false);
            }
            catch (const std::exception& e)
            {
                Logger::Log(LogLevel::Error, "Failed to handle PropertiesChanged for %s: %s", path.c_str(), e.what());
            }
            return;
        }
        queue->Post([self, interface = std::move(interface), changed = std::move(changed)] {
            self->Apply(interface, changed);
        });
    }

    void Apply(const std::string& interface, const std::map<std::string, sdbus::Variant>& changed)
    {
        if (released)
            return;
        try
        {
            ApplyChanges(interface, changed);
        }
        catch (const std::exception& e)
        {
            Logger::Log(LogLevel::Error, "Failed to handle PropertiesChanged for %s: %s", path.c_str(), e.what());
        }
    }

    // Answer to the "GetAll" sent once the object follows its own reports:
    // whatever changed between "InterfacesAdded" and then is applied as if it
    // had been reported (the lock is released before anything fires).
    void OnReread(const std::string& interface, const sdbus::Error* error,
                  const std::map<std::string, sdbus::Variant>& all)
    {
        if (released)
            return;
        if (error != nullptr)
        {
            // Not fatal: the values from "InterfacesAdded" stay.
            Logger::Log(LogLevel::Warning, "Properties of %s (%s) not re-read: %s", path.c_str(), interface.c_str(),
                        error->what());
            return;
        }
        try
        {
            ApplyChanges(interface, Differing(interface, all));
        }
        catch (const std::exception& e)
        {
            Logger::Log(LogLevel::Error, "Failed to handle PropertiesChanged for %s: %s", path.c_str(), e.what());
        }
    }
};

DBusDeviceInfo::DBusDeviceInfo(const sdbus::ObjectPath& path, const Interfaces& interfaces)
    : state(std::make_shared<State>()),
      ConnectedChanged(state->ConnectedChanged),
      PairedChanged(state->PairedChanged),
      BatteryLevelChanged(state->BatteryLevelChanged),
      ManufacturerDataChanged(state->ManufacturerDataChanged),
      ServiceDataChanged(state->ServiceDataChanged),
      RssiChanged(state->RssiChanged)
{
    State& s = *state;
    s.path = path;
    connection = BluezConnection::Get();
    // Made here, released on the loop thread: a reply it delivers there may
    // still be running when the object lets go of it.
    std::shared_ptr<BluezConnection> loop = connection;
    proxy = std::shared_ptr<sdbus::IProxy>(sdbus::createProxy(connection->Connection(), "org.bluez", path).release(),
                                           [loop](sdbus::IProxy* released) { loop->Post([released] { delete released; }); });

    const auto& device = interfaces.at(DeviceInterface);
    if (const auto* value = Find(device, "Address"))
        s.address = value->get<std::string>();
    if (const auto* value = Find(device, "Modalias"))
        std::tie(s.vendorId, s.productId) = ParseModalias(value->get<std::string>());
    for (const auto& [name, properties] : interfaces)
        if (const auto* value = Find(properties, "UUIDs"))
            for (auto& uuid : value->get<std::vector<std::string>>())
                s.uuids.push_back(std::move(uuid));
    if (const auto* value = Find(device, "Class"))
        s.deviceClass = value->get<uint32_t>();
    const auto* name = Find(device, "Name");
    s.name = name != nullptr ? name->get<std::string>() : s.address;
    if (const auto* value = Find(device, "Connected"))
        s.connected = value->get<bool>();
    if (const auto* value = Find(device, "Paired"))
        s.paired = value->get<bool>();
    if (const auto* value = Find(device, "ManufacturerData"))
        s.manufacturerData = ReadManufacturerData(*value);
    if (const auto* value = Find(device, "ServiceData"))
        s.serviceData = ReadServiceData(*value);
    if (const auto* value = Find(device, "RSSI"))
        s.rssi = value->get<int16_t>();
    // Nobody can listen yet, so the values read here fire nothing.
    auto battery = interfaces.find(BatteryInterface);
    if (battery != interfaces.end())
    {
        if (const auto* value = Find(battery->second, "Percentage"))
        {
            s.batteryLevel = value->get<uint8_t>();
            Logger::Log(LogLevel::Trace, "Battery level init: %u", static_cast<unsigned>(s.batteryLevel));
        }
    }

    std::shared_ptr<State> shared = state;
    // Follows its reports from here on (one match rule serves every object).
    watchId = connection->Watch(path, [shared](sdbus::Message& signal) { shared->OnPropertiesChanged(shared, signal); });
    // A report sent between "InterfacesAdded" and now may not have reached
    // this object: read the values once more now that it follows them. The
    // answers reach the object's queue in order with its reports.
    std::vector<std::string> reread{DeviceInterface};
    if (battery != interfaces.end())
        reread.emplace_back(BatteryInterface);
    for (const auto& interface : reread)
    {
        auto reply = OnQueue<const sdbus::Error*, const std::map<std::string, sdbus::Variant>&>(
            s.queue, "device GetAll reply",
            [shared, interface](const sdbus::Error* error, const std::map<std::string, sdbus::Variant>& all) {
                shared->OnReread(interface, error, all);
            });
        try
        {
            proxy->callMethodAsync("GetAll").onInterface(PropertiesInterface).withTimeout(CallTimeout)
                .withArguments(interface)
                .uponReplyInvoke([reply](const sdbus::Error* error, std::map<std::string, sdbus::Variant> all) {
                    reply(error, all);
                });
        }
        catch (const sdbus::Error& e)
        {
            Logger::Log(LogLevel::Warning, "Properties of %s (%s) not re-read: %s", path.c_str(), interface.c_str(),
                        e.what());
        }
    }
}

DBusDeviceInfo::~DBusDeviceInfo()
{
    ReleaseProxy();
}

void DBusDeviceInfo::ReleaseProxy()
{
    state->released = true;
    std::shared_ptr<sdbus::IProxy> handle;
    std::map<uint64_t, Callback> pending;
    uint64_t watch = 0;
    {
        std::lock_guard lock(state->mutex);
        handle = std::move(proxy);
        watch = std::exchange(watchId, 0);
        pending.swap(state->pendingCalls);
    }
    if (watch != 0)
        connection->Unwatch(state->path, watch);
    handle.reset();
    // Their answers can no longer arrive.
    if (!pending.empty())
        state->queue->Post([pending = std::move(pending)] {
            for (auto& [id, callback] : pending)
            {
                sdbus::Error error("org.bluez.Error.Failed", "The device object was removed");
                if (callback)
                    callback(&error);
            }
        });
}

bool DBusDeviceInfo::IsReleased() const
{
    return state->released;
}

std::string DBusDeviceInfo::GetAddress() const
{
    std::lock_guard lock(state->mutex);
    return state->address;
}

std::string DBusDeviceInfo::GetName() const
{
    std::lock_guard lock(state->mutex);
    return state->name;
}

uint16_t DBusDeviceInfo::GetVendorId() const
{
    std::lock_guard lock(state->mutex);
    return state->vendorId;
}

uint16_t DBusDeviceInfo::GetProductId() const
{
    std::lock_guard lock(state->mutex);
    return state->productId;
}

std::vector<std::string> DBusDeviceInfo::GetUuids() const
{
    std::lock_guard lock(state->mutex);
    return state->uuids;
}

std::optional<uint32_t> DBusDeviceInfo::GetClass() const
{
    std::lock_guard lock(state->mutex);
    return state->deviceClass;
}

bool DBusDeviceInfo::IsConnected() const
{
    std::lock_guard lock(state->mutex);
    return state->connected;
}

bool DBusDeviceInfo::IsPaired() const
{
    std::lock_guard lock(state->mutex);
    return state->paired;
}

uint8_t DBusDeviceInfo::GetBatteryLevel() const
{
    std::lock_guard lock(state->mutex);
    return state->batteryLevel;
}

DBusDeviceInfo::ManufacturerData DBusDeviceInfo::GetManufacturerData() const
{
    std::lock_guard lock(state->mutex);
    return state->manufacturerData;
}

DBusDeviceInfo::ServiceData DBusDeviceInfo::GetServiceData() const
{
    std::lock_guard lock(state->mutex);
    return state->serviceData;
}

int16_t DBusDeviceInfo::GetRssi() const
{
    std::lock_guard lock(state->mutex);
    return state->rssi;
}

const std::string& DBusDeviceInfo::GetPath() const
{
    return state->path;
}

const std::shared_ptr<SerialQueue>& DBusDeviceInfo::Queue() const
{
    return state->queue;
}

void DBusDeviceInfo::Connect()
{
    CallNoReply("Connect");
}

void DBusDeviceInfo::Disconnect()
{
    CallNoReply("Disconnect");
}

void DBusDeviceInfo::ConnectAsync(Callback callback)
{
    CallAsync("Connect", std::move(callback));
}

void DBusDeviceInfo::DisconnectAsync(Callback callback)
{
    CallAsync("Disconnect", std::move(callback));
}

void DBusDeviceInfo::CallNoReply(const char* method)
{
    std::shared_ptr<sdbus::IProxy> handle;
    {
        std::lock_guard lock(state->mutex);
        handle = proxy;
    }
    if (!handle)
        return;
    handle->callMethod(method).onInterface(DeviceInterface).dontExpectReply();
}

void DBusDeviceInfo::CallAsync(const char* method, Callback callback)
{
    std::shared_ptr<sdbus::IProxy> handle;
    uint64_t id = 0;
    {
        std::lock_guard lock(state->mutex);
        handle = proxy;
        if (handle)
        {
            id = ++state->lastCallId;
            state->pendingCalls[id] = std::move(callback);
        }
    }
    if (!handle)
    {
        sdbus::Error error("org.bluez.Error.Failed", "The device object was removed");
        if (callback)
            callback(&error);
        return;
    }
    std::shared_ptr<State> shared = state;
    auto reply = OnQueue<const sdbus::Error*>(state->queue, "device call reply", [shared, id](const sdbus::Error* error) {
        if (Callback pending = shared->TakePending(id))
            pending(error);
    });
    try
    {
        handle->callMethodAsync(method).onInterface(DeviceInterface).withTimeout(CallTimeout)
            .uponReplyInvoke([reply](const sdbus::Error* error) { reply(error); });
    }
    catch (const sdbus::Error&)
    {
        state->TakePending(id); // never called: the caller sees the exception
        throw;
    }
}

void DBusDeviceInfo::OnBatteryAdded(const Interfaces& interfaces)
{
    auto battery = interfaces.find(BatteryInterface);
    if (battery == interfaces.end())
        return;
    const auto* value = Find(battery->second, "Percentage");
    if (value == nullptr)
        return;
    uint8_t level = value->get<uint8_t>();
    state->queue->Post([shared = state, level] {
        shared->SetBattery(level);
        Logger::Log(LogLevel::Trace, "Battery level add: %u", static_cast<unsigned>(level));
    });
}

void DBusDeviceInfo::OnAnnouncedAgain(const Interfaces& interfaces)
{
    if (state->released)
        return;
    state->queue->Post([shared = state, interfaces] {
        if (shared->released)
            return;
        for (const char* interface : {DeviceInterface, BatteryInterface})
        {
            auto properties = interfaces.find(interface);
            if (properties != interfaces.end())
                shared->Apply(interface, shared->Differing(interface, properties->second));
        }
    });
}

std::pair<uint16_t, uint16_t> DBusDeviceInfo::ParseModalias(const std::string& modalias)
{
    static const std::regex pattern("v([0-9A-Fa-f]{4})p([0-9A-Fa-f]{4})", std::regex::ECMAScript);
    std::smatch match;
    if (!std::regex_search(modalias, match, pattern))
        return {0, 0};
    try
    {
        return {static_cast<uint16_t>(std::stoul(match[1].str(), nullptr, 16)),
                static_cast<uint16_t>(std::stoul(match[2].str(), nullptr, 16))};
    }
    catch (const std::exception&)
    {
        return {0, 0};
    }
}
} // namespace HushwaverCore
