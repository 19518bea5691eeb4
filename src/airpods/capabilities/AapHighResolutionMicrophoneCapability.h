#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "airpods/AapCapability.h"
#include "airpods/AapMicrophoneWatcher.h"
#include "airpods/capabilities/AapMicrophoneCapture.h"
#include "airpods/capabilities/AapMicrophoneStreamControl.h"
#include "devices/Device.h"

namespace HushwaverCore
{
class SettingsService;
class VirtualMicrophoneSource;
struct UpdatedSettingNotification;

// "highResolutionMicrophone": the earbuds' microphone as the virtual
// PulseAudio microphone "HushwaverVirtualMic". The client selects it with
// {"selected": bool}, kept in the device's setting "aap_mic". While it is
// selected and the earbuds are connected, a monitor thread keeps the virtual
// microphone loaded and, every 400 ms, lets the capture follow the
// application recording from it and the earbuds' stream follow the capture
// (AapMicrophoneStreamControl); the capture decodes into the FIFO
// (AapMicrophoneCapture). The global settings "aap_mic_agc",
// "aap_mic_a2dp_reset" and "aap_mic_keep_alive" are followed as they change.
class AapHighResolutionMicrophoneCapability final : public AapCapability,
                                                    private AapMicrophoneStreamControl::Actions
{
public:
    static constexpr std::chrono::milliseconds CycleInterval{400};
    static constexpr uint32_t DeclaredRate = 64000;

    // clock: steady milliseconds for the stream's stall and reset timing;
    // the steady clock when empty.
    explicit AapHighResolutionMicrophoneCapability(AapDevice& device, AapMicrophoneStreamControl::Clock clock = {});
    ~AapHighResolutionMicrophoneCapability() override;

    nlohmann::json GetValueJson() const override;
    // Stops the monitor (and with it capture, stream and virtual microphone).
    void Reset() override;
    // The same for good, while the link is still up: the earbuds get the
    // microphone-off command and the transport is reset, as at every stop of
    // the stream; no monitor starts afterwards.
    void End() override;
    void SetFromJson(const nlohmann::json& capabilities) override;
    void OnAapData(const std::vector<uint8_t>& packet) override;

    // Not in the JSON; for whoever watches the capture.
    bool IsStreaming() const { return streaming; }
    std::string ConsumerName() const;
    float Level() const { return capture.Level(); }
    bool IsMonitorRunning() const { return monitorRunning; }

private:
    // One global boolean setting the capability follows.
    struct GlobalSetting
    {
        const char* key;
        bool AapHighResolutionMicrophoneCapability::*copy;
    };
    static const GlobalSetting GlobalSettings[3];

    void OnAudioFrames(const AapAudioBatch& batch);
    void OnSettingUpdated(const UpdatedSettingNotification& notification);
    void OnClientStateChanged(ClientState state);
    bool ReadGlobalBoolean(const std::string& key, bool fallback);

    void StartMonitor();
    void StopMonitor();
    // Stops the monitor and forgets the stream, its consumer and its level.
    void StopAndForget();
    void MonitorLoop();
    // The idle end: true (and the monitor marked ended) when still deselected.
    bool EndIfIdle();
    void WaitForNextCycle();
    void Wake();

    void SetStreaming(bool on, const std::optional<std::string>& consumer);

    // AapMicrophoneStreamControl::Actions, on the monitor thread.
    bool IsCapturing() const override { return capture.Capturing(); }
    bool CaptureOutputFailed() const override { return capture.OutputFailed(); }
    bool StartCapture(const std::string& consumer) override;
    void StopCapture() override;
    void RefreshConsumer(const std::string& consumer) override { SetStreaming(true, consumer); }
    bool IsConnected() const override;
    void SendStreamOn() override;
    void SendStreamOff() override;
    void ResetA2dpTransport() override;

    // Under stateMutex.
    bool selected = false;
    bool agcEnabled = true;
    bool a2dpResetEnabled = true;
    bool keepAliveEnabled = true;
    std::string consumerName;

    std::atomic<bool> streaming{false};
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> monitorRunning{false};

    // monitorMutex serialises starting and stopping the monitor with its
    // idle end; threadMutex alone guards monitorThread, for every join and
    // assignment. The monitor thread never takes threadMutex.
    std::mutex monitorMutex;
    std::mutex threadMutex;
    std::thread monitorThread;
    bool ended = false; // under threadMutex: End has run, no monitor starts
    std::mutex wakeMutex;
    std::condition_variable wakeCondition;

    // Exists while the monitor runs; the monitor thread's alone.
    std::unique_ptr<VirtualMicrophoneSource> virtualMicrophone;
    const std::shared_ptr<SettingsService> settings;

    AapMicrophoneCapture capture;
    AapMicrophoneStreamControl stream;

    AapMicrophoneWatcher watcher;
    Subscription audioFrames;
    Subscription settingUpdates;
    Subscription clientStates;
};
} // namespace HushwaverCore
