#include "devices/Device.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <utility>

#include <sdbus-c++/Error.h>

#include "audio/PulseAudioClient.h"
#include "bluetooth/Client.h"
#include "bluetooth/DBusProxyHandle.h"
#include "bluetooth/DBusDeviceInfo.h"
#include "core/Disposer.h"
#include "core/JsonWriter.h"
#include "core/Logger.h"
#include "core/SettingsService.h"

namespace HushwaverCore
{
namespace
{
// The device whose own thread this is (its client's reader inside one of the
// device's client listeners, or one of its reconnect threads).
thread_local const Device* ownThreadDevice = nullptr;

class OwnThreadMark
{
public:
    explicit OwnThreadMark(const Device* device) : previous(ownThreadDevice) { ownThreadDevice = device; }
    ~OwnThreadMark() { ownThreadDevice = previous; }
    OwnThreadMark(const OwnThreadMark&) = delete;
    OwnThreadMark& operator=(const OwnThreadMark&) = delete;

private:
    const Device* previous;
};

const char* BoolText(bool value)
{
    return value ? "true" : "false";
}
} // namespace

Device::Device(const DeviceKindDescriptor& kind, std::shared_ptr<DBusDeviceInfo> deviceInfo,
               const DeviceServices& services)
    : kind(kind), deviceInfo(std::move(deviceInfo)), pulseAudioClient(services.pulseAudioClient),
      settingsService(services.settingsService), mediaController(services.mediaController)
{
}

Device::~Device()
{
    Logger::Log(LogLevel::Debug, "Device::~Device");
}

void Device::Deleter::Destroy(Device* device) noexcept
{
    // Torn down while the kind's own members still exist, then destroyed.
    device->TearDown();
    delete device;
}

void Device::Deleter::operator()(Device* device) const noexcept
{
    // Nor in BlueZ's work, where the teardown's joins and releases could wait
    // for the very work that let go.
    if (ownThreadDevice != device && !InBluezWork())
    {
        Destroy(device);
        return;
    }
    // The last reference went on one of this device's own threads, which the
    // teardown joins, or in BlueZ's work: the disposer finishes it once this
    // thread has left.
    try
    {
        Disposer::Dispose([device] { Destroy(device); });
    }
    catch (const std::exception& e)
    {
        Logger::Log(LogLevel::Error, "Device: cannot hand over its destruction, kept alive: %s", e.what());
    }
}

void Device::MarkEnded()
{
    {
        std::lock_guard lock(life->mutex);
        if (life->ended)
            return;
        life->ended = true;
    }
    life->changed.notify_all();
    if (client)
        client->GiveUp();
}

bool Device::HasEnded() const
{
    std::lock_guard lock(life->mutex);
    return life->ended;
}

bool Device::EndHasBegun() const
{
    std::lock_guard lock(life->mutex);
    return life->ending;
}

void Device::Halt()
{
    MarkEnded();
    if (!servicesLetGo.exchange(true))
        Guarded("error while letting go of services", [&] { LetGoOfServices(); });
}

void Device::End()
{
    Halt();
    {
        std::lock_guard lock(life->mutex);
        if (std::exchange(life->ending, true))
            return;
    }
    EndWhatRuns();
    {
        std::lock_guard lock(life->mutex);
        life->finished = true;
    }
    life->changed.notify_all();
}

bool Device::AwaitEnd(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock lock(life->mutex);
    if (life->changed.wait_until(lock, deadline, [&] { return life->finished; }))
        return true;
    lock.unlock();
    Logger::Log(LogLevel::Error, "%s: its threads did not end in time; they keep the device until they do",
                GetName().c_str());
    return false;
}

void Device::EndWhatRuns() noexcept
{
    try
    {
        MarkEnded();
        // 1. Reconnect threads: one that waits ends at once, one that starts
        //    the client stops at the next start packet.
        std::vector<RestartThread> threads;
        {
            std::lock_guard lock(restartThreadsMutex);
            threads.swap(restartThreads);
        }
        for (auto& entry : threads)
            if (entry.thread.joinable())
                entry.thread.join();

        // 2. Starts under way elsewhere (BlueZ's work, Init) stop the same way.
        {
            std::unique_lock lock(life->mutex);
            life->changed.wait(lock, [&] { return life->starts == 0; });
        }

        // 3. The capabilities end while the link is still up (the earbuds
        //    hear a stream switched off), once nobody listens to them any
        //    more: a departing device's capabilities are not heard of.
        if (!capabilitiesEnded.exchange(true))
        {
            capabilityRelays.clear();
            for (const auto& capability : capabilities)
                capability->End();
        }

        // 4. The link, once what the capabilities sent on their way out has
        //    gone: once Stop returns the reader and writer have ended. Then
        //    the state, for good; nobody is told, since the capabilities,
        //    which follow it, have ended.
        if (client)
        {
            client->AwaitSent(SentBound);
            client->Stop();
        }
        clientState = ClientState::Stopped;
    }
    catch (const std::exception& e)
    {
        Logger::Log(LogLevel::Error, "Error: Device::EndWhatRuns: %s", e.what());
    }
    catch (...)
    {
        Logger::Log(LogLevel::Error, "Error: Device::EndWhatRuns: unknown exception");
    }
}

void Device::TearDown() noexcept
{
    try
    {
        // 1. Everything the device runs, so no packet, reconnect or capability
        //    thread reaches what is destroyed below (the last reference never
        //    goes on one of the device's own threads: see the deleter).
        EndWhatRuns();
        clientData.Reset();
        clientConnectionLost.Reset();

        // 2. BlueZ listeners (the capability relays went with the end).
        bluezConnected.Reset();
        bluezBattery.Reset();

        // 3. The capabilities, in creation order.
        for (auto& capability : capabilities)
            capability.reset();
        capabilities.clear();
    }
    catch (const std::exception& e)
    {
        Logger::Log(LogLevel::Error, "Error: Device::TearDown: %s", e.what());
    }
    catch (...)
    {
        Logger::Log(LogLevel::Error, "Error: Device::TearDown: unknown exception");
    }
}

void Device::Guarded(const char* what, const std::function<void()>& work)
{
    try
    {
        work();
    }
    catch (const std::exception& e)
    {
        Logger::Log(LogLevel::Error, "%s: %s: %s", GetName().c_str(), what, e.what());
    }
}

void Device::CallBluez(const char* verb, const std::function<void(DBusDeviceInfo&)>& call,
                       const CompletionCallback& onError)
{
    try
    {
        call(*deviceInfo);
    }
    catch (const sdbus::Error& e)
    {
        Logger::Log(LogLevel::Error, "%s: %s failed: %s", GetName().c_str(), verb, e.what());
        if (onError)
            onError(&e);
    }
}

bool Device::IsStartDataNoLongerNeeded()
{
    return false;
}

uint16_t Device::GetVendorId()
{
    auto info = GetDeviceInfo();
    return info ? info->GetVendorId() : 0;
}

uint16_t Device::GetProductId()
{
    auto info = GetDeviceInfo();
    return info ? info->GetProductId() : 0;
}

std::string Device::GetName() const
{
    auto info = GetDeviceInfo();
    return info ? info->GetName() : std::string();
}

std::string Device::GetAddress() const
{
    auto info = GetDeviceInfo();
    return info ? info->GetAddress() : std::string();
}

// ---- Per-device settings ----

std::string Device::GetSettingsSection() const
{
    std::string section = GetAddress();
    for (char& c : section)
        if (c == ':')
            c = '_';
    return section;
}

std::optional<int64_t> Device::GetIntSetting(const std::string& key) const
{
    auto node = settingsService->GetNode(GetSettingsSection(), key);
    if (node && node->is_integer())
        return node->as_integer()->get();
    return std::nullopt;
}

std::optional<bool> Device::GetBoolSetting(const std::string& key) const
{
    auto node = settingsService->GetNode(GetSettingsSection(), key);
    if (node && node->is_boolean())
        return node->as_boolean()->get();
    return std::nullopt;
}

std::optional<std::string> Device::GetStringSetting(const std::string& key) const
{
    auto node = settingsService->GetNode(GetSettingsSection(), key);
    if (node && node->is_string())
        return node->as_string()->get();
    return std::nullopt;
}

void Device::SetBoolSetting(const std::string& key, bool value)
{
    settingsService->Set(GetSettingsSection(), key, value);
}

void Device::SetIntSetting(const std::string& key, int64_t value)
{
    settingsService->Set(GetSettingsSection(), key, value);
}

void Device::SetStringSetting(const std::string& key, const std::string& value)
{
    settingsService->Set(GetSettingsSection(), key, value);
}

// ---- Requests ----

void Device::SendData(const std::vector<uint8_t>& data)
{
    if (client)
        client->SendData(data);
}

void Device::WriteJson(JsonWriter& writer, bool withCapabilities)
{
    const auto info = GetDeviceInfo();
    writer.BeginObject();
    writer.Key("address").String(info ? info->GetAddress() : std::string());
    if (withCapabilities)
    {
        // In name order, each name once: the last available capability that has it.
        std::vector<const Capability*> shown;
        for (const auto& capability : capabilities)
        {
            if (!capability->available)
                continue;
            auto same = std::find_if(shown.begin(), shown.end(),
                                     [&](const Capability* other) { return other->name == capability->name; });
            if (same != shown.end())
                *same = capability.get();
            else
                shown.push_back(capability.get());
        }
        std::sort(shown.begin(), shown.end(), [](const Capability* a, const Capability* b) { return a->name < b->name; });
        writer.Key("capabilities").BeginObject();
        for (const Capability* capability : shown)
        {
            writer.Key(capability->name);
            capability->WriteJson(writer);
        }
        writer.EndObject();
    }
    writer.Key("color").Int(GetIntSetting("color").value_or(0));
    writer.Key("connected").Bool(info ? info->IsConnected() : false);
    writer.Key("model").Unsigned(GetProductId());
    writer.Key("name").String(info ? info->GetName() : std::string());
    writer.Key("vendor").Unsigned(GetVendorId());
    writer.EndObject();
}

void Device::SetCapabilities(const nlohmann::json& request)
{
    for (const auto& capability : capabilities)
        capability->SetFromJson(request);
}

void Device::ConnectAsync(CompletionCallback callback)
{
    CallBluez("Connect", [&](DBusDeviceInfo& info) { info.ConnectAsync(callback); }, callback);
}

void Device::DisconnectAsync(CompletionCallback callback)
{
    CallBluez("Disconnect", [&](DBusDeviceInfo& info) { info.DisconnectAsync(callback); }, callback);
}

void Device::Connect()
{
    CallBluez("Connect", [](DBusDeviceInfo& info) { info.Connect(); }, nullptr);
}

void Device::Disconnect()
{
    CallBluez("Disconnect", [](DBusDeviceInfo& info) { info.Disconnect(); }, nullptr);
}

// ---- Connection lifecycle ----

void Device::Init()
{
    const std::string name = GetName();
    Logger::Log(LogLevel::Info, "%s: Init", name.c_str());
    const auto relay = [this](unsigned long, const Capability& changed) {
        CapabilityChanged.Fire(changed);
        Logger::Log(LogLevel::Debug, "%s: capability: %s changed", GetName().c_str(), changed.name.c_str());
    };
    for (const auto& capability : capabilities)
        capabilityRelays.push_back(capability->Changed.SubscribeScoped(relay));

    // Every listener below starts by taking a strong reference, so the device
    // cannot be destroyed in the middle of a chain of listeners; when the last
    // reference goes at the end of a client listener, the deleter hands the
    // destruction to the disposer.
    std::weak_ptr<Device> weak = weak_from_this();
    if (client)
    {
        clientData = client->DataReceived.SubscribeScoped(
            [this, weak](unsigned long, const std::vector<uint8_t>& data) {
                OwnThreadMark mark(this);
                if (auto self = weak.lock())
                    self->OnClientData(data);
            });
        clientConnectionLost = client->ConnectionLost.SubscribeScoped([this, weak](unsigned long, const std::string&) {
            OwnThreadMark mark(this);
            if (auto self = weak.lock())
                self->OnClientConnectionLost();
        });
    }

    bluezBattery = deviceInfo->BatteryLevelChanged.SubscribeScoped([weak](unsigned long, uint8_t percent) {
        if (auto self = weak.lock())
            self->OnBluezBattery(percent);
    });
    bluezConnected = deviceInfo->ConnectedChanged.SubscribeScoped([weak](unsigned long, bool value) {
        if (auto self = weak.lock())
            self->OnBluezConnected(value);
    });
    // The object gone, a start or reconnect waiting on the earbuds gives up
    // at once: the removal's work, where the device ends, may queue behind
    // the start.
    deviceInfo->WhenReleased([weak] {
        if (auto self = weak.lock())
            self->MarkEnded();
    });

    connected = deviceInfo->IsConnected();
    Logger::Log(LogLevel::Debug, "%s: Init:Connected %s", name.c_str(), BoolText(connected));

    if (connected && client)
    {
        // A headset paired while the service runs is made on its BlueZ
        // object's queue: its "Connected" reports wait for this start.
        if (StartClient())
            Logger::Log(LogLevel::Info, "%s _client started from Init", name.c_str());
        else
            Logger::Log(LogLevel::Info, "%s _client not started from Init: the device has ended", name.c_str());
    }
}

void Device::SetClientState(ClientState state)
{
    if (clientState.exchange(state) != state)
        ClientStateChanged.Fire(state);
}

void Device::OnClientData(const std::vector<uint8_t>& data)
{
    Guarded("error while handling received data", [&] {
        restartAttempts = 0;
        SetClientState(ClientState::Connected);
        OnDataReceived(data);
    });
}

void Device::OnClientConnectionLost()
{
    Guarded("error after a lost connection", [&] {
        Logger::Log(LogLevel::Info, "%s: client connection lost while still reported as connected",
                    GetName().c_str());
        RestartClientAfterConnectionLost();
    });
}

void Device::OnBluezBattery(uint8_t percent)
{
    Guarded("error while handling the battery level", [&] {
        Logger::Log(LogLevel::Debug, "%s: PropertiesChanged:HandsFreeBattery %u", GetName().c_str(),
                    static_cast<unsigned>(percent));
        HandsFreeBatteryChanged.Fire(percent);
    });
}

void Device::OnBluezConnected(bool value)
{
    Guarded("error while handling Connected", [&] {
        const std::string name = GetName();
        // What the object reports once the end has begun came after it (the
        // headset's connection moved to another of its objects, and back):
        // it is the next device's to tell. This one starts nothing.
        if (connected.exchange(value) != value && !EndHasBegun())
        {
            Logger::Log(LogLevel::Debug, "%s: PropertiesChanged:Connected %s", name.c_str(), BoolText(value));
            ConnectedChanged.Fire(value);
        }
        if (!client)
            return;
        FollowBluezConnected(value);
    });
}

bool Device::AnnounceConnected()
{
    bool heard = false;
    Guarded("error while announcing the connection", [&] {
        if (!connected || HasEnded())
            return;
        Logger::Log(LogLevel::Debug, "%s: connected through this object", GetName().c_str());
        heard = true;
        ConnectedChanged.Fire(true);
    });
    return heard;
}

void Device::FollowBluezConnected(bool value)
{
    Guarded("error while following Connected", [&] {
        // Each report with its own value, after the previous one finished:
        // they come one by one from the BlueZ object's queue.
        const std::string name = GetName();
        if (value)
        {
            restartAttempts = 0;
            // A report that came before the object's removal finds the
            // device ended: nothing starts.
            if (StartClient())
                Logger::Log(LogLevel::Info, "%s _client started from PropertiesChanged", name.c_str());
            else
                Logger::Log(LogLevel::Info, "%s _client not started from PropertiesChanged: the device has ended",
                            name.c_str());
        }
        else
        {
            client->Stop();
            SetClientState(ClientState::Stopped);
            Logger::Log(LogLevel::Info, "%s _client stopped from PropertiesChanged", name.c_str());
        }
    });
}

bool Device::StartClient()
{
    // A start is the device's work: none begins once the device has ended,
    // and the end waits for one under way.
    {
        std::lock_guard lock(life->mutex);
        if (life->ended)
            return false;
        ++life->starts;
    }
    struct StartDone
    {
        Life& life;
        ~StartDone()
        {
            {
                std::lock_guard lock(life.mutex);
                --life.starts;
            }
            life.changed.notify_all();
        }
    } done{*life};

    bool running = client->IsRunning();
    if (!running)
    {
        client->Start([this](Client& started) { SendStartData(started); });
        running = client->IsRunning();
    }
    if (running)
        OnClientStarted();
    else
        RestartClientAfterConnectionLost();
    return true;
}

void Device::SendStartData(Client& startedClient)
{
    for (const auto& packet : startData)
    {
        if (IsStartDataNoLongerNeeded())
        {
            Logger::Log(LogLevel::Debug, "%s: start data is no longer needed, skipping the rest", GetName().c_str());
            return;
        }
        startedClient.SendData(packet);
        // Resumes after a signal; only the device's end cuts it short.
        std::unique_lock lock(life->mutex);
        if (life->changed.wait_for(lock, StartDataPause, [&] { return life->ended; }))
            return;
    }
}

void Device::OnClientStarted()
{
    // The device may have ended meanwhile: its end stops the client and
    // leaves the state Stopped once this start is over, after the
    // capabilities have ended.
    if (HasEnded())
        return;
    SetClientState(ClientState::Connected);
    // BlueZ may have reported the headset gone while this thread was starting
    // the client; the thread that handled that report may have stopped the
    // client before it was started here.
    if (!connected)
    {
        client->Stop();
        SetClientState(ClientState::Stopped);
    }
}

void Device::RestartClientAfterConnectionLost()
{
    if (HasEnded())
        return;
    if (!connected)
    {
        SetClientState(ClientState::Stopped);
        return;
    }
    SetClientState(ClientState::Restarting);
    const std::string name = GetName();
    if (restartAttempts > MaxRestartAttempts - 1)
    {
        Logger::Log(LogLevel::Info, "%s: client did not stay connected, dropping client capabilities", name.c_str());
        SetClientState(ClientState::Stopped);
        return;
    }
    if (restartPending.exchange(true))
        return;
    const int attempt = ++restartAttempts;
    Logger::Log(LogLevel::Info, "%s: restarting the client, attempt %d of %d", name.c_str(), attempt,
                MaxRestartAttempts);
    StartRestartThread();
}

void Device::StartRestartThread()
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<Device> weak = weak_from_this();
    std::shared_ptr<Life> shared = life;

    std::lock_guard lock(restartThreadsMutex);
    // None once the device has ended: its end has taken the threads to join,
    // or takes them after this one is listed.
    if (HasEnded())
    {
        restartPending = false;
        return;
    }
    // Reap the reconnect threads that have finished.
    for (auto it = restartThreads.begin(); it != restartThreads.end();)
    {
        if (*it->done && it->thread.get_id() != std::this_thread::get_id())
        {
            it->thread.join();
            it = restartThreads.erase(it);
        }
        else
            ++it;
    }
    // Holds only a weak reference while it waits; the end cuts the wait short.
    std::thread thread([owner = this, weak, shared, done] {
        pthread_setname_np(pthread_self(), "bt-reconnect");
        OwnThreadMark mark(owner);
        {
            std::unique_lock wait(shared->mutex);
            if (shared->changed.wait_for(wait, RestartDelay, [&] { return shared->ended; }))
            {
                *done = true;
                return;
            }
        }
        if (auto self = weak.lock())
            self->RunRestartAttempt();
        *done = true;
    });
    restartThreads.push_back({std::move(thread), std::move(done)});
}

void Device::RunRestartAttempt()
{
    Guarded("error while restarting the client", [&] {
        restartPending = false;
        if (connected)
            StartClient();
    });
}
} // namespace HushwaverCore
