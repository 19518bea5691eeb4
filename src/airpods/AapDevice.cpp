/*
 * Builds an AirPods device from a table of capability factories, each optionally limited to
 * certain product ids, stores the packets to send at start, and relays received AAP data and BLE
 * advertisements into the device's events, which its capabilities listen to. It also lowers and
 * restores the headphones' PulseAudio sink volume for two sources: the first reduction saves the
 * volume, a later one only marks its source, and the saved volume goes back once the last source
 * restores or the service stops, and only if the sink still has the lowered volume.
 */
#include "airpods/AapDevice.h"

#include <algorithm>

#include "airpods/AapRequest.h"
#include "airpods/AapProducts.h"
#include "airpods/AirPodsKind.h"
#include "airpods/capabilities/AapAncCapability.h"
#include "airpods/capabilities/AapBatteryCapability.h"
#include "airpods/capabilities/AapConversationAwarenessCapability.h"
#include "airpods/capabilities/AapCustomEqCapability.h"
#include "airpods/capabilities/AapEarDetectionCapability.h"
#include "airpods/capabilities/AapFwInfoCapability.h"
#include "airpods/capabilities/AapHighResolutionMicrophoneCapability.h"
#include "airpods/capabilities/AapModelPredicates.h"
#include "airpods/capabilities/AapMuteMicrophoneEndCallCapability.h"
#include "airpods/capabilities/AapPressAndHoldAirPodModeCapability.h"
#include "airpods/capabilities/AapSettingBackedCapability.h"
#include "airpods/capabilities/AapSettingCapability.h"
#include "airpods/capabilities/AapStemControlStateCapability.h"
#include "airpods/capabilities/AapToneVolumeCapability.h"
#include "airpods/capabilities/AppAnimationCapability.h"
#include "audio/PulseAudioClient.h"
#include "bluetooth/DBusBasedBleAdvertisingService.h"
#include "bluetooth/Client.h"
#include "bluetooth/DBusDeviceInfo.h"
#include "core/Logger.h"
#include "core/StopDuties.h"
#include "devices/CmnBluetoothCodecCapability.h"

namespace HushwaverCore
{
namespace
{
// A capability of AirPods and the products it is offered to (null: every product).
struct CapabilityRow
{
    std::unique_ptr<Capability> (*create)(AapDevice& device);
    // Called with the product id once, at creation: a capability it refuses is not created at all.
    bool (*offeredTo)(uint16_t productId);
};

// One plain function per capability type, so each row's pointer is known at compile time and the
// table can be constexpr.
template <typename C>
std::unique_ptr<Capability> Make(AapDevice& device)
{
    return std::make_unique<C>(device);
}

// The fixed creation order, which is also the order of the device JSON and of
// the SetFromJson calls. The numbered places without a row are the feature
// capabilities still to be written.
constexpr CapabilityRow CapabilityRows[] = {
    {Make<CmnBluetoothCodecCapability>, nullptr},                 // 1 bluetoothCodec
    {Make<AapBatteryCapability>, nullptr},                        // 2 battery
    {Make<AapFwInfoCapability>, nullptr},                         // 3 firmwareInfo
    {Make<AapAncCapability>, nullptr},                            // 4 anc
    {Make<AapConversationAwarenessCapability>, nullptr},          // 5 conversationAwareness
    {Make<AapConversationAwarenessStateCapability>, nullptr},     // 6 conversationAwarenessSpeaking
    {Make<AapNoiseCancellationOneAirPodModeCapability>, nullptr}, // 7 ancOneAirPod
    {Make<AapPressAndHoldDurationCapability>, nullptr},           // 8 pressAndHoldDuration
    {Make<AapPressSpeedCapability>, nullptr},                     // 9 pressSpeed
    {Make<AapVolumeSwipeCapability>, nullptr},                    // 10 volumeSwipe
    {Make<AapVolumeSwipeLengthCapability>, nullptr},              // 11 volumeSwipeLength
    {Make<AapPersonalizedVolumeCapability>, nullptr},             // 12 personalizedVolume
    {Make<AapToneVolumeCapability>, nullptr},                     // 13 toneVolume
    {Make<AapMuteMicrophoneEndCallCapability>, nullptr},          // 14 endCall
    {Make<AapAdaptiveAudioNoiseCapability>, nullptr},             // 15 adaptiveAudioNoise
    {Make<AppAnimationCapability>, nullptr},                      // 16 animation
    {Make<AapEarDetectionCapability>, nullptr},                   // 17 earDetection
    {Make<AapEarDetectionStateCapability>, nullptr},              // 18 earDetectionState
    {Make<AapCustomEqCapability>, nullptr},                       // 19 customEq
    {Make<AapHearingProtectionCapability>, nullptr},              // 20 hearingProtection
    {Make<AapHearingProtectionStrengthCapability>, nullptr},      // 21 hearingProtectionStrength
    {Make<AapOptimizedChargeCapability>, nullptr},                // 22 optimizedCharge
    {Make<AapSleepDetectionCapability>, nullptr},                 // 23 sleepDetection
    {Make<AapPressAndHoldAirPodModeCapability>, nullptr},         // 24 pressAndHoldAirPodMode
    {Make<AapStemControlCapability>, IsStemControlModel},         // 25 stemControl
    {Make<AapStemControlStateCapability>, IsStemControlModel},    // 26 stemControlState
    {Make<AapPressAndHoldAirPodModeAncCapability>, IsPressAndHoldAirPodModeAncModel}, // 27 pressAndHoldAirPodModeAnc
    {Make<AapHighResolutionMicrophoneCapability>, IsHighResolutionMicrophoneModel},   // 28 highResolutionMicrophone
    {Make<AapAncOffModeCapability>, IsAncOffModeModel},           // 29 ancOffMode
    {Make<AapDigitalCrownCapability>, IsDigitalCrownModel},       // 30 digitalCrown
};
} // namespace

std::shared_ptr<AapDevice> AapDevice::Create(const std::shared_ptr<DBusDeviceInfo>& deviceInfo,
                                             const DeviceServices& services)
{
    auto device = MakeShared<AapDevice>(deviceInfo, services);
    const uint16_t productId = deviceInfo->GetProductId();
    for (const auto& row : CapabilityRows)
        if (row.offeredTo == nullptr || row.offeredTo(productId))
            device->capabilities.push_back(row.create(*device));

    // The start packets in the order they are stored: init, two notification enables, the extended
    // init for adaptive ANC models, and AapPrivateKeys only while the irk or the enc setting is
    // missing.
    device->startData.push_back(AapInit().GetBytes());
    device->startData.push_back(AapEnableNotifications(0xef).GetBytes());
    device->startData.push_back(AapEnableNotifications(0xff).GetBytes());
    if (IsAdaptiveAncModel(productId))
        device->startData.push_back(AapInitExt().GetBytes());
    if (!device->GetStringSetting("irk") || !device->GetStringSetting("enc"))
        device->startData.push_back(AapPrivateKeys().GetBytes());

    // The client is made last, after capabilities and start packets exist, and Init runs once it
    // is set; until then SendRequest sends nothing.
    device->client =
        std::make_unique<Client>(deviceInfo->GetAddress(), static_cast<uint16_t>(0x1001), IsKeptOutOfTrace);
    device->Init();
    return device;
}

AapDevice::AapDevice(const std::shared_ptr<DBusDeviceInfo>& deviceInfo, const DeviceServices& services)
    : Device(AirPodsKind, deviceInfo, services), bleService(services.bleAdvertisingService)
{
    // Without a BLE service nothing is relayed into AdvertisingDataReceived.
    if (bleService)
        advertisements = bleService->AdvertisingDataReceived.SubscribeScoped(
            [this](unsigned long, const BleAdertisingData& advertisement) {
                AdvertisingDataReceived.Fire(advertisement);
            });
}

void AapDevice::LetGoOfServices()
{
    // The subscription goes first, so no relay into this device is running once its hold on the
    // service is released.
    advertisements.Reset();
    bleService.reset();
}

void AapDevice::OnDataReceived(const std::vector<uint8_t>& data)
{
    // Every capability listens here through AapCapability, on the thread that delivered the data.
    AapDataReceived.Fire(data);
}

void AapDevice::SendRequest(const AapRequest& request)
{
    if (client)
        client->SendData(request.GetBytes());
}

namespace
{
// Puts the saved volume back on the sink, unless it was changed since it was
// lowered: then it is the user's.
void RestoreUnlessChanged(PulseAudioClient& pulse, const std::string& sinkName, const pa_cvolume& saved,
                          const pa_cvolume& reduced)
{
    const auto sink = pulse.GetSinkInfo(sinkName);
    // A sink that is gone, or whose volume differs from the lowered one in any channel, is left as
    // it is.
    if (!sink || !pa_cvolume_equal(&sink->volume, &reduced))
        return;
    if (pulse.SetSinkVolume(sink->index, sink->volume, saved))
        Logger::Log(LogLevel::Info, "Headphones volume restored");
    else
        Logger::Log(LogLevel::Warning, "Failed to restore headphones volume");
}
} // namespace

void AapDevice::ReduceHeadphonesVolume(int source, int percent)
{
    std::lock_guard volumeLock(volumeMutex);
    // A zero or negative percent changes nothing, not even the source's flag.
    if (percent <= 0)
        return;
    bool& flag = source == 0 ? volumeReducedByEarDetection : volumeReducedByConversationAwareness;
    if (flag)
        return;
    flag = true;
    // The flag is set before PulseAudio is asked, so it stays set even when no volume gets saved
    // below; with a volume already saved for the other source, the sink stays at that source's
    // reduction.
    if (volumeSaved)
        return;

    const std::shared_ptr<PulseAudioClient>& pulse = pulseAudioClient;
    const std::string address = deviceInfo ? deviceInfo->GetAddress() : std::string();
    if (!pulse)
        return;
    // Only a BlueZ card for this device's address with an A2DP sink profile active is touched.
    const auto card = pulse->GetCardInfo(pulse->GetBluezCardName(address));
    if (!card || !IsA2dpSinkProfile(card->activeProfile))
        return;
    const auto sinkName = pulse->GetDefaultSinkName();
    if (!sinkName)
        return;
    const auto sink = pulse->GetSinkInfo(*sinkName);
    if (!sink)
        return;
    // The default sink must belong to that card, matched by card index or by device name.
    if (sink->card != card->index && sink->deviceName != card->name)
        return;

    // Clamped to 100 so the factor 100 - p never goes negative; 30 percent turns a channel at
    // 65536 into 65536 * 70 / 100 = 45875, computed in 64 bits so the product cannot overflow.
    const int p = std::min(percent, 100);
    pa_cvolume target = sink->volume;
    for (uint8_t i = 0; i < target.channels && i < PA_CHANNELS_MAX; ++i)
        target.values[i] = static_cast<pa_volume_t>(static_cast<uint64_t>(target.values[i]) * (100 - p) / 100);

    if (pulse->SetSinkVolume(sink->index, sink->volume, target))
    {
        // Saved only once PulseAudio accepts the change: the original volume, the target for the
        // later comparison, and the sink name to find it again.
        savedVolume = sink->volume;
        reducedVolume = target;
        savedSinkName = sink->name;
        volumeSaved = true;
        // A stop of the service meanwhile restores it by the same rule.
        restoreAtStop = StopDuties::Process().Add(
            [pulse, name = savedSinkName, saved = savedVolume, reduced = reducedVolume] {
                // The duty works on its own copies and its own shared handle on PulseAudio, so it
                // needs nothing of the device.
                RestoreUnlessChanged(*pulse, name, saved, reduced);
            });
        Logger::Log(LogLevel::Info, "Headphones volume reduced by %d percent", p);
    }
    else
    {
        Logger::Log(LogLevel::Warning, "Failed to reduce headphones volume");
    }
}

void AapDevice::RestoreHeadphonesVolume(int source)
{
    std::lock_guard volumeLock(volumeMutex);
    bool& flag = source == 0 ? volumeReducedByEarDetection : volumeReducedByConversationAwareness;
    // The other source's flag is read so that, while it still holds a reduction, only this flag is
    // cleared and the volume stays lowered.
    const bool other = source == 0 ? volumeReducedByConversationAwareness : volumeReducedByEarDetection;
    if (!flag)
        return;
    flag = false;
    if (other || !volumeSaved)
        return;

    if (pulseAudioClient)
        RestoreUnlessChanged(*pulseAudioClient, savedSinkName, savedVolume, reducedVolume);
    volumeSaved = false;
    savedSinkName.clear();
    // Dropping the stop duty keeps a later stop of the service from restoring a second time.
    restoreAtStop.Reset();
}
} // namespace HushwaverCore
