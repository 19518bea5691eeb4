#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "airpods/AapSettings.h"
#include "airpods/AapTypes.h"

namespace HushwaverCore
{
// One AAP command. Built on the sender's stack, turned into bytes once and
// dropped; never stored or deleted through the base (hence the protected,
// non-virtual destructor).
class AapRequest
{
public:
    AapRequest(const AapRequest&) = delete;
    AapRequest& operator=(const AapRequest&) = delete;

    // The whole packet.
    virtual std::vector<uint8_t> GetBytes() const = 0;
    // Debug dump: "<name>: <lower-case hex>".
    void LogBytes() const;

    const std::string name;

protected:
    explicit AapRequest(std::string name) : name(std::move(name)) {}
    ~AapRequest() = default;
};

// Packets with a layout of their own.

class AapInit final : public AapRequest
{
public:
    AapInit() : AapRequest("AapInit") {}
    std::vector<uint8_t> GetBytes() const override;
};

class AapEnableNotifications final : public AapRequest
{
public:
    explicit AapEnableNotifications(uint8_t mask) : AapRequest("AapEnableNotifications"), mask(mask) {}
    std::vector<uint8_t> GetBytes() const override;

private:
    uint8_t mask;
};

class AapInitExt final : public AapRequest
{
public:
    AapInitExt() : AapRequest("AapInitExt") {}
    std::vector<uint8_t> GetBytes() const override;
};

class AapPrivateKeys final : public AapRequest
{
public:
    AapPrivateKeys() : AapRequest("AapPrivateKeys") {}
    std::vector<uint8_t> GetBytes() const override;
};

class AapSetMicrophoneOn final : public AapRequest
{
public:
    AapSetMicrophoneOn() : AapRequest("AapSetMicrophoneOn") {}
    std::vector<uint8_t> GetBytes() const override;
};

class AapSetMicrophoneOff final : public AapRequest
{
public:
    AapSetMicrophoneOff() : AapRequest("AapSetMicrophoneOff") {}
    std::vector<uint8_t> GetBytes() const override;
};

// Band levels are limited to at most 100; the state goes out unchanged.
class AapSetCustomEq final : public AapRequest
{
public:
    explicit AapSetCustomEq(AapCustomEq eq);
    std::vector<uint8_t> GetBytes() const override;

private:
    AapCustomEq eq;
};

class AapSetPressAndHoldAirPodMode final : public AapRequest
{
public:
    explicit AapSetPressAndHoldAirPodMode(const AapPressAndHoldAirPodModeState& state)
        : AapRequest(AapSettings::PressAndHoldAirPodMode.command), state(state)
    {
    }
    std::vector<uint8_t> GetBytes() const override;

private:
    AapPressAndHoldAirPodModeState state;
};

// The mute-microphone and end-call gestures, always opposite to each other.
class AapSetMuteMicrophoneEndCall final : public AapRequest
{
public:
    // From the end-call gesture (2 double press, 3 single press).
    explicit AapSetMuteMicrophoneEndCall(uint8_t endCallGesture);
    // From the mute-microphone gesture (0x22 double press, 0x23 single press).
    static AapSetMuteMicrophoneEndCall FromMuteMicrophoneGesture(uint8_t muteMicrophoneGesture);
    std::vector<uint8_t> GetBytes() const override;

private:
    struct ModeTag
    {
    };
    AapSetMuteMicrophoneEndCall(ModeTag, AapMuteMicrophoneEndCallMode mode);

    AapMuteMicrophoneEndCallMode mode;
};

// The control command of one setting of the table (AapSettings.h):
// 04 00 04 00 09 00, setting id, value, 00 00 00.
class AapControlRequest : public AapRequest
{
public:
    AapControlRequest(const AapSetting& setting, uint8_t value)
        : AapRequest(setting.command), settingId(setting.id), value(value)
    {
    }
    std::vector<uint8_t> GetBytes() const override;

private:
    uint8_t settingId;
    uint8_t value;
};

// The command of one row, taking the row's value type (its low byte is sent).
template <const auto& Setting>
class AapSetSetting final : public AapControlRequest
{
public:
    using Value = typename std::remove_cvref_t<decltype(Setting)>::Value;
    static_assert(Setting.command != nullptr, "the setting has a command");

    explicit AapSetSetting(Value value) : AapControlRequest(Setting, static_cast<uint8_t>(value)) {}
};

using AapSetAnc = AapSetSetting<AapSettings::Anc>;
using AapSetConversationAwarenessStatus = AapSetSetting<AapSettings::ConversationAwareness>;
using AapSetNoiseCancellationOneAirPod = AapSetSetting<AapSettings::NoiseCancellationOneAirPod>;
using AapSetPressAndHoldDuration = AapSetSetting<AapSettings::PressAndHoldDuration>;
using AapSetPressSpeed = AapSetSetting<AapSettings::PressSpeed>;
using AapSetVolumeSwipe = AapSetSetting<AapSettings::VolumeSwipe>;
using AapSetVolumeSwipeLength = AapSetSetting<AapSettings::VolumeSwipeLength>;
using AapSetPersonalizedVolume = AapSetSetting<AapSettings::PersonalizedVolume>;
using AapSetHearingProtection = AapSetSetting<AapSettings::HearingProtection>;
using AapSetOptimizedCharge = AapSetSetting<AapSettings::OptimizedCharge>;
using AapSetSleepDetection = AapSetSetting<AapSettings::SleepDetection>;
using AapSetAncOffMode = AapSetSetting<AapSettings::AncOffMode>;
using AapSetDigitalCrown = AapSetSetting<AapSettings::DigitalCrown>;
using AapSetStemControl = AapSetSetting<AapSettings::StemControl>;
using AapSetPressAndHoldAirPodModeAnc = AapSetSetting<AapSettings::PressAndHoldAirPodModeAnc>;

// Tone volume, limited to 15..100.
class AapSetToneVolume final : public AapControlRequest
{
public:
    explicit AapSetToneVolume(uint8_t level);
};

// Adaptive audio noise level, limited to at most 100.
class AapSetAdaptiveAudioNoise final : public AapControlRequest
{
public:
    explicit AapSetAdaptiveAudioNoise(uint8_t level);
};
} // namespace HushwaverCore
