#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
        : AapRequest("AapSetPressAndHoldAirPodMode"), state(state)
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

// Control command with one value byte:
// 04 00 04 00 09 00, setting id, value, 00 00 00.
template <typename Value, uint8_t SettingId>
class AapControlRequest : public AapRequest
{
public:
    std::vector<uint8_t> GetBytes() const override
    {
        return {0x04, 0x00, 0x04, 0x00, 0x09, 0x00, SettingId, static_cast<uint8_t>(value), 0x00, 0x00, 0x00};
    }

protected:
    AapControlRequest(std::string name, Value value) : AapRequest(std::move(name)), value(value) {}
    ~AapControlRequest() = default;

    Value value;
};

class AapSetAnc final : public AapControlRequest<AapAncMode, 0x0d>
{
public:
    explicit AapSetAnc(AapAncMode mode) : AapControlRequest("AapSetAnc", mode) {}
};

class AapSetAncOffMode final : public AapControlRequest<uint8_t, 0x34>
{
public:
    explicit AapSetAncOffMode(uint8_t value) : AapControlRequest("AapSetAncOffMode", value) {}
};

class AapSetDigitalCrown final : public AapControlRequest<uint8_t, 0x1c>
{
public:
    explicit AapSetDigitalCrown(uint8_t value) : AapControlRequest("AapSetDigitalCrown", value) {}
};

class AapSetConversationAwarenessStatus final : public AapControlRequest<AapConversationAwarenessMode, 0x28>
{
public:
    explicit AapSetConversationAwarenessStatus(AapConversationAwarenessMode mode) : AapControlRequest("AapSetConversationAwarenessStatus", mode) {}
};

class AapSetStemControl final : public AapControlRequest<uint8_t, 0x39>
{
public:
    explicit AapSetStemControl(uint8_t value) : AapControlRequest("AapSetStemControl", value) {}
};

class AapSetNoiseCancellationOneAirPod final : public AapControlRequest<AapNoiseCancellationOneAirPodMode, 0x1b>
{
public:
    explicit AapSetNoiseCancellationOneAirPod(AapNoiseCancellationOneAirPodMode mode) : AapControlRequest("AapSetNoiseCancellationOneAirPod", mode) {}
};

class AapSetPressAndHoldAirPodModeAnc final : public AapControlRequest<uint8_t, 0x1a>
{
public:
    explicit AapSetPressAndHoldAirPodModeAnc(uint8_t value) : AapControlRequest("AapSetPressAndHoldAirPodModeAnc", value) {}
};

class AapSetPressAndHoldDuration final : public AapControlRequest<AapPressAndHoldDurationMode, 0x18>
{
public:
    explicit AapSetPressAndHoldDuration(AapPressAndHoldDurationMode mode) : AapControlRequest("AapSetPressAndHoldDuration", mode) {}
};

class AapSetPressSpeed final : public AapControlRequest<AapPressSpeedMode, 0x17>
{
public:
    explicit AapSetPressSpeed(AapPressSpeedMode mode) : AapControlRequest("AapSetPressSpeed", mode) {}
};

class AapSetVolumeSwipe final : public AapControlRequest<AapVolumeSwipeMode, 0x25>
{
public:
    explicit AapSetVolumeSwipe(AapVolumeSwipeMode mode) : AapControlRequest("AapSetVolumeSwipe", mode) {}
};

class AapSetVolumeSwipeLength final : public AapControlRequest<AapVolumeSwipeLengthMode, 0x23>
{
public:
    explicit AapSetVolumeSwipeLength(AapVolumeSwipeLengthMode mode) : AapControlRequest("AapSetVolumeSwipeLength", mode) {}
};

class AapSetPersonalizedVolume final : public AapControlRequest<AapPersonalizedVolumeMode, 0x26>
{
public:
    explicit AapSetPersonalizedVolume(AapPersonalizedVolumeMode mode) : AapControlRequest("AapSetPersonalizedVolume", mode) {}
};

class AapSetHearingProtection final : public AapControlRequest<AapHearingProtectionMode, 0x37>
{
public:
    explicit AapSetHearingProtection(AapHearingProtectionMode mode) : AapControlRequest("AapSetHearingProtection", mode) {}
};

class AapSetOptimizedCharge final : public AapControlRequest<AapOptimizedChargeMode, 0x3b>
{
public:
    explicit AapSetOptimizedCharge(AapOptimizedChargeMode mode) : AapControlRequest("AapSetOptimizedCharge", mode) {}
};

class AapSetSleepDetection final : public AapControlRequest<AapSleepDetectionMode, 0x35>
{
public:
    explicit AapSetSleepDetection(AapSleepDetectionMode mode) : AapControlRequest("AapSetSleepDetection", mode) {}
};

// Tone volume, limited to 15..100.
class AapSetToneVolume final : public AapControlRequest<uint8_t, 0x1f>
{
public:
    explicit AapSetToneVolume(uint8_t level);
};

// Adaptive audio noise level, limited to at most 100.
class AapSetAdaptiveAudioNoise final : public AapControlRequest<uint8_t, 0x2e>
{
public:
    explicit AapSetAdaptiveAudioNoise(uint8_t level);
};
} // namespace HushwaverCore
