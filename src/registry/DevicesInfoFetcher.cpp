#include "registry/DevicesInfoFetcher.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <set>
#include <stdexcept>
#include <utility>

#include "audio/MediaController.h"
#include "audio/PulseAudioClient.h"
#include "bluetooth/DBusBasedBleAdvertisingService.h"
#include "bluetooth/DBusDeviceInfo.h"
#include "core/Disposer.h"
#include "core/Logger.h"
#include "core/SerialQueue.h"
#include "core/SettingsService.h"
#include "devices/Device.h"
#include "devices/DeviceKindDescriptor.h"

namespace HushwaverCore
{
namespace
{
DeviceKind KindNow(const DBusDeviceInfo& object)
{
    return DeviceKind::Identify(object.GetVendorId(), object.GetProductId(), object.GetUuids(), object.GetName());
}

// Whether a device can be made of the object as BlueZ describes it now: it
// identifies a kind that this build makes devices of.
bool CanHoldADevice(const DBusDeviceInfo& object)
{
    const DeviceKind kind = KindNow(object);
    return kind.descriptor && kind.descriptor->create;
}

// Whether a device made as one kind serves a headset told as the other: the
// same kind and model (a model tells how the earbuds link and speak).
bool SameDevice(const DeviceKind& made, const DeviceKind& told)
{
    return made.descriptor == told.descriptor && made.model == told.model;
}
} // namespace

DevicesInfoFetcher::DevicesInfoFetcher(const std::shared_ptr<SettingsService>& settings)
    : settingsService(settings)
{
    pulseAudioClient = std::make_shared<PulseAudioClient>();
    mediaController = std::make_shared<MediaController>();
    bleAdvertisingService = std::make_shared<DBusBasedBleAdvertisingService>(dbusService);

    settingUpdatedListenerId = settingsService->SettingUpdated.Subscribe(
        [this](unsigned long, const UpdatedSettingNotification& notification) { OnSettingUpdated(notification); });

    // BlueZ's announcements are followed before the objects read at start-up
    // are made into devices: a headset paired meanwhile is announced to the
    // registry, and each object's device is made on its queue, once.
    pairedAddedListenerId = dbusService.PairedDeviceAdded.Subscribe(
        [this](unsigned long, std::shared_ptr<DBusDeviceInfo> info) { OnDeviceAdded(info); });
    removedListenerId = dbusService.DeviceRemoved.Subscribe(
        [this](unsigned long, std::shared_ptr<DBusDeviceInfo> info) { OnDeviceRemoved(info); });
    poweredListenerId = dbusService.GetAdapter().PoweredChanged.Subscribe(
        [this](unsigned long, bool powered) { OnAdapterPoweredChanged(powered); });

    CreateKnownDevices();
    UpdateBleServiceState();

    for (const auto& [path, info] : dbusService.GetDevices())
        Logger::Log(LogLevel::Info, "Device with address (known): %s", info->GetAddress().c_str());
}

DevicesInfoFetcher::~DevicesInfoFetcher()
{
    // No device is made, inserted or replaced from here on: the flag is set
    // under the lock under which the map takes a device or hands one out.
    // The service lets go of every BlueZ object then: a device being made
    // for one (its first connect, inside its creation on the object's queue)
    // gives up whatever waits on the earbuds, as it would were the object
    // removed, so the announcements' work waited for below ends at once. An
    // announcement whose work began before the flag was set is of an object
    // in that list. No device ends in that work: a replaced one ends in a
    // job of its own, which is waited for with the bound, as a removed one's.
    std::map<std::shared_ptr<DBusDeviceInfo>, Followed> followed;
    {
        std::lock_guard lock(mutex);
        stopping = true;
        followed.swap(watched);
    }
    for (const auto& [path, info] : dbusService.GetDevices())
        info->ReleaseProxy();

    // No BlueZ or settings listener may reach the registry once teardown
    // starts, nor an announcement's work handed on behind a replaced device.
    followed.clear();
    dbusService.PairedDeviceAdded.Unsubscribe(pairedAddedListenerId);
    dbusService.DeviceRemoved.Unsubscribe(removedListenerId);
    dbusService.GetAdapter().PoweredChanged.Unsubscribe(poweredListenerId);
    settingsService->SettingUpdated.Unsubscribe(settingUpdatedListenerId);
    lifeline->End();

    try
    {
        std::lock_guard lock(bleMutex);
        if (bleServiceStarted)
            bleAdvertisingService->StopScan();
        bleServiceStarted = false;
    }
    catch (const std::exception& error)
    {
        Logger::Log(LogLevel::Error, "Failed to stop the BLE service: %s", error.what());
    }

    std::map<std::string, Entry> remaining;
    std::vector<Departing> removed;
    {
        std::lock_guard lock(mutex);
        remaining.swap(devices);
        activeDevice.reset();
        removed.swap(departing);
    }
    // Every device's life ends with the registry: all are halted at once (a
    // connection being made gives up), then each ends in its object's work,
    // and they are waited for together, for Device::EndBound at most, since
    // a sound server that never answers may hold one. So are the removed and
    // replaced devices whose end, in a job of its own, has not finished.
    std::vector<std::shared_ptr<Device>> ending;
    for (auto& [address, entry] : remaining)
    {
        entry.device->ConnectedChanged.Unsubscribe(entry.connectedListenerId);
        entry.device->Halt();
        ending.push_back(entry.device);
    }
    remaining.clear();
    for (const auto& device : ending)
        device->GetDeviceInfo()->Queue()->Post([device] { device->End(); });
    std::vector<std::shared_ptr<SerialQueue>> queues;
    for (const auto& entry : removed)
    {
        if (auto device = entry.device.lock())
        {
            device->Halt();
            ending.push_back(std::move(device));
        }
        if (auto endQueue = entry.queue.lock())
            queues.push_back(std::move(endQueue));
    }
    removed.clear();
    const auto deadline = std::chrono::steady_clock::now() + Device::EndBound;
    bool ended = true;
    for (const auto& device : ending)
    {
        ended = device->AwaitEnd(deadline) && ended;
        queues.push_back(device->GetDeviceInfo()->Queue());
    }
    ending.clear();

    // Work still running for a headset (its end) holds its device, which
    // then goes to the disposer: both are waited for here, so that no device
    // outlives the services it uses; not past a device that did not end.
    if (!ended)
        return;
    for (const auto& [path, info] : dbusService.GetDevices())
        info->Queue()->Drain();
    for (const auto& queue : queues)
        queue->Drain();
    Disposer::Flush();
}

std::map<std::string, std::shared_ptr<Device>> DevicesInfoFetcher::GetDevices()
{
    std::map<std::string, std::shared_ptr<Device>> copy;
    std::lock_guard lock(mutex);
    for (const auto& [address, entry] : devices)
        copy.emplace(address, entry.device);
    return copy;
}

std::shared_ptr<Device> DevicesInfoFetcher::GetDevice(const std::string& address)
{
    return FindByAddress(address);
}

std::shared_ptr<Device> DevicesInfoFetcher::FindByAddress(const std::string& address)
{
    for (const auto& [key, device] : GetDevices())
    {
        const auto info = device->GetDeviceInfo();
        if (info && info->GetAddress() == address)
            return device;
    }
    return nullptr;
}

std::shared_ptr<Device> DevicesInfoFetcher::GetActiveDevice()
{
    std::shared_ptr<Device> active;
    {
        std::lock_guard lock(mutex);
        // Out of the map (removed, replaced or moving to another object of
        // the headset) before the one who took it out has updated the
        // active device.
        if (activeDevice && IsRegistered(activeDevice))
            active = activeDevice;
    }
    // BlueZ let go of its object (the device halted then) before the
    // removal's work, which clears the active device, reached its queue.
    if (active && (active->HasEnded() || active->GetDeviceInfo()->IsReleased()))
        return nullptr;
    return active;
}

bool DevicesInfoFetcher::IsDefaultAdapterEnabled()
{
    return dbusService.GetAdapter().IsPowered();
}

void DevicesInfoFetcher::SetCapabilities(const nlohmann::json& request)
{
    Logger::Log(LogLevel::Info, "DevicesInfoFetcher::SetCapabilities");
    if (!request.is_object() || !request.contains("arguments") || !request["arguments"].is_object() ||
        !request["arguments"].contains("address") || !request["arguments"].contains("capabilities"))
    {
        Logger::Log(LogLevel::Info, "Error: missing required fields in SetCapabilities");
        return;
    }
    const auto& arguments = request["arguments"];
    const auto& address = arguments["address"].get_ref<const std::string&>();
    if (auto device = FindByAddress(address))
        device->SetCapabilities(arguments["capabilities"]);
}

void DevicesInfoFetcher::EnableDefaultBluetoothAdapter()
{
    dbusService.EnableDefaultBluetoothAdapter();
}

void DevicesInfoFetcher::EnableDefaultBluetoothAdapter(std::function<void(const sdbus::Error*)> callback)
{
    dbusService.EnableDefaultBluetoothAdapter(std::move(callback));
}

void DevicesInfoFetcher::DisableDefaultBluetoothAdapter()
{
    dbusService.DisableDefaultBluetoothAdapter();
}

void DevicesInfoFetcher::DisableDefaultBluetoothAdapter(std::function<void(const sdbus::Error*)> callback)
{
    dbusService.DisableDefaultBluetoothAdapter(std::move(callback));
}

void DevicesInfoFetcher::ConnectDevice(const std::string& address)
{
    if (auto device = FindByAddress(address))
        device->Connect();
}

void DevicesInfoFetcher::DisconnectDevice(const std::string& address)
{
    if (auto device = FindByAddress(address))
        device->Disconnect();
}

std::shared_ptr<Device> DevicesInfoFetcher::TryCreateDevice(const std::shared_ptr<DBusDeviceInfo>& info,
                                                            DeviceKind& kind)
{
    const std::string name = info->GetName();
    const std::vector<std::string> uuids = info->GetUuids();
    Logger::Log(LogLevel::Debug, "%s (%s)", name.c_str(), info->GetAddress().c_str());
    Logger::Log(LogLevel::Debug, "    Vendor: %d", static_cast<int>(info->GetVendorId()));
    Logger::Log(LogLevel::Debug, "    Product: %d", static_cast<int>(info->GetProductId()));
    Logger::Log(LogLevel::Debug, "    Services:");
    for (const auto& uuid : uuids)
        Logger::Log(LogLevel::Debug, "        %s", uuid.c_str());

    kind = DeviceKind::Identify(info->GetVendorId(), info->GetProductId(), uuids, name);
    return CreateDeviceOfKind(kind, info);
}

std::shared_ptr<Device> DevicesInfoFetcher::CreateDeviceOfKind(const DeviceKind& kind,
                                                               const std::shared_ptr<DBusDeviceInfo>& info)
{
    if (!kind.descriptor)
        return nullptr;
    if (!kind.descriptor->create)
    {
        // The first kind that recognises the headset decides. This build
        // cannot make devices of that kind yet, so the headset gets no device
        // rather than a device of another kind.
        Logger::Log(LogLevel::Debug, "    No device: %s headsets are not supported by this build",
                    kind.descriptor->name);
        return nullptr;
    }
    return kind.descriptor->create(
        info, DeviceServices{pulseAudioClient, settingsService, mediaController, bleAdvertisingService});
}

std::shared_ptr<SerialQueue> DevicesInfoFetcher::HeadsetWorkElsewhere(const std::shared_ptr<DBusDeviceInfo>& info)
{
    const std::string address = info->GetAddress();
    const auto& own = info->Queue();
    if (const auto it = making.find(address); it != making.end() && it->second != own)
        return it->second;
    for (const auto& entry : departing)
    {
        if (entry.address != address || *entry.ended)
            continue;
        if (auto queue = entry.queue.lock(); queue && queue != own)
            return queue;
    }
    return nullptr;
}

DevicesInfoFetcher::Turn DevicesInfoFetcher::TakeTurn(const std::shared_ptr<DBusDeviceInfo>& info)
{
    Turn turn;
    std::lock_guard lock(mutex);
    // An object BlueZ has let go of (its turn came behind another object's
    // work, and it went meanwhile) gets no device: its removal may have run
    // already, and nothing would take the device out again.
    if (stopping || info->IsReleased())
        return turn;
    // Made already (at start-up, or by an earlier announcement), or another
    // adapter's object of the same headset holds the address.
    const auto it = devices.find(info->GetAddress());
    const auto holder = it == devices.end() ? nullptr : it->second.device->GetDeviceInfo();
    if (holder && (holder == info || !holder->IsReleased()))
        return turn;
    // The headset has one link at a time, under whichever adapter: a device
    // of it being made, or still ending, on another object's queue (its
    // removed object's, or that of another new object of it) goes first.
    if ((turn.behind = HeadsetWorkElsewhere(info)))
    {
        turn.what = Turn::Wait;
        return turn;
    }
    if (holder)
    {
        // The device of the headset's removed object, whose removal has not
        // run: it ends before this object's device is made.
        turn.replaced = std::move(it->second);
        devices.erase(it);
        Replaced(turn.replaced.device, info);
        turn.what = Turn::Replace;
        return turn;
    }
    making[info->GetAddress()] = info->Queue();
    // How the headset's device came to be made, by whichever of its
    // objects' jobs takes the turn: an heir's own announcement may come
    // before the job that passed the device to it.
    if (const auto record = handing.find(info->GetAddress()); record != handing.end())
    {
        turn.handed = record->second;
        handing.erase(record);
    }
    turn.what = Turn::Make;
    return turn;
}

void DevicesInfoFetcher::Made(const std::shared_ptr<DBusDeviceInfo>& info)
{
    std::lock_guard lock(mutex);
    if (const auto it = making.find(info->GetAddress()); it != making.end() && it->second == info->Queue())
        making.erase(it);
}

std::shared_ptr<Device> DevicesInfoFetcher::MakeDevice(const std::shared_ptr<DBusDeviceInfo>& info, Handed& handed)
{
    Turn turn = TakeTurn(info);
    handed = turn.handed;
    switch (turn.what)
    {
    case Turn::None:
        return nullptr;
    case Turn::Wait:
        // This object's queue stays closed until that work is done, and looks
        // again behind it: no thread waits meanwhile.
        try
        {
            info->Queue()->Follow(*turn.behind);
        }
        catch (const std::logic_error& error)
        {
            Logger::Log(LogLevel::Error, "%s: no device: its other object waits for this one: %s",
                        info->GetAddress().c_str(), error.what());
            return nullptr;
        }
        Lifeline::Post(lifeline, *info->Queue(), [this, info] { AddDevice(info); });
        return nullptr;
    case Turn::Replace:
        // The device is made in the job behind the replaced one's end.
        LetGoOfReplaced(std::move(turn.replaced));
        Lifeline::Post(lifeline, *info->Queue(), [this, info] { AddDevice(info); });
        return nullptr;
    case Turn::Make:
        break;
    }

    // An heir that makes no device gives it back, once it is no longer
    // marked as making it; a turn handed back, or the object's own, that
    // makes none leaves the headset without a device, and without a place
    // to take back.
    const auto none = [&] {
        Made(info);
        if (handed != Handed::Over)
        {
            std::lock_guard lock(mutex);
            ForgetTheMoveUnlessPending(info->GetAddress());
            return;
        }
        {
            std::lock_guard lock(mutex);
            madeNone.insert(info);
        }
        Logger::Log(LogLevel::Info, "Device with address (none made of %s): %s", info->GetPath().c_str(),
                    info->GetAddress().c_str());
        HandOver(info, Handed::Back);
    };
    std::shared_ptr<Device> device;
    DeviceKind kind;
    Entry replaced;
    bool inserted = false;
    try
    {
        device = TryCreateDevice(info, kind);
        inserted = device && Insert(info, device, kind, replaced);
    }
    catch (...)
    {
        none();
        throw;
    }
    if (!device)
    {
        none();
        return nullptr;
    }
    Made(info);
    if (!inserted)
        return nullptr;
    if (!replaced.device)
        return device;
    // The holder's object went while this device was being made: its
    // object's removal no longer finds it, so its life ends here, before
    // this device is heard of.
    LetGoOfReplaced(std::move(replaced));
    Lifeline::Post(lifeline, *info->Queue(), [this, device, handed] { Announce(device, handed); });
    return nullptr;
}

void DevicesInfoFetcher::AddDevice(const std::shared_ptr<DBusDeviceInfo>& info)
{
    try
    {
        Handed handed = Handed::No;
        if (auto device = MakeDevice(info, handed))
            Announce(device, handed);
    }
    catch (const std::exception& error)
    {
        Logger::Log(LogLevel::Error, "Failed to add device: %s", error.what());
    }
}

void DevicesInfoFetcher::Announce(const std::shared_ptr<Device>& device, Handed handed)
{
    const std::string address = device->GetAddress();
    DeviceAdded.Fire(device);
    if (!HeardOf(device, handed))
        DeviceListChanged.Fire(device);
    UpdateBleServiceState();
    // Its object may have lost the headset's connection to another one
    // while the device was being made.
    FollowTheConnection(address);
}

bool DevicesInfoFetcher::HeardOf(const std::shared_ptr<Device>& device, Handed handed)
{
    // The headset connected through the heir's adapter, or made again as
    // what it is, is heard to connect there (the registry's own listener
    // comes first, so the active device changes before clients hear of the
    // connection).
    const bool heard = handed != Handed::No && device->AnnounceConnected();
    // A headset paired while the service runs is connected already (BlueZ
    // connects it to pair it), as is one BlueZ announces again while
    // connected: it becomes the active device when there is none.
    UpdateActiveDevice();
    // The place the headset's device held as it moved was given back above
    // if it could be. Only while the device is still the headset's: it may
    // have moved on since, and recorded that move's place.
    std::lock_guard lock(mutex);
    if (IsRegistered(device))
        activeMoved.erase(device->GetAddress());
    return heard;
}

void DevicesInfoFetcher::ForgetTheMoveUnlessPending(const std::string& address)
{
    if (devices.count(address) == 0 && making.count(address) == 0 && handing.count(address) == 0)
        activeMoved.erase(address);
}

void DevicesInfoFetcher::HandOver(const std::shared_ptr<DBusDeviceInfo>& removed, std::optional<Handed> handed)
{
    const std::string address = removed->GetAddress();
    {
        std::lock_guard lock(mutex);
        if (stopping || devices.count(address) != 0 || making.count(address) != 0)
            return;
    }
    // The objects by path: of the headset's that BlueZ still has, paired
    // there, that can hold a device, the first connected one takes the
    // device over (the device lives where the headset is connected), else
    // the first. Its queue follows this removal and the old device's end
    // behind it (DBusService), and so does its new device; should the old device still be ending when the
    // job runs, the turn waits behind it. An heir that BlueZ lets go of
    // before its job runs makes nothing (TakeTurn), and its own removal,
    // which finds no device, hands the device on to the next; so does an
    // heir that is no longer paired when its turn comes. Should the heir
    // have lost the connection meanwhile, its device follows it (Announce).
    std::shared_ptr<DBusDeviceInfo> heir;
    for (const auto& [path, object] : dbusService.GetDevices())
    {
        if (object == removed || object->GetAddress() != address || object->IsReleased() || !object->IsPaired() ||
            !CanHoldADevice(*object))
            continue;
        if (!heir)
            heir = object;
        if (object->IsConnected())
        {
            heir = object;
            break;
        }
    }
    {
        std::lock_guard lock(mutex);
        // Made meanwhile, or being made, by another object of the headset.
        if (stopping || devices.count(address) != 0 || making.count(address) != 0)
            return;
        const auto record = handing.find(address);
        if (!heir)
        {
            if (record != handing.end())
                handing.erase(record);
            ForgetTheMoveUnlessPending(address);
            return;
        }
        // Recorded before the heir's job is posted: whichever job of the
        // headset's objects takes the turn makes the device as it came.
        const Handed how = handed ? *handed : record != handing.end() ? record->second : Handed::Over;
        handing[address] = how;
    }
    PassTo(heir);
    Logger::Log(LogLevel::Info, "Device with address (handed over to %s): %s", heir->GetPath().c_str(),
                address.c_str());
}

void DevicesInfoFetcher::PassTo(const std::shared_ptr<DBusDeviceInfo>& heir)
{
    Lifeline::Post(lifeline, *heir->Queue(), [this, heir] {
        if (heir->IsPaired())
            AddDevice(heir);
        else
            HandOver(heir);
    });
}

void DevicesInfoFetcher::FollowTheConnection(const std::string& address)
{
    // Under mutex: the object holding the headset's device, when the device
    // may have to move. No device: it is being made or moved, and is heard
    // of (Announce) or passed on in its own turn, which looks again.
    // Connected where it is, it stays; one whose object went is handed over
    // by that removal.
    const auto movable = [&]() -> std::shared_ptr<DBusDeviceInfo> {
        const auto it = devices.find(address);
        if (stopping || it == devices.end())
            return nullptr;
        auto holder = it->second.device->GetDeviceInfo();
        return holder->IsReleased() || holder->IsConnected() ? nullptr : holder;
    };
    {
        std::lock_guard lock(mutex);
        if (!movable())
            return;
    }
    const auto objects = dbusService.GetDevices();
    Entry moved;
    std::shared_ptr<DBusDeviceInfo> heir;
    {
        std::lock_guard lock(mutex);
        const auto holder = movable();
        if (!holder)
            return;
        const auto it = devices.find(address);
        for (const auto& [path, object] : objects)
        {
            if (object != holder && object->GetAddress() == address && !object->IsReleased() && object->IsPaired() &&
                object->IsConnected() && madeNone.count(object) == 0 && CanHoldADevice(*object))
            {
                heir = object;
                break;
            }
        }
        if (!heir)
            return;
        moved = std::move(it->second);
        devices.erase(it);
        handing[address] = Handed::Over;
        if (activeDevice == moved.device)
            activeMoved.insert(address);
        // Its end, in its object's work, is the one the heir's turn waits
        // behind (TakeTurn), as a removed device's.
        holder->Queue()->Post(Depart(moved.device, holder->Queue()));
    }
    // Nothing new begins on the old device meanwhile: a connection BlueZ
    // reported to its object before its end makes no link.
    moved.device->Halt();
    Logger::Log(LogLevel::Info, "Device with address (moved to %s): %s", heir->GetPath().c_str(), address.c_str());
    LetGoOfReplaced(std::move(moved));
    PassTo(heir);
}

void DevicesInfoFetcher::Watch(const std::shared_ptr<DBusDeviceInfo>& info)
{
    std::lock_guard lock(mutex);
    if (stopping || info->IsReleased() || watched.count(info) != 0)
        return;
    const std::weak_ptr<DBusDeviceInfo> weak = info;
    Followed followed;
    followed.connected = info->ConnectedChanged.SubscribeScoped([this, weak, line = lifeline](unsigned long, bool) {
        if (const auto object = weak.lock())
            line->Enter([&] {
                {
                    std::lock_guard lock(mutex);
                    madeNone.erase(object);
                }
                FollowTheConnection(object->GetAddress());
            });
    });
    followed.identity = info->IdentityChanged.SubscribeScoped(
        [this, weak, line = lifeline](unsigned long, const DBusDeviceInfo::Identity&) {
            if (const auto object = weak.lock())
                line->Enter([&] { FollowTheIdentity(object); });
        });
    watched.emplace(info, std::move(followed));
}

void DevicesInfoFetcher::FollowTheIdentity(const std::shared_ptr<DBusDeviceInfo>& info)
{
    const std::string address = info->GetAddress();
    const DeviceKind told = KindNow(*info);
    // A report that tells no kind, or one this build makes no devices of,
    // keeps what the headset has: after a service search BlueZ's UUIDs only
    // grow, and what they told before still holds.
    if (!told.descriptor || !told.descriptor->create)
        return;
    enum
    {
        Nothing,
        Make,   // the object's turn to make the headset's device
        Follow, // another object of the headset holds it
        Remake,
    } what = Nothing;
    Entry remade;
    {
        std::lock_guard lock(mutex);
        if (stopping || info->IsReleased() || !info->IsPaired())
            return;
        // A turn of the object's that made none has its next chance here.
        madeNone.erase(info);
        const auto it = devices.find(address);
        if (it == devices.end())
        {
            // Unless the headset's device is being made, moved or made
            // again: that turn tells the kind from what BlueZ says then.
            if (making.count(address) == 0 && handing.count(address) == 0)
                what = Make;
        }
        else if (it->second.device->GetDeviceInfo() != info)
        {
            what = Follow;
        }
        else if (!SameDevice(it->second.kind, told))
        {
            remade = std::move(it->second);
            devices.erase(it);
            handing[address] = Handed::Remade;
            if (activeDevice == remade.device)
                activeMoved.insert(address);
            // Its end, in the object's work, is the one the new device is
            // made behind, and one the stop waits for with its bound.
            info->Queue()->Post(Depart(remade.device, info->Queue()));
            what = Remake;
        }
    }
    switch (what)
    {
    case Nothing:
        return;
    case Make:
        // Behind whatever the object's queue holds: a replaced device's end
        // posted by the turn before this report, and the making behind it.
        Lifeline::Post(lifeline, *info->Queue(), [this, info] { AddDevice(info); });
        return;
    case Follow:
        FollowTheConnection(address);
        return;
    case Remake:
        break;
    }
    // Nothing new begins on the old device meanwhile.
    remade.device->Halt();
    Logger::Log(LogLevel::Info, "Device with address (made again as %s): %s", told.descriptor->name, address.c_str());
    LetGoOfReplaced(std::move(remade));
    Lifeline::Post(lifeline, *info->Queue(), [this, info] { AddDevice(info); });
}

bool DevicesInfoFetcher::Insert(const std::shared_ptr<DBusDeviceInfo>& info, const std::shared_ptr<Device>& device,
                                const DeviceKind& kind, Entry& replaced)
{
    // The registry's own connection listener comes first on the device, so an
    // active-device change is announced before the connection change itself.
    const unsigned long id =
        device->ConnectedChanged.Subscribe([this](unsigned long, bool) { UpdateActiveDevice(); });
    bool inserted = false;
    {
        std::lock_guard lock(mutex);
        if (stopping)
        {
            // Made while the stop began: it ends with the others.
            info->Queue()->Post(Depart(device, info->Queue()));
        }
        else
        {
            auto [it, added] = devices.emplace(info->GetAddress(), Entry{device, id, kind});
            const auto holder = added ? nullptr : it->second.device->GetDeviceInfo();
            if (!added && holder && holder->IsReleased())
            {
                // The headset's object from before BlueZ came back, whose
                // removal has not been handled yet: the new object takes its
                // place.
                replaced = std::exchange(it->second, Entry{device, id, kind});
                Replaced(replaced.device, info);
                added = true;
            }
            inserted = added;
            // The headset has its device again.
            if (inserted)
                handing.erase(info->GetAddress());
        }
    }
    if (!inserted)
        device->ConnectedChanged.Unsubscribe(id);
    return inserted;
}

void DevicesInfoFetcher::LetGoOfReplaced(Entry replaced)
{
    DeviceRemoved.Fire(replaced.device);
    replaced.device->ConnectedChanged.Unsubscribe(replaced.connectedListenerId);
    UpdateActiveDevice();
    DeviceListChanged.Fire(replaced.device);
}

void DevicesInfoFetcher::Replaced(const std::shared_ptr<Device>& device, const std::shared_ptr<DBusDeviceInfo>& info)
{
    // Its object's removal no longer finds it: its life ends here, in a job
    // of its own, which the stop waits for with its bound (the end may wait
    // on a sound server or on what goes out to the earbuds). Posted at once,
    // so that whoever finds it departing and follows the queue follows its
    // end; it runs behind the caller's work all the same.
    info->Queue()->Post(Depart(device, info->Queue()));
}

std::function<void()> DevicesInfoFetcher::Depart(const std::shared_ptr<Device>& device,
                                                 const std::shared_ptr<SerialQueue>& queue)
{
    std::erase_if(departing, [](const Departing& entry) { return *entry.ended || entry.device.expired(); });
    const auto info = device->GetDeviceInfo();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    departing.push_back(Departing{device, queue, info ? info->GetAddress() : std::string(), ended});
    return [device, ended] {
        device->End();
        *ended = true;
    };
}

void DevicesInfoFetcher::CreateKnownDevices()
{
    std::map<std::string, Entry> previous;
    {
        std::lock_guard lock(mutex);
        previous.swap(devices);
        activeDevice.reset();
    }
    for (auto& [address, entry] : previous)
        entry.device->ConnectedChanged.Unsubscribe(entry.connectedListenerId);
    previous.clear();

    // The connected objects first, then the others, each in path order: a
    // headset paired under two adapters gets its device from the object
    // through which it is connected, else from hci0's object before hci1's.
    // Each on its object's queue, which the registry follows from then on:
    // after an announcement that made it already, or before one that then
    // finds it made. What a kind's Create throws reaches the caller, as it
    // would here.
    const auto paired = dbusService.GetPairedDevices();
    std::vector<std::shared_ptr<DBusDeviceInfo>> known;
    for (const auto& [path, info] : dbusService.GetDevices())
        if (paired.count(info) != 0)
            known.push_back(info);
    std::stable_partition(known.begin(), known.end(),
                          [](const std::shared_ptr<DBusDeviceInfo>& info) { return info->IsConnected(); });
    std::set<std::string> addresses;
    for (const auto& info : known)
    {
        addresses.insert(info->GetAddress());
        std::exception_ptr failure;
        info->Queue()->Post([this, info, &failure] {
            try
            {
                Watch(info);
                // A connection that moved to this object meanwhile, from
                // one made into a device before it, came with a record.
                Handed handed = Handed::No;
                if (auto device = MakeDevice(info, handed))
                {
                    DeviceAdded.Fire(device);
                    if (handed != Handed::No)
                        HeardOf(device, handed);
                }
            }
            catch (...)
            {
                failure = std::current_exception();
            }
        });
        info->Queue()->Drain();
        if (failure)
            std::rethrow_exception(failure);
    }

    UpdateActiveDevice();
    // A connection that moved while the devices were made.
    for (const auto& address : addresses)
        FollowTheConnection(address);

    size_t count = 0;
    {
        std::lock_guard lock(mutex);
        count = devices.size();
    }
    Logger::Log(LogLevel::Info, "Devices created: %zu", count);
}

void DevicesInfoFetcher::UpdateActiveDevice()
{
    std::shared_ptr<Device> previous;
    std::shared_ptr<Device> current;
    {
        std::lock_guard lock(mutex);
        previous = activeDevice;
        if (activeDevice && (!IsRegistered(activeDevice) || !CanBeActive(activeDevice)))
            activeDevice.reset();
        // A headset whose link moved to another of its objects takes its
        // place back, once connected there.
        for (auto it = activeMoved.begin(); it != activeMoved.end();)
        {
            const auto entry = devices.find(*it);
            if (entry != devices.end() && CanBeActive(entry->second.device))
            {
                activeDevice = entry->second.device;
                it = activeMoved.erase(it);
            }
            else
            {
                ++it;
            }
        }
        if (!activeDevice)
        {
            // The walk goes on to the end: the connected device whose address
            // sorts last becomes the active one.
            for (const auto& [address, entry] : devices)
                if (CanBeActive(entry.device))
                    activeDevice = entry.device;
        }
        current = activeDevice;
    }
    if (current != previous)
        ActiveDeviceChanged.Fire(current);
}

bool DevicesInfoFetcher::IsRegistered(const std::shared_ptr<Device>& device)
{
    const auto info = device->GetDeviceInfo();
    const auto it = info ? devices.find(info->GetAddress()) : devices.end();
    return it != devices.end() && it->second.device == device;
}

bool DevicesInfoFetcher::CanBeActive(const std::shared_ptr<Device>& device)
{
    // A connection BlueZ reported before it let go of the object is followed
    // in turn, after the device has ended: that device is gone all the same.
    const auto info = device->GetDeviceInfo();
    return info && info->IsConnected() && !info->IsReleased() && !device->HasEnded();
}

bool DevicesInfoFetcher::HasDeviceUsingAdvertisements()
{
    const auto all = GetDevices();
    return std::any_of(all.begin(), all.end(),
                       [](const auto& entry) { return entry.second->kind.usesAdvertisements; });
}

void DevicesInfoFetcher::UpdateBleServiceState()
{
    // Whoever switches the service looks again as long as someone asked
    // meanwhile. A caller that finds a switch in progress leaves its request
    // to it instead of waiting: the switch waits for BlueZ's discovery calls,
    // and the caller may be a headset's queue or the WebSocket thread. A
    // switch that fails logs it and leaves the state as it was, so the next
    // look, or the next request, tries again.
    bleRecheck = true;
    while (bleRecheck)
    {
        std::unique_lock lock(bleMutex, std::try_to_lock);
        if (!lock.owns_lock())
            return;
        while (bleRecheck.exchange(false))
            SwitchBleService();
    }
}

void DevicesInfoFetcher::SwitchBleService()
{
    const auto node = settingsService->GetNode("hushwaver", "animation");
    if (!node || !node->is_boolean())
    {
        Logger::Log(LogLevel::Error, "Failed to read animation setting");
        return;
    }

    const bool wanted = node->as_boolean()->get() && HasDeviceUsingAdvertisements();
    try
    {
        if (wanted && !bleServiceStarted)
        {
            bleAdvertisingService->StartListening();
            bleAdvertisingService->StartScan(true);
            bleServiceStarted = true;
            Logger::Log(LogLevel::Debug, "Ble service started");
        }
        else if (!wanted && bleServiceStarted)
        {
            bleAdvertisingService->StopScan();
            bleServiceStarted = false;
            Logger::Log(LogLevel::Debug, "Ble service stopped");
        }
    }
    catch (const std::exception& error)
    {
        // A discovery error must not undo the setting change or the start-up
        // that asked for the switch; the next update tries again.
        Logger::Log(LogLevel::Error, "Failed to switch the BLE service: %s", error.what());
    }
}

void DevicesInfoFetcher::OnSettingUpdated(const UpdatedSettingNotification& notification)
{
    if (notification.section == "hushwaver" && notification.key == "animation")
        UpdateBleServiceState();
}

void DevicesInfoFetcher::OnAdapterPoweredChanged(bool powered)
{
    DefaultAdapterEnabledChanged.Fire(powered);
}

void DevicesInfoFetcher::OnDeviceAdded(const std::shared_ptr<DBusDeviceInfo>& info)
{
    const std::string address = info->GetAddress();
    Logger::Log(LogLevel::Debug, "OnDeviceAdded: %s", address.c_str());
    Logger::Log(LogLevel::Info, "Device with address (add): %s", address.c_str());
    Watch(info);
    AddDevice(info);
    // Paired where it is connected (BlueZ connects a headset to pair it),
    // while the object holding the headset's device is not.
    FollowTheConnection(address);
}

void DevicesInfoFetcher::OnDeviceRemoved(const std::shared_ptr<DBusDeviceInfo>& info)
{
    const std::string address = info->GetAddress();
    Logger::Log(LogLevel::Debug, "OnDeviceRemoved: %s", address.c_str());

    // Only the device made for this very object: after BlueZ came back, the
    // address may already belong to the device of its new object. It is
    // taken out as it is found, so that a new object of the headset that
    // replaces it meanwhile (TakeTurn) and this removal never both hand it
    // out, and clients hear it leave once.
    Entry removed;
    std::function<void()> end;
    decltype(watched)::node_type followed;
    {
        std::lock_guard lock(mutex);
        followed = watched.extract(info);
        madeNone.erase(info);
        const auto it = devices.find(address);
        if (it != devices.end() && it->second.device->GetDeviceInfo() == info)
        {
            removed = std::move(it->second);
            devices.erase(it);
            // Its end, behind this removal, is one the stop waits for with
            // its bound, not for this removal; a new object of the headset
            // makes its device behind it.
            end = Depart(removed.device, info->Queue());
        }
    }
    if (!removed.device)
    {
        UpdateActiveDevice();
        // An heir the device was handed over to, gone before its turn came.
        HandOver(info);
        return;
    }

    DeviceRemoved.Fire(removed.device);
    removed.device->ConnectedChanged.Unsubscribe(removed.connectedListenerId);
    UpdateBleServiceState();
    UpdateActiveDevice();
    DeviceListChanged.Fire(removed.device);

    // Its life ends with its object, in the object's work right behind this
    // removal (a job posted before it), once nobody hears of it any more: the
    // headset's next object, whose work follows, finds its link closed.
    info->AfterRemoval(std::move(end));
    // The headset still paired under another adapter keeps a device there.
    HandOver(info, Handed::Over);
}
} // namespace HushwaverCore
