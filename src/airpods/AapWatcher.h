#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// How a watcher of one value byte recognises its notification: length, byte 4
// (opcode), byte 6 (setting id), which byte holds the value, which values it
// accepts and how it logs them.
struct AapSettingRule
{
    size_t minimumLength;
    uint8_t opcode;
    uint8_t settingId;
    size_t valueIndex;
    bool (*accepts)(uint8_t value);     // every value when null
    const char* (*text)(uint8_t value); // logged as "%s: %d" when null, else "%s: %s"
};

class AapSettingWatcherBase : public AapWatcher
{
protected:
    AapSettingWatcherBase(std::string name, const AapSettingRule& rule) : AapWatcher(std::move(name)), rule(rule) {}
    ~AapSettingWatcherBase() = default;

    // The value byte when the packet matches (logged), else nothing.
    std::optional<uint8_t> Match(const std::vector<uint8_t>& packet) const;

private:
    AapSettingRule rule;
};

template <typename Value>
class AapSettingWatcher : public AapSettingWatcherBase
{
public:
    void ProcessData(const std::vector<uint8_t>& packet) override
    {
        if (auto value = Match(packet))
            ValueReceived.Fire(static_cast<Value>(*value));
    }

    Event<Value> ValueReceived;

protected:
    using AapSettingWatcherBase::AapSettingWatcherBase;
    ~AapSettingWatcher() = default;
};

// The watchers of one value byte; their rules stand together in AapWatcher.cpp.

class AapAncWatcher final : public AapSettingWatcher<AapAncMode>
{
public:
    AapAncWatcher();
};

class AapConversationAwarenessWatcher final : public AapSettingWatcher<AapConversationAwarenessMode>
{
public:
    AapConversationAwarenessWatcher();
};

class AapConversationAwarenessStateWatcher final : public AapSettingWatcher<AapConversationAwarenessState>
{
public:
    AapConversationAwarenessStateWatcher();
};

class AapNoiseCancellationOneAirPodWatcher final : public AapSettingWatcher<AapNoiseCancellationOneAirPodMode>
{
public:
    AapNoiseCancellationOneAirPodWatcher();
};

class AapPressAndHoldDurationWatcher final : public AapSettingWatcher<AapPressAndHoldDurationMode>
{
public:
    AapPressAndHoldDurationWatcher();
};

class AapPressSpeedWatcher final : public AapSettingWatcher<AapPressSpeedMode>
{
public:
    AapPressSpeedWatcher();
};

class AapVolumeSwipeWatcher final : public AapSettingWatcher<AapVolumeSwipeMode>
{
public:
    AapVolumeSwipeWatcher();
};

class AapVolumeSwipeLengthWatcher final : public AapSettingWatcher<AapVolumeSwipeLengthMode>
{
public:
    AapVolumeSwipeLengthWatcher();
};

class AapPersonalizedVolumeWatcher final : public AapSettingWatcher<AapPersonalizedVolumeMode>
{
public:
    AapPersonalizedVolumeWatcher();
};

class AapToneVolumeWatcher final : public AapSettingWatcher<unsigned char>
{
public:
    AapToneVolumeWatcher();
};

class AapAdaptiveAudioNoiseWatcher final : public AapSettingWatcher<unsigned char>
{
public:
    AapAdaptiveAudioNoiseWatcher();
};

class AapHearingProtectionWatcher final : public AapSettingWatcher<AapHearingProtectionMode>
{
public:
    AapHearingProtectionWatcher();
};

class AapHearingProtectionStrengthWatcher final : public AapSettingWatcher<unsigned char>
{
public:
    AapHearingProtectionStrengthWatcher();
};

class AapOptimizedChargeWatcher final : public AapSettingWatcher<AapOptimizedChargeMode>
{
public:
    AapOptimizedChargeWatcher();
};

class AapSleepDetectionWatcher final : public AapSettingWatcher<AapSleepDetectionMode>
{
public:
    AapSleepDetectionWatcher();
};

// Watchers with a layout of their own.

// Stem press (opcode 0x19): press in byte 6, bud in byte 7.
class AapStemControlStateWatcher final : public AapWatcher
{
public:
    AapStemControlStateWatcher() : AapWatcher("AapStemControlStateWatcher") {}
    void ProcessData(const std::vector<uint8_t>& packet) override;

    Event<AapStemControlState> ValueReceived;
};

// Press-and-hold gestures (setting 0x16), bytes 7 to 10; valid states only.
class AapPressAndHoldAirPodModeWatcher final : public AapWatcher
{
public:
    AapPressAndHoldAirPodModeWatcher() : AapWatcher("AapPressAndHoldAirPodModeWatcher") {}
    void ProcessData(const std::vector<uint8_t>& packet) override;

    Event<const AapPressAndHoldAirPodModeState&> ValueReceived;
};

// Mute-microphone and end-call gestures (setting 0x24), in two forms.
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
