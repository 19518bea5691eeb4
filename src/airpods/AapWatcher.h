#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "airpods/AapSettings.h"
#include "airpods/AapTypes.h"
#include "core/Event.h"

namespace HushwaverCore
{
// Parser of AAP notifications. Every watcher sees every packet of its device
// on the client's reader thread; one that recognises a packet logs it at
// Debug and fires its ValueReceived event, anything else is ignored silently.
// A packet is never read beyond its length. Watchers are members of their
// capability and never deleted through the base.
class AapWatcher
{
public:
    AapWatcher(const AapWatcher&) = delete;
    AapWatcher& operator=(const AapWatcher&) = delete;

    virtual void ProcessData(const std::vector<uint8_t>& packet) = 0;

    const std::string name;

protected:
    explicit AapWatcher(std::string name) : name(std::move(name)) {}
    ~AapWatcher() = default;
};

// The watcher of one setting of the table (AapSettings.h): a report of at
// least the row's length with opcode 0x09 in byte 4 and the setting id in
// byte 6, whose value byte 7 the row passes on. It logs "<name>: <text>", or
// "<name>: <number>" for a setting without texts, and fires the value.
template <const auto& Setting>
class AapSettingWatcher final : public AapWatcher
{
public:
    using Value = typename std::remove_cvref_t<decltype(Setting)>::Value;

    static_assert(Setting.watcher != nullptr && Setting.reportLength >= 8, "the earbuds report this setting");

    AapSettingWatcher() : AapWatcher(Setting.watcher) {}

    void ProcessData(const std::vector<uint8_t>& packet) override
    {
        if (auto value = MatchSettingReport(Setting, name, packet))
            ValueReceived.Fire(static_cast<Value>(*value));
    }

    Event<Value> ValueReceived;
};

// The value byte of a report of the setting (logged as above), else nothing.
std::optional<uint8_t> MatchSettingReport(const AapSetting& setting, const std::string& name,
                                          const std::vector<uint8_t>& packet);

using AapAncWatcher = AapSettingWatcher<AapSettings::Anc>;
using AapConversationAwarenessWatcher = AapSettingWatcher<AapSettings::ConversationAwareness>;
using AapNoiseCancellationOneAirPodWatcher = AapSettingWatcher<AapSettings::NoiseCancellationOneAirPod>;
using AapPressAndHoldDurationWatcher = AapSettingWatcher<AapSettings::PressAndHoldDuration>;
using AapPressSpeedWatcher = AapSettingWatcher<AapSettings::PressSpeed>;
using AapVolumeSwipeWatcher = AapSettingWatcher<AapSettings::VolumeSwipe>;
using AapVolumeSwipeLengthWatcher = AapSettingWatcher<AapSettings::VolumeSwipeLength>;
using AapPersonalizedVolumeWatcher = AapSettingWatcher<AapSettings::PersonalizedVolume>;
using AapToneVolumeWatcher = AapSettingWatcher<AapSettings::ToneVolume>;
using AapAdaptiveAudioNoiseWatcher = AapSettingWatcher<AapSettings::AdaptiveAudioNoise>;
using AapHearingProtectionWatcher = AapSettingWatcher<AapSettings::HearingProtection>;
using AapHearingProtectionStrengthWatcher = AapSettingWatcher<AapSettings::HearingProtectionStrength>;
using AapOptimizedChargeWatcher = AapSettingWatcher<AapSettings::OptimizedCharge>;
using AapSleepDetectionWatcher = AapSettingWatcher<AapSettings::SleepDetection>;

// Watchers with a layout of their own.

// Speech (opcode 0x4b, 0x02 in byte 6): the state in byte 9.
class AapConversationAwarenessStateWatcher final : public AapWatcher
{
public:
    AapConversationAwarenessStateWatcher() : AapWatcher("AapConversationAwarenessStateWatcher") {}
    void ProcessData(const std::vector<uint8_t>& packet) override;

    Event<AapConversationAwarenessState> ValueReceived;
};

// Stem press (opcode 0x19): press in byte 6, bud in byte 7.
class AapStemControlStateWatcher final : public AapWatcher
{
public:
    AapStemControlStateWatcher() : AapWatcher("AapStemControlStateWatcher") {}
    void ProcessData(const std::vector<uint8_t>& packet) override;

    Event<AapStemControlState> ValueReceived;
};

// Press-and-hold gestures, bytes 7 to 10 of their setting report; valid states only.
class AapPressAndHoldAirPodModeWatcher final : public AapWatcher
{
public:
    AapPressAndHoldAirPodModeWatcher() : AapWatcher("AapPressAndHoldAirPodModeWatcher") {}
    void ProcessData(const std::vector<uint8_t>& packet) override;

    Event<const AapPressAndHoldAirPodModeState&> ValueReceived;
};

// Mute-microphone and end-call gestures, in two forms of their setting report.
class AapMuteMicrophoneEndCallWatcher final : public AapWatcher
{
public:
    AapMuteMicrophoneEndCallWatcher() : AapWatcher("AapMuteMicrophoneEndCallWatcher") {}
    void ProcessData(const std::vector<uint8_t>& packet) override;

    Event<AapMuteMicrophoneEndCallMode> ValueReceived;
};

// Custom equaliser (opcode 0x63), bytes 9 to 12.
class AapCustomEqWatcher final : public AapWatcher
{
public:
    AapCustomEqWatcher() : AapWatcher("AapCustomEqWatcher") {}
    void ProcessData(const std::vector<uint8_t>& packet) override;

    Event<AapCustomEq> ValueReceived;
};
} // namespace HushwaverCore
