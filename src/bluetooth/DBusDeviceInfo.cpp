#include "bluetooth/DBusDeviceInfo.h"

#include <charconv>
#include <cstring>
#include <mutex>
#include <stdexcept>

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

// The bytes of every key; a value of another type throws sdbus::Error.
template <typename Key>
std::map<Key, std::vector<uint8_t>> ReadBytesByKey(const std::map<Key, sdbus::Variant>& values)
{
    std::map<Key, std::vector<uint8_t>> data;
    for (const auto& [key, bytes] : values)
        data.emplace(key, bytes.template get<std::vector<uint8_t>>());
    return data;
}

DBusDeviceInfo::ManufacturerData ReadManufacturerData(const sdbus::Variant& value)
{
    return ReadBytesByKey(value.get<std::map<uint16_t, sdbus::Variant>>());
}

DBusDeviceInfo::ServiceData ReadServiceData(const sdbus::Variant& value)
{
    return ReadBytesByKey(value.get<std::map<std::string, sdbus::Variant>>());
}

const sdbus::Variant* Find(const std::map<std::string, sdbus::Variant>& properties, const char* name)
{
    auto it = properties.find(name);
    return it == properties.end() ? nullptr : &it->second;
}

// The members of the two interfaces the object keeps, in the order a report
// applies them.
enum class Member
{
    Modalias,
    Connected,
    Paired,
    ManufacturerData,
    ServiceData,
    Rssi,
    Percentage,
    None
};

struct MemberName
{
    const char* name;
    Member member;
};
constexpr MemberName DeviceMembers[] = {{"Modalias", Member::Modalias},
                                        {"Connected", Member::Connected},
                                        {"Paired", Member::Paired},
                                        {"ManufacturerData", Member::ManufacturerData},
                                        {"ServiceData", Member::ServiceData},
                                        {"RSSI", Member::Rssi}};
constexpr MemberName BatteryMembers[] = {{"Percentage", Member::Percentage}};

template <typename T>
struct As
{
    using Type = T;
};

// One report of "org.bluez.Device1" or "org.bluez.Battery1" ("PropertiesChanged",
// or the members of a full read), holding only what the object keeps. Read
// straight from the message, without a variant per member: a crowd of
// strangers reports their RSSI many times a second.
struct Report
{
    enum class Interface
    {
        Device,
        Battery,
        Other
    };
    Interface interface = Interface::Other;
    std::optional<std::pair<uint16_t, uint16_t>> ids; // vendor and product, from "Modalias"
    std::optional<bool> connected;
    std::optional<bool> paired;
    std::optional<DBusDeviceInfo::ManufacturerData> manufacturerData;
    std::optional<DBusDeviceInfo::ServiceData> serviceData;
    std::optional<int16_t> rssi;
    std::optional<uint8_t> percentage;
    // The first member, in the order applied, whose value was not of its
    // type: the report stops there. Member::None when every member was.
    Member malformed = Member::None;
    std::string malformedWhy;

    void SetInterface(const char* name)
    {
        if (std::strcmp(name, DeviceInterface) == 0)
            interface = Interface::Device;
        else if (std::strcmp(name, BatteryInterface) == 0)
            interface = Interface::Battery;
        else
            interface = Interface::Other;
    }

    Member Find(const char* name) const
    {
        auto lookUp = [name](const auto& members) {
            for (const auto& [memberName, member] : members)
                if (std::strcmp(name, memberName) == 0)
                    return member;
            return Member::None;
        };
        switch (interface)
        {
        case Interface::Device:
            return lookUp(DeviceMembers);
        case Interface::Battery:
            return lookUp(BatteryMembers);
        default:
            return Member::None;
        }
    }

    // read(As<T>{}) gives the member's value as T, or throws when it is of
    // another type; what the conversion throws marks the member malformed.
    template <typename Read>
    void Take(Member member, Read&& read)
    {
        try
        {
            switch (member)
            {
            case Member::Modalias:
                ids = DBusDeviceInfo::ParseModalias(read(As<std::string>{}));
                break;
            case Member::Connected:
                connected = read(As<bool>{});
                break;
            case Member::Paired:
                paired = read(As<bool>{});
                break;
            case Member::ManufacturerData:
                manufacturerData = ReadBytesByKey(read(As<std::map<uint16_t, sdbus::Variant>>{}));
                break;
            case Member::ServiceData:
                serviceData = ReadBytesByKey(read(As<std::map<std::string, sdbus::Variant>>{}));
                break;
            case Member::Rssi:
                rssi = read(As<int16_t>{});
                break;
            case Member::Percentage:
                percentage = read(As<uint8_t>{});
                break;
            case Member::None:
                break;
            }
        }
        catch (const std::exception& e)
        {
            if (member < malformed)
            {
                malformed = member;
                malformedWhy = e.what();
            }
        }
    }

    // The interface's name, then its changed members; the invalidated names
    // that follow are not read. Throws sdbus::Error when the message is not of
    // that form.
    static Report Read(sdbus::Message& message)
    {
        Report report;
        char* interfaceName = nullptr;
        message >> interfaceName;
        report.SetInterface(interfaceName);
        if (report.interface == Interface::Other)
            return report;
        message.enterContainer("{sv}");
        std::string type;
        std::string contents;
        while (message.enterDictEntry("sv"))
        {
            char* name = nullptr;
            message >> name;
            const Member member = report.Find(name);
            message.peekType(type, contents);
            auto skip = [&] {
                sdbus::Variant skipped;
                message >> skipped;
            };
            if (member == Member::None)
                skip();
            else
                report.Take(member, [&](auto as) {
                    typename decltype(as)::Type value{};
                    if (contents != sdbus::signature_of<decltype(value)>::str())
                    {
                        skip();
                        throw sdbus::Error("org.freedesktop.DBus.Error.InvalidArgs",
                                           std::string(name) + " is of type " + contents);
                    }
                    message.enterVariant(contents);
                    message >> value;
                    message.exitVariant();
                    return value;
                });
            message.exitDictEntry();
        }
        message.clearFlags();
        message.exitContainer();
        return report;
    }

    // The same from the members of a full read.
    static Report Read(const std::string& interfaceName, const std::map<std::string, sdbus::Variant>& properties)
    {
        Report report;
        report.SetInterface(interfaceName.c_str());
        for (const auto& [name, value] : properties)
        {
            const Member member = report.Find(name.c_str());
            if (member != Member::None)
                report.Take(member, [&value = value](auto as) { return value.get<typename decltype(as)::Type>(); });
        }
        return report;
    }
};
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
    std::vector<std::function<void()>> whenReleased; // guarded by the mutex
    std::vector<std::function<void()>> afterRemoval; // guarded by the mutex
    bool afterRemovalRun = false;                    // guarded by the mutex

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

    // A report's members in order; a malformed one throws and leaves it and
    // the rest unapplied. Without fire the values are only stored.
    void ApplyReport(const Report& report, bool fire = true)
    {
        auto reached = [&](Member member) {
            if (report.malformed == member)
                throw std::runtime_error(report.malformedWhy);
        };
        auto apply = [&](Member member, const auto& value, auto& field, auto& event) {
            reached(member);
            if (!value)
                return;
            Store(field, *value);
            if (fire)
                event.Fire(*value);
        };
        reached(Member::Modalias);
        if (report.ids)
        {
            std::lock_guard lock(mutex);
            std::tie(vendorId, productId) = *report.ids;
        }
        apply(Member::Connected, report.connected, connected, ConnectedChanged);
        apply(Member::Paired, report.paired, paired, PairedChanged);
        apply(Member::ManufacturerData, report.manufacturerData, manufacturerData, ManufacturerDataChanged);
        apply(Member::ServiceData, report.serviceData, serviceData, ServiceDataChanged);
        apply(Member::Rssi, report.rssi, rssi, RssiChanged);
        reached(Member::Percentage);
        if (report.percentage)
        {
            SetBattery(*report.percentage);
            Logger::Log(LogLevel::Trace, "Battery level notif: %u", static_cast<unsigned>(*report.percentage));
        }
    }

    // True when no member of the report has a listener to tell.
    bool NobodyListens(const Report& report)
    {
        auto quiet = [](const auto& value, auto& event) { return !value || event.ListenerCount() == 0; };
        return report.interface == Report::Interface::Device && report.malformed == Member::None &&
               quiet(report.connected, ConnectedChanged) && quiet(report.paired, PairedChanged) &&
               quiet(report.manufacturerData, ManufacturerDataChanged) &&
               quiet(report.serviceData, ServiceDataChanged) && quiet(report.rssi, RssiChanged);
    }

    // The report without the members whose values are the ones kept.
    Report Differing(Report report)
    {
        auto drop = [](auto& value, const auto& kept) {
            if (value && *value == kept)
                value.reset();
        };
        std::lock_guard lock(mutex);
        drop(report.ids, std::make_pair(vendorId, productId));
        drop(report.connected, connected);
        drop(report.paired, paired);
        drop(report.manufacturerData, manufacturerData);
        drop(report.serviceData, serviceData);
        drop(report.rssi, rssi);
        drop(report.percentage, batteryLevel);
        return report;
    }

    // On the loop thread: the report is read there and applied on the queue.
    // The loop thread is where the object's removal is told from its reports:
    // once released here, nothing more is handed on, and whatever was handed
    // on before is applied in turn, ahead of the removal's work.
    void OnPropertiesChanged(const std::shared_ptr<State>& self, sdbus::Message& signal)
    {
        if (released)
            return;
        Report report;
        try
        {
            report = Report::Read(signal);
        }
        catch (const std::exception& e)
        {
            // Logged in the object's work, since writing a line may wait.
            queue->Post([self, why = std::string(e.what())] { self->LogFailure(why.c_str()); });
            return;
        }
        if (report.interface == Report::Interface::Other)
            return;
        // A report that tells nobody anything, for an object with no work
        // waiting, is only stored, here: that takes no wait, and waking a
        // thread for it would cost more than the report itself. A listener
        // may come between the look and the store and read the value from
        // before (Device::Init subscribes, then reads): who listens is looked
        // at again once the value is stored, and a report that has a listener
        // by then is applied once more in the object's work, with its events.
        // The listener reads the new value or hears it, or both.
        if (queue->Idle() && NobodyListens(report))
        {
            ApplyReport(report, false);
            if (NobodyListens(report))
                return;
        }
        queue->Post([self, report = std::move(report)] { self->Apply(report); });
    }

    // Also once the object is released: a report on the queue came before
    // the removal, and its listeners hear it before they hear of that.
    void Apply(const Report& report)
    {
        try
        {
            ApplyReport(report);
        }
        catch (const std::exception& e)
        {
            LogFailure(e.what());
        }
    }

    void LogFailure(const char* why)
    {
        Logger::Log(LogLevel::Error, "Failed to handle PropertiesChanged for %s: %s", path.c_str(), why);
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
        Apply(Differing(Report::Read(interface, all)));
    }
};

DBusDeviceInfo::DBusDeviceInfo(const sdbus::ObjectPath& path, const Interfaces& interfaces,
                               const std::vector<std::shared_ptr<SerialQueue>>& after)
    : state(std::make_shared<State>()),
      ConnectedChanged(state->ConnectedChanged),
      PairedChanged(state->PairedChanged),
      BatteryLevelChanged(state->BatteryLevelChanged),
      ManufacturerDataChanged(state->ManufacturerDataChanged),
      ServiceDataChanged(state->ServiceDataChanged),
      RssiChanged(state->RssiChanged)
{
    State& s = *state;
    for (const auto& earlier : after)
        s.queue->Follow(*earlier);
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
    // Nobody can listen yet, so the values read here fire nothing. Made on
    // the BlueZ loop thread, which writes no line: the line is the object's
    // first work.
    auto battery = interfaces.find(BatteryInterface);
    if (battery != interfaces.end())
    {
        if (const auto* value = Find(battery->second, "Percentage"))
        {
            s.batteryLevel = value->get<uint8_t>();
            s.queue->Post([level = s.batteryLevel] {
                Logger::Log(LogLevel::Trace, "Battery level init: %u", static_cast<unsigned>(level));
            });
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
            // In the object's work: the loop thread writes no line.
            s.queue->Post([path = std::string(path), interface, why = std::string(e.what())] {
                Logger::Log(LogLevel::Warning, "Properties of %s (%s) not re-read: %s", path.c_str(),
                            interface.c_str(), why.c_str());
            });
        }
    }
}

DBusDeviceInfo::~DBusDeviceInfo()
{
    ReleaseProxy();
}

namespace
{
// Keeps work until the moment it waits for has come (come, guarded by the
// mutex), else runs it at once, here.
template <typename Come>
void KeepUntil(std::mutex& mutex, const Come& come, std::vector<std::function<void()>>& kept,
               std::function<void()> work)
{
    {
        std::lock_guard lock(mutex);
        if (!come)
        {
            kept.push_back(std::move(work));
            return;
        }
    }
    work();
}
} // namespace

void DBusDeviceInfo::WhenReleased(std::function<void()> giveUp)
{
    KeepUntil(state->mutex, state->released, state->whenReleased, std::move(giveUp));
}

void DBusDeviceInfo::AfterRemoval(std::function<void()> work)
{
    KeepUntil(state->mutex, state->afterRemovalRun, state->afterRemoval, std::move(work));
}

void DBusDeviceInfo::RunAfterRemoval()
{
    std::vector<std::function<void()>> work;
    {
        std::lock_guard lock(state->mutex);
        state->afterRemovalRun = true;
        work.swap(state->afterRemoval);
    }
    for (auto& job : work)
        job();
}

void DBusDeviceInfo::ReleaseProxy()
{
    std::shared_ptr<sdbus::IProxy> handle;
    std::map<uint64_t, Callback> pending;
    std::vector<std::function<void()>> giveUps;
    uint64_t watch = 0;
    {
        std::lock_guard lock(state->mutex);
        state->released = true;
        handle = std::move(proxy);
        watch = std::exchange(watchId, 0);
        pending.swap(state->pendingCalls);
        giveUps.swap(state->whenReleased);
    }
    for (auto& giveUp : giveUps)
        giveUp();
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
        for (const char* interface : {DeviceInterface, BatteryInterface})
        {
            auto properties = interfaces.find(interface);
            if (properties != interfaces.end())
                shared->Apply(shared->Differing(Report::Read(interface, properties->second)));
        }
    });
}

std::pair<uint16_t, uint16_t> DBusDeviceInfo::ParseModalias(const std::string& modalias)
{
    // Four hexadecimal digits at the offset, if they are there.
    const auto hex4 = [&modalias](size_t at) -> std::optional<uint16_t> {
        if (at + 4 > modalias.size())
            return std::nullopt;
        const char* first = modalias.data() + at;
        uint16_t value = 0;
        const auto [end, error] = std::from_chars(first, first + 4, value, 16);
        if (error != std::errc{} || end != first + 4)
            return std::nullopt;
        return value;
    };
    for (size_t v = modalias.find('v'); v != std::string::npos; v = modalias.find('v', v + 1))
    {
        const auto vendor = hex4(v + 1);
        const auto product = vendor && v + 5 < modalias.size() && modalias[v + 5] == 'p' ? hex4(v + 6) : std::nullopt;
        if (product)
            return {*vendor, *product};
    }
    return {0, 0};
}
} // namespace HushwaverCore
