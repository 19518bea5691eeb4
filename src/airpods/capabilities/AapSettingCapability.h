#pragma once

#include <cstdint>

#include "airpods/AapCapability.h"
#include "airpods/AapWatcherCapability.h"
#include "airpods/AapSettings.h"
#include "airpods/AapWatcher.h"

namespace HushwaverCore
{
// The capability of one setting of the table whose shape is Switch or Number:
// it shows {"selected": value} once the earbuds have reported the setting,
// and turns a valid "selected" into the setting's command, handled as the row
// says. Its log lines name it by its key:
//   "<key> updated: <text or number>" (Info) on every change it shows,
//   "<key>::SetFromJson set option to <text or number>" (Debug) on every
//   command it sends,
// and the errors of ReadSelectedBoolean and ReadSelectedInteger.
class AapSettingCapabilityBase : public AapCapability
{
public:
    nlohmann::json GetValueJson() const override;
    void SetFromJson(const nlohmann::json& capabilities) override;

protected:
    AapSettingCapabilityBase(AapDevice& device, const AapSetting& setting);

    // A value byte the watcher passed on, on the client's reader thread.
    void OnSettingReport(uint8_t value);

private:
    void LogUpdated(uint8_t value) const;

    const AapSetting& setting;
    // Under stateMutex: a Switch's on (1) or off (0), or a Number's value.
    uint8_t shown = 0;
};

template <const auto& Setting>
class AapSettingCapability final : public AapWatcherCapability<AapSettingWatcher<Setting>, AapSettingCapabilityBase>
{
public:
    static_assert(Setting.shape == AapSettingShape::Switch || Setting.shape == AapSettingShape::Number,
                  "a setting of shape Own has a capability class of its own");
    static_assert(Setting.handling == AapRequestHandling::ReadOnly || Setting.command != nullptr,
                  "a setting that takes requests has a command");

    explicit AapSettingCapability(AapDevice& device)
        : AapWatcherCapability<AapSettingWatcher<Setting>, AapSettingCapabilityBase>(device, Setting)
    {
    }

private:
    void OnReport(typename AapSettingWatcher<Setting>::Value value) override
    {
        this->OnSettingReport(static_cast<uint8_t>(value));
    }
};

using AapNoiseCancellationOneAirPodModeCapability = AapSettingCapability<AapSettings::NoiseCancellationOneAirPod>;
using AapPressAndHoldDurationCapability = AapSettingCapability<AapSettings::PressAndHoldDuration>;
using AapPressSpeedCapability = AapSettingCapability<AapSettings::PressSpeed>;
using AapVolumeSwipeCapability = AapSettingCapability<AapSettings::VolumeSwipe>;
using AapVolumeSwipeLengthCapability = AapSettingCapability<AapSettings::VolumeSwipeLength>;
using AapPersonalizedVolumeCapability = AapSettingCapability<AapSettings::PersonalizedVolume>;
using AapAdaptiveAudioNoiseCapability = AapSettingCapability<AapSettings::AdaptiveAudioNoise>;
using AapHearingProtectionCapability = AapSettingCapability<AapSettings::HearingProtection>;
using AapHearingProtectionStrengthCapability = AapSettingCapability<AapSettings::HearingProtectionStrength>;
using AapOptimizedChargeCapability = AapSettingCapability<AapSettings::OptimizedCharge>;
using AapSleepDetectionCapability = AapSettingCapability<AapSettings::SleepDetection>;
} // namespace HushwaverCore
