/*
 * Streams the earbuds' microphone into a virtual microphone source while the capability is
 * selected and the client is connected. Audio packets from the watcher go to OnAudioFrames, which
 * feeds the stream control's stall timer and the capture. A monitor thread started by StartMonitor
 * owns the virtual source, runs a stream cycle with the current consumer each interval, and ends
 * itself when deselected and nothing records. threadMutex serialises starting and stopping that
 * thread, monitorMutex guards its run flags, stateMutex the selection, consumer name and three
 * global switches, and wakeMutex the sleep between cycles. The selection is stored per device, the
 * switches in the global section.
 */
#include "airpods/capabilities/AapHighResolutionMicrophoneCapability.h"

#include <pthread.h>

#include "airpods/AapDevice.h"
#include "airpods/AapRequest.h"
#include "audio/AacEldDecoder.h"
#include "audio/MediaController.h"
#include "audio/PulseAudioClient.h"
#include "audio/VirtualMicrophoneOutput.h"
#include "audio/VirtualMicrophoneSource.h"
#include "core/Logger.h"
#include "core/SettingsService.h"
#include "core/StopDuties.h"

namespace HushwaverCore
{
namespace
{
constexpr const char* GlobalSection = "hushwaver";
constexpr const char* SelectedKey = "aap_mic";
} // namespace

// Each entry binds a key in the global section to the member holding its copy, so the constructor
// and OnSettingUpdated share one table.
const AapHighResolutionMicrophoneCapability::GlobalSetting AapHighResolutionMicrophoneCapability::GlobalSettings[3] = {
    {"aap_mic_agc", &AapHighResolutionMicrophoneCapability::agcEnabled},
    {"aap_mic_a2dp_reset", &AapHighResolutionMicrophoneCapability::a2dpResetEnabled},
    {"aap_mic_keep_alive", &AapHighResolutionMicrophoneCapability::keepAliveEnabled},
};

AapHighResolutionMicrophoneCapability::AapHighResolutionMicrophoneCapability(AapDevice& device,
                                                                             AapMicrophoneStreamControl::Clock clock)
    : AapCapability("highResolutionMicrophone", false, device),
      settings(device.settingsService),
      capture([this] { Wake(); }),
      stream(*this, std::move(clock))
{
    const bool chosen = device.GetBoolSetting(SelectedKey).value_or(false);
    // Read before stateMutex is taken, so the settings lookup and its error logging run unlocked;
    // a missing or non-boolean switch reads as true.
    bool values[std::size(GlobalSettings)];
    for (size_t i = 0; i < std::size(GlobalSettings); ++i)
        values[i] = ReadGlobalBoolean(GlobalSettings[i].key, true);
    {
        std::lock_guard lock(stateMutex);
        selected = chosen;
        for (size_t i = 0; i < std::size(GlobalSettings); ++i)
            this->*GlobalSettings[i].copy = values[i];
    }

    if (settings)
        settingUpdates = settings->SettingUpdated.SubscribeScoped(
            [this](unsigned long, const UpdatedSettingNotification& notification) { OnSettingUpdated(notification); });
    audioFrames = watcher.ValueReceived.SubscribeScoped(
        [this](unsigned long, const AapAudioBatch& batch) { OnAudioFrames(batch); });
    // Subscribed after the base's listener, so that one runs first.
    clientStates = device.ClientStateChanged.SubscribeScoped(
        [this](unsigned long, ClientState state) { OnClientStateChanged(state); });
}

AapHighResolutionMicrophoneCapability::~AapHighResolutionMicrophoneCapability()
{
    // State changes first: once these return, no listener runs on this object
    // and none can start a monitor on it. Then the monitor, with its capture.
    clientStates.Reset();
    ReleaseReportListeners();
    settingUpdates.Reset();
    StopMonitor();
}

nlohmann::json AapHighResolutionMicrophoneCapability::GetValueJson() const
{
    std::lock_guard lock(stateMutex);
    return {{"selected", selected}};
}

std::string AapHighResolutionMicrophoneCapability::ConsumerName() const
{
    std::lock_guard lock(stateMutex);
    return consumerName;
}

// Shared by Reset and End: stops the monitor thread, then clears the streaming flag, the consumer
// shown and the capture's level.
void AapHighResolutionMicrophoneCapability::StopAndForget()
{
    StopMonitor();
    streaming = false;
    {
        std::lock_guard lock(stateMutex);
        consumerName.clear();
    }
    capture.ClearLevel();
}

void AapHighResolutionMicrophoneCapability::Reset()
{
    StopAndForget();
    AapCapability::Reset();
}

void AapHighResolutionMicrophoneCapability::End()
{
    // Nothing starts a monitor any more; then the monitor ends, and with it
    // capture and stream, while the state is still Connected.
    clientStates.Reset();
    settingUpdates.Reset();
    {
        std::lock_guard threadLock(threadMutex);
        // Set under threadMutex, so a StartMonitor already past its check finishes before this,
        // and any later one returns at once.
        ended = true;
    }
    StopAndForget();
    Capability::End();
}

void AapHighResolutionMicrophoneCapability::SetFromJson(const nlohmann::json& capabilities)
{
    if (!capabilities.is_object())
        return;
    const auto member = capabilities.find(name);
    if (member == capabilities.end() || !member->is_object())
        return;
    const auto value = member->find("selected");
    // A missing selected member is ignored silently; only a wrong type is logged.
    if (value == member->end())
        return;
    if (!value->is_boolean())
    {
        Logger::Log(LogLevel::Error, "Error: %s::SetFromJson got a non-boolean selected", name.c_str());
        return;
    }
    const bool chosen = value->get<bool>();
    {
        std::lock_guard lock(stateMutex);
        // An unchanged selection returns before the setting is saved or anything is announced.
        if (selected == chosen)
            return;
        selected = chosen;
    }
    device.SetBoolSetting(SelectedKey, chosen);
    if (chosen)
        StartMonitor();
    else
        Wake();
    Changed.Fire(*this);
}

void AapHighResolutionMicrophoneCapability::OnAapData(const std::vector<uint8_t>& packet)
{
    watcher.ProcessData(packet);
}

void AapHighResolutionMicrophoneCapability::OnAudioFrames(const AapAudioBatch& batch)
{
    // Every packet refreshes the stall timer while the stream is on, even
    // when nobody records; only a running capture queues it.
    if (stream.OnMicrophonePacket())
        capture.Push(batch);
}

bool AapHighResolutionMicrophoneCapability::ReadGlobalBoolean(const std::string& key, bool fallback)
{
    // settings may be null, and then every switch falls back.
    const auto node = settings ? settings->GetNode(GlobalSection, key) : nullptr;
    if (node && node->is_boolean())
        return node->as_boolean()->get();
    Logger::Log(LogLevel::Error, "Failed to read global boolean setting %s", key.c_str());
    return fallback;
}

void AapHighResolutionMicrophoneCapability::OnSettingUpdated(const UpdatedSettingNotification& notification)
{
    if (notification.section != GlobalSection)
        return;
    for (const GlobalSetting& setting : GlobalSettings)
    {
        if (notification.key != setting.key)
            continue;
        // A matching key with a non-boolean value keeps the previous copy and ends the search.
        if (notification.value == nullptr || !notification.value->is_boolean())
        {
            Logger::Log(LogLevel::Error, "Global microphone setting %s must be boolean", setting.key);
            return;
        }
        {
            std::lock_guard lock(stateMutex);
            this->*setting.copy = notification.value->as_boolean()->get();
        }
        // Only the keep-alive switch wakes the monitor, as it is read every cycle; agc is read
        // when a capture starts and the A2DP switch when a reset is due.
        if (setting.copy == &AapHighResolutionMicrophoneCapability::keepAliveEnabled)
            Wake();
        return;
    }
}

void AapHighResolutionMicrophoneCapability::OnClientStateChanged(ClientState state)
{
    switch (state)
    {
    case ClientState::Connected:
    {
        // exchange returns the previous flag, so Changed fires on the first connection only, while
        // every Connected still tries to start the monitor.
        const bool wasAvailable = available.exchange(true);
        StartMonitor();
        if (!wasAvailable)
            Changed.Fire(*this);
        break;
    }
    case ClientState::Restarting:
        // Reset stops the monitor and clears the base state before the change is announced.
        Reset();
        Changed.Fire(*this);
        break;
    case ClientState::Stopped:
        break; // the base resets and announces it
    }
}

void AapHighResolutionMicrophoneCapability::StartMonitor()
{
    // The whole decision under threadMutex: a StopMonitor in progress
    // finishes first, and the state is read after it.
    std::lock_guard threadLock(threadMutex);
    if (ended)
        return;
    bool chosen;
    {
        std::lock_guard lock(stateMutex);
        chosen = selected;
    }
    if (!chosen || device.GetClientState() != ClientState::Connected)
        return;
    bool running;
    {
        std::lock_guard lock(monitorMutex);
        running = monitorRunning;
    }
    if (running)
    {
        Wake();
        return;
    }
    // A monitor that ended by itself finishes its end sequence first.
    if (monitorThread.joinable())
        monitorThread.join();
    {
        std::lock_guard lock(monitorMutex);
        // Both flags are set before the thread exists, so a StartMonitor racing behind this sees
        // it running, and a stop left from an earlier run is forgotten.
        stopRequested = false;
        monitorRunning = true;
    }
    monitorThread = std::thread(&AapHighResolutionMicrophoneCapability::MonitorLoop, this);
}

void AapHighResolutionMicrophoneCapability::StopMonitor()
{
    std::lock_guard threadLock(threadMutex);
    {
        std::lock_guard lock(monitorMutex);
        stopRequested = true;
    }
    Wake();
    // The id check skips the join when the monitor thread itself calls this, since a thread
    // joining itself throws.
    if (monitorThread.joinable() && monitorThread.get_id() != std::this_thread::get_id())
        monitorThread.join();
    std::lock_guard lock(monitorMutex);
    // Cleared after the join, so StartMonitor never finds the flag set by a thread that is gone.
    monitorRunning = false;
}

void AapHighResolutionMicrophoneCapability::Wake()
{
    // Passing through the mutex orders this with the monitor's check of
    // stopRequested, so a stop is never slept through.
    {
        std::lock_guard lock(wakeMutex);
    }
    wakeCondition.notify_all();
}

void AapHighResolutionMicrophoneCapability::WaitForNextCycle()
{
    std::unique_lock lock(wakeMutex);
    // The deadline is fixed before waiting, so wake-ups that do not stop the loop never push the
    // next cycle later.
    const auto deadline = std::chrono::steady_clock::now() + CycleInterval;
    // Only a stop ends the wait early; other wake-ups wait again.
    while (!stopRequested)
    {
        if (wakeCondition.wait_until(lock, deadline) == std::cv_status::timeout)
            break;
    }
}

bool AapHighResolutionMicrophoneCapability::EndIfIdle()
{
    // Taken in the order monitorMutex then stateMutex; holding both makes the check of selected
    // and the clearing of monitorRunning one step, so a concurrent StartMonitor either sees the
    // monitor running and only wakes it, or sees it ended and starts a fresh one.
    std::lock_guard monitorLock(monitorMutex);
    std::lock_guard stateLock(stateMutex);
    if (selected)
        return false;
    monitorRunning = false;
    return true;
}

void AapHighResolutionMicrophoneCapability::MonitorLoop()
{
    pthread_setname_np(pthread_self(), "mic-monitor");
    // An earlier source would remove the new one's FIFO on its way out.
    virtualMicrophone.reset();
    if (auto pulse = device.GetPulseAudioClient())
        virtualMicrophone = std::make_unique<VirtualMicrophoneSource>(std::move(pulse), DeclaredRate, 1);
    // On failure the thread returns without beginning the stream, and monitorRunning drops so the
    // next StartMonitor joins it and tries again.
    if (!virtualMicrophone || !virtualMicrophone->IsReady())
    {
        virtualMicrophone.reset();
        monitorRunning = false;
        return;
    }
    const std::string deviceName = device.GetName();
    Logger::Log(LogLevel::Info, "High-resolution microphone monitor started for %s", deviceName.c_str());

    stream.Begin();
    while (!stopRequested)
    {
        // Looked up every cycle; no value means no application records from the source.
        const std::optional<std::string> consumer = virtualMicrophone->FindConsumer();
        bool chosen;
        bool keepAlive;
        {
            std::lock_guard lock(stateMutex);
            chosen = selected;
            keepAlive = keepAliveEnabled;
        }
        const bool active = chosen && device.GetClientState() == ClientState::Connected;
        // While deselected or disconnected a cycle still runs, with active false.
        stream.RunCycle(active, keepAlive, consumer);
        // Deselected: the monitor stays while an application still records.
        if (!chosen && !consumer && EndIfIdle())
            break;
        WaitForNextCycle();
    }

    stream.Finish();
    virtualMicrophone.reset();
    monitorRunning = false;
    Logger::Log(LogLevel::Info, "High-resolution microphone monitor stopped for %s", deviceName.c_str());
}

void AapHighResolutionMicrophoneCapability::SetStreaming(bool on, const std::optional<std::string>& consumer)
{
    streaming = on;
    {
        std::lock_guard lock(stateMutex);
        // The consumer is kept only while streaming, so turning off, or streaming with no
        // consumer, shows an empty name.
        consumerName = on && consumer ? *consumer : std::string();
    }
    if (!on)
        capture.ClearLevel();
}

bool AapHighResolutionMicrophoneCapability::StartCapture(const std::string& consumer)
{
    auto decoder = std::make_unique<AacEldDecoder>();
    // The decoder is opened first; without it or without a virtual source nothing starts and
    // streaming stays as it was.
    if (!decoder->IsOpen() || !virtualMicrophone)
        return false;
    bool agc;
    {
        std::lock_guard lock(stateMutex);
        agc = agcEnabled;
    }
    auto output = VirtualMicrophoneOutput::Open(*virtualMicrophone, agc);
    // Streaming is only marked on once the capture has started.
    if (!output || !capture.Start(std::move(decoder), std::move(output)))
        return false;
    SetStreaming(true, consumer);
    return true;
}

void AapHighResolutionMicrophoneCapability::StopCapture()
{
    if (capture.Stop())
        SetStreaming(false, std::nullopt);
}

bool AapHighResolutionMicrophoneCapability::IsConnected() const
{
    return device.GetClientState() == ClientState::Connected;
}

void AapHighResolutionMicrophoneCapability::SendStreamOn()
{
    SendRequest(AapSetMicrophoneOn());
}

void AapHighResolutionMicrophoneCapability::SendStreamOff()
{
    SendRequest(AapSetMicrophoneOff());
}

void AapHighResolutionMicrophoneCapability::ResetA2dpTransport()
{
    // The service is being stopped, and the stream ends because the virtual
    // microphone went first: the players and the card stay as they are.
    if (StopDuties::Process().Stopping())
        return;
    {
        std::lock_guard lock(stateMutex);
        if (!a2dpResetEnabled)
            return;
    }
    const auto pulse = device.GetPulseAudioClient();
    const std::string card = PulseAudioClient::GetBluezCardName(device.GetAddress());
    const auto info = pulse ? pulse->GetCardInfo(card) : std::nullopt;
    // An empty or off profile has nothing to switch back to, so the reset is skipped.
    if (!info || info->activeProfile.empty() || info->activeProfile == "off")
    {
        Logger::Log(LogLevel::Warning, "No active Bluetooth profile on %s, skipping A2DP reset", card.c_str());
        return;
    }
    const std::string profile = info->activeProfile;
    Logger::Log(LogLevel::Info, "Resetting A2DP transport: %s off -> %s", card.c_str(), profile.c_str());
    // Only the players this reset paused are resumed: one that ear detection
    // paused stays paused.
    const auto& media = device.mediaController;
    const std::vector<std::string> paused = media ? media->PausePlayingPlayers() : std::vector<std::string>();
    // The card goes to off and then back to its saved profile, with the players it paused held
    // paused across both switches.
    pulse->SetCardProfile(card, "off");
    if (!pulse->SetCardProfile(card, profile))
        Logger::Log(LogLevel::Warning, "Failed to switch %s back to profile %s", card.c_str(), profile.c_str());
    // Players are resumed even when switching back to the profile failed.
    if (media)
        media->ResumePlayers(paused);
}
} // namespace HushwaverCore
