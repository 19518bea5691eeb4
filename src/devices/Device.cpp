#include "devices/Device.h"

#include <exception>
#include <stdexcept>
#include <system_error>

#include <sdbus-c++/Error.h>

#include "audio/PulseAudioClient.h"
#include "bluetooth/Client.h"
#include "bluetooth/DBusDeviceInfo.h"
#include "core/Logger.h"
#include "core/SettingsService.h"

namespace HushwaverCore
{
namespace
{
// The device whose client reader thread this is, while one of that device's
// client listeners runs on it.
thread_local const Device* readerThreadDevice = nullptr;

class ReaderThreadMark
{
public:
    explicit ReaderThreadMark(const Device* device) : previous(readerThreadDevice) { readerThreadDevice = device; }
    ~ReaderThreadMark() { readerThreadDevice = previous; }
    ReaderThreadMark(const ReaderThreadMark&) = delete;
    ReaderThreadMark& operator=(const ReaderThreadMark&) = delete;

private:
    const Device* previous;
};

const char* BoolText(bool value)
{
    return value ? "true" : "false";
}
} // namespace

Device::Device(std::shared_ptr<DBusDeviceInfo> deviceInfo, std::shared_ptr<PulseAudioClient> pulseAudioClient,
               std::shared_ptr<SettingsService> settingsService, std::shared_ptr<MediaController> mediaController)
    : deviceInfo(std::move(deviceInfo)), pulseAudioClient(std::move(pulseAudioClient)),
      settingsService(std::move(settingsService)), mediaController(std::move(mediaController))
{
}

Device::~Device()
{
    TearDown();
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
    if (readerThreadDevice != device)
    {
        Destroy(device);
        return;
    }
    // The last reference went on this device's own reader thread, inside a
    // client listener: stopping the client here would join the reader from
    // itself, and the client's event is still being fired. Finish elsewhere;
    // that thread waits for the reader to leave the listener.
    try
    {
        std::thread([device] { Destroy(device); }).detach();
    }
    catch (const std::system_error& e)
    {
        Logger::Log(LogLevel::Error, "Device: cannot hand over its destruction, kept alive: %s", e.what());
    }
}

void Device::TearDown() noexcept
{
    if (tornDown.exchange(true))
        return;
    try
    {
        // 1. The client first: once Stop returns its reader has ended, so no
        //    packet reaches a capability or event destroyed below.
        if (client)
        {
            client->Stop();
            client->DataReceived.Unsubscribe(clientDataListenerId);
            client->ConnectionLost.Unsubscribe(clientConnectionLostListenerId);
        }

        // 2. Reconnects waiting to run end now; a reconnect thread that holds
        //    the last reference is the one running this and is left to finish.
        {
            std::lock_guard lock(restartControl->mutex);
            restartControl->cancelled = true;
        }
        restartControl->wake.notify_all();
        std::vector<RestartThread> threads;
        {
            std::lock_guard lock(restartThreadsMutex);
            threads.swap(restartThreads);
        }
        for (auto& entry : threads)
        {
            if (entry.thread.get_id() == std::this_thread::get_id())
                entry.thread.detach();
            else if (entry.thread.joinable())
                entry.thread.join();
        }

        // 3. BlueZ listeners, then the capability relays.
        if (auto info = GetDeviceInfo())
        {
            info->ConnectedChanged.Unsubscribe(deviceInfoConnectedListenerId);
            info->BatteryLevelChanged.Unsubscribe(deviceInfoBatteryListenerId);
        }
        try
        {
            UnsubscribeCapabilitiesChanges();
        }
        catch (const std::exception& e)
        {
            Logger::Log(LogLevel::Error, "Error: Device::TearDown: %s", e.what());
            for (size_t i = 0; i < capabilityEventIds.size() && i < capabilities.size(); ++i)
                if (capabilities[i])
                    capabilities[i]->Changed.Unsubscribe(capabilityEventIds[i]);
            capabilityEventIds.clear();
        }

        // 4. The capabilities, in creation order.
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

std::shared_ptr<DBusDeviceInfo> Device::GetDeviceInfo() const
{
    std::lock_guard lock(mutex);
    return deviceInfo;
}

std::shared_ptr<PulseAudioClient> Device::GetPulseAudioClient() const
{
    std::lock_guard lock(mutex);
    return pulseAudioClient;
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

nlohmann::json Device::GetAsJson()
{
    auto info = GetDeviceInfo();
    nlohmann::json json = nlohmann::json::object();
    json["name"] = info ? info->GetName() : std::string();
    json["address"] = info ? info->GetAddress() : std::string();
    json["connected"] = info ? info->IsConnected() : false;
    json["model"] = GetProductId();
    json["vendor"] = GetVendorId();
    json["color"] = GetIntSetting("color").value_or(0);

    nlohmann::json merged = nlohmann::json::object();
    for (const auto& capability : capabilities)
    {
        nlohmann::json entry = capability->GetAsJson();
        if (entry.is_null())
            continue;
        for (auto& [key, value] : entry.items())
            merged[key] = value;
    }
    json["capabilities"] = std::move(merged);
    return json;
}

void Device::SetCapabilities(const nlohmann::json& request)
{
    for (const auto& capability : capabilities)
        capability->SetFromJson(request);
}

void Device::ConnectAsync(CompletionCallback callback)
{
    auto info = GetDeviceInfo();
    try
    {
        info->ConnectAsync(callback);
    }
    catch (const sdbus::Error& e)
    {
        Logger::Log(LogLevel::Error, "%s: Connect failed: %s", GetName().c_str(), e.what());
        if (callback)
            callback(&e);
    }
}

void Device::DisconnectAsync(CompletionCallback callback)
{
    auto info = GetDeviceInfo();
    try
    {
        info->DisconnectAsync(callback);
    }
    catch (const sdbus::Error& e)
    {
        Logger::Log(LogLevel::Error, "%s: Disconnect failed: %s", GetName().c_str(), e.what());
        if (callback)
            callback(&e);
    }
}

void Device::Connect()
{
    try
    {
        GetDeviceInfo()->Connect();
    }
    catch (const sdbus::Error& e)
    {
        Logger::Log(LogLevel::Error, "%s: Connect failed: %s", GetName().c_str(), e.what());
    }
}

void Device::Disconnect()
{
    try
    {
        GetDeviceInfo()->Disconnect();
    }
    catch (const sdbus::Error& e)
    {
        Logger::Log(LogLevel::Error, "%s: Disconnect failed: %s", GetName().c_str(), e.what());
    }
}

// ---- Connection lifecycle ----

void Device::Init()
{
    const std::string name = GetName();
    Logger::Log(LogLevel::Info, "%s: Init", name.c_str());
    SubscribeCapabilitiesChanges();

    // Every listener below starts by taking a strong reference, so the device
    // cannot be destroyed in the middle of a chain of listeners; when the last
    // reference goes at the end of a client listener, the deleter moves the
    // destruction off the reader thread.
    std::weak_ptr<Device> weak = weak_from_this();
    if (client)
    {
        clientDataListenerId = client->DataReceived.Subscribe(
            [this, weak](unsigned long, const std::vector<uint8_t>& data) {
                ReaderThreadMark mark(this);
                if (auto self = weak.lock())
                    self->OnClientData(data);
            });
        clientConnectionLostListenerId = client->ConnectionLost.Subscribe(
            [this, weak](unsigned long, const std::string&) {
                ReaderThreadMark mark(this);
                if (auto self = weak.lock())
                    self->OnClientConnectionLost();
            });
    }

    auto info = GetDeviceInfo();
    deviceInfoBatteryListenerId = info->BatteryLevelChanged.Subscribe([weak](unsigned long, uint8_t percent) {
        if (auto self = weak.lock())
            self->OnBluezBattery(percent);
    });
    deviceInfoConnectedListenerId = info->ConnectedChanged.Subscribe([weak](unsigned long, bool value) {
        if (auto self = weak.lock())
            self->OnBluezConnected(value);
    });

    connected = info->IsConnected();
    Logger::Log(LogLevel::Debug, "%s: Init:Connected %s", name.c_str(), BoolText(connected));

    if (connected && client)
    {
        StartClient();
        Logger::Log(LogLevel::Info, "%s _client started from Init", name.c_str());
    }
}

void Device::SetClientState(ClientState state)
{
    if (clientState.exchange(state) != state)
        ClientStateChanged.Fire(state);
}

void Device::OnClientData(const std::vector<uint8_t>& data)
{
    try
    {
        restartAttempts = 0;
        SetClientState(ClientState::Connected);
        OnDataReceived(data);
    }
    catch (const std::exception& e)
    {
        Logger::Log(LogLevel::Error, "%s: error while handling received data: %s", GetName().c_str(), e.what());
    }
}

void Device::OnClientConnectionLost()
{
    try
    {
        Logger::Log(LogLevel::Info, "%s: client connection lost while still reported as connected",
                    GetName().c_str());
        RestartClientAfterConnectionLost();
    }
    catch (const std::exception& e)
    {
        Logger::Log(LogLevel::Error, "%s: error after a lost connection: %s", GetName().c_str(), e.what());
    }
}

void Device::OnBluezBattery(uint8_t percent)
{
    try
    {
        Logger::Log(LogLevel::Debug, "%s: PropertiesChanged:HandsFreeBattery %u", GetName().c_str(),
                    static_cast<unsigned>(percent));
        HandsFreeBatteryChanged.Fire(percent);
    }
    catch (const std::exception& e)
    {
        Logger::Log(LogLevel::Error, "%s: error while handling the battery level: %s", GetName().c_str(), e.what());
    }
}

void Device::OnBluezConnected(bool value)
{
    try
    {
        const std::string name = GetName();
        if (connected.exchange(value) != value)
        {
            Logger::Log(LogLevel::Debug, "%s: PropertiesChanged:Connected %s", name.c_str(), BoolText(value));
            ConnectedChanged.Fire(value);
        }
        if (!client)
            return;
        if (connected)
        {
            restartAttempts = 0;
            if (client->IsRunning() || TryStartClient())
                OnClientStarted();
            else
                RestartClientAfterConnectionLost();
            Logger::Log(LogLevel::Info, "%s _client started from PropertiesChanged", name.c_str());
        }
        else
        {
            client->Stop();
            SetClientState(ClientState::Stopped);
            Logger::Log(LogLevel::Info, "%s _client stopped from PropertiesChanged", name.c_str());
        }
    }
    catch (const std::exception& e)
    {
        Logger::Log(LogLevel::Error, "%s: error while handling Connected: %s", GetName().c_str(), e.what());
    }
}

void Device::StartClient()
{
    if (client->IsRunning() || TryStartClient())
        OnClientStarted();
    else
        RestartClientAfterConnectionLost();
}

bool Device::TryStartClient()
{
    client->Start([this](Client& started) { SendStartData(started); });
    return client->IsRunning();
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
        std::this_thread::sleep_for(StartDataPause); // resumes after a signal
    }
}

void Device::OnClientStarted()
{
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
    std::shared_ptr<RestartControl> control = restartControl;

    std::lock_guard lock(restartThreadsMutex);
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
    // Holds only a weak reference while it waits; TearDown cancels the wait.
    std::thread thread([weak, control, done] {
        {
            std::unique_lock wait(control->mutex);
            control->wake.wait_for(wait, RestartDelay, [&] { return control->cancelled; });
            if (control->cancelled)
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
    try
    {
        restartPending = false;
        if (!connected)
            return;
        if (client->IsRunning() || TryStartClient())
            OnClientStarted();
        else
            RestartClientAfterConnectionLost();
    }
    catch (const std::exception& e)
    {
        Logger::Log(LogLevel::Error, "%s: error while restarting the client: %s", GetName().c_str(), e.what());
    }
}

void Device::SubscribeCapabilitiesChanges()
{
    for (const auto& capability : capabilities)
    {
        auto id = capability->Changed.Subscribe([this](unsigned long, const Capability& changed) {
            CapabilityChanged.Fire(changed);
            Logger::Log(LogLevel::Debug, "%s: capability: %s changed", GetName().c_str(), changed.name.c_str());
        });
        capabilityEventIds.push_back(id);
    }
}

void Device::UnsubscribeCapabilitiesChanges()
{
    if (capabilityEventIds.size() != capabilities.size())
        throw std::runtime_error("Size of capabilityEventIds and capabilities different");
    for (size_t i = 0; i < capabilities.size(); ++i)
        capabilities[i]->Changed.Unsubscribe(capabilityEventIds[i]);
    capabilityEventIds.clear();
}
} // namespace HushwaverCore
