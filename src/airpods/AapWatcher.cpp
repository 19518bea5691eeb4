#include "airpods/AapWatcher.h"

#include <algorithm>

#include "core/Logger.h"

namespace HushwaverCore
{
namespace
{
constexpr uint8_t ControlOpcode = 0x09;

bool OneOrTwo(uint8_t v) { return v == 1 || v == 2; }
bool AtMostTwo(uint8_t v) { return v <= 2; }
bool IsConversationAwarenessState(uint8_t v) { return v == 0 || v == 1 || v == 4 || v == 6 || v == 8 || v == 9; }

template <typename Mode>
const char* TextOf(uint8_t v)
{
    return ToText(static_cast<Mode>(v));
}

// clang-format off
//                                                      length opcode         setting value accepts                       text
constexpr AapSettingRule AncRule                        {10,   ControlOpcode, 0x0d,   7,    nullptr,                      TextOf<AapAncMode>};
constexpr AapSettingRule ConversationAwarenessRule      {10,   ControlOpcode, 0x28,   7,    OneOrTwo,                     TextOf<AapConversationAwarenessMode>};
constexpr AapSettingRule ConversationAwarenessStateRule {10,   0x4b,          0x02,   9,    IsConversationAwarenessState, TextOf<AapConversationAwarenessState>};
constexpr AapSettingRule NoiseCancellationOneAirPodRule {10,   ControlOpcode, 0x1b,   7,    OneOrTwo,                     TextOf<AapNoiseCancellationOneAirPodMode>};
constexpr AapSettingRule PressAndHoldDurationRule       {10,   ControlOpcode, 0x18,   7,    AtMostTwo,                    TextOf<AapPressAndHoldDurationMode>};
constexpr AapSettingRule PressSpeedRule                 {10,   ControlOpcode, 0x17,   7,    AtMostTwo,                    TextOf<AapPressSpeedMode>};
constexpr AapSettingRule VolumeSwipeRule                {10,   ControlOpcode, 0x25,   7,    OneOrTwo,                     TextOf<AapVolumeSwipeMode>};
constexpr AapSettingRule VolumeSwipeLengthRule          {10,   ControlOpcode, 0x23,   7,    AtMostTwo,                    TextOf<AapVolumeSwipeLengthMode>};
constexpr AapSettingRule PersonalizedVolumeRule         {10,   ControlOpcode, 0x26,   7,    OneOrTwo,                     TextOf<AapPersonalizedVolumeMode>};
constexpr AapSettingRule ToneVolumeRule                 {10,   ControlOpcode, 0x1f,   7,    nullptr,                      nullptr};
constexpr AapSettingRule AdaptiveAudioNoiseRule         {10,   ControlOpcode, 0x2e,   7,    nullptr,                      nullptr};
constexpr AapSettingRule HearingProtectionRule          {8,    ControlOpcode, 0x37,   7,    AtMostTwo,                    TextOf<AapHearingProtectionMode>};
constexpr AapSettingRule HearingProtectionStrengthRule  {8,    ControlOpcode, 0x38,   7,    nullptr,                      nullptr};
constexpr AapSettingRule OptimizedChargeRule            {8,    ControlOpcode, 0x3b,   7,    OneOrTwo,                     TextOf<AapOptimizedChargeMode>};
constexpr AapSettingRule SleepDetectionRule             {8,    ControlOpcode, 0x35,   7,    OneOrTwo,                     TextOf<AapSleepDetectionMode>};
// clang-format on

// Length first, then byte 4 and byte 6: the shape shared by control commands.
bool IsControl(const std::vector<uint8_t>& packet, size_t minimumLength, uint8_t settingId)
{
    return packet.size() >= minimumLength && minimumLength >= 8 && packet[4] == ControlOpcode &&
           packet[6] == settingId;
}
} // namespace

std::optional<uint8_t> AapSettingWatcherBase::Match(const std::vector<uint8_t>& packet) const
{
    const size_t needed = std::max<size_t>({rule.minimumLength, 7, rule.valueIndex + 1});
    if (packet.size() < needed || packet[4] != rule.opcode || packet[6] != rule.settingId)
        return std::nullopt;
    const uint8_t value = packet[rule.valueIndex];
    if (rule.accepts != nullptr && !rule.accepts(value))
        return std::nullopt;
    if (rule.text != nullptr)
        Logger::Log(LogLevel::Debug, "%s: %s", name.c_str(), rule.text(value));
    else
        Logger::Log(LogLevel::Debug, "%s: %d", name.c_str(), value);
    return value;
}

AapAncWatcher::AapAncWatcher() : AapSettingWatcher("AapAncWatcher", AncRule) {}
AapConversationAwarenessWatcher::AapConversationAwarenessWatcher()
    : AapSettingWatcher("AapConversationAwarenessWatcher", ConversationAwarenessRule) {}
AapConversationAwarenessStateWatcher::AapConversationAwarenessStateWatcher()
    : AapSettingWatcher("AapConversationAwarenessStateWatcher", ConversationAwarenessStateRule) {}
AapNoiseCancellationOneAirPodWatcher::AapNoiseCancellationOneAirPodWatcher()
    : AapSettingWatcher("AapNoiseCancellationOneAirPodWatcher", NoiseCancellationOneAirPodRule) {}
AapPressAndHoldDurationWatcher::AapPressAndHoldDurationWatcher()
    : AapSettingWatcher("AapPressAndHoldDurationWatcher", PressAndHoldDurationRule) {}
AapPressSpeedWatcher::AapPressSpeedWatcher() : AapSettingWatcher("AapPressSpeedWatcher", PressSpeedRule) {}
AapVolumeSwipeWatcher::AapVolumeSwipeWatcher() : AapSettingWatcher("AapVolumeSwipeWatcher", VolumeSwipeRule) {}
AapVolumeSwipeLengthWatcher::AapVolumeSwipeLengthWatcher()
    : AapSettingWatcher("AapVolumeSwipeLengthWatcher", VolumeSwipeLengthRule) {}
AapPersonalizedVolumeWatcher::AapPersonalizedVolumeWatcher()
    : AapSettingWatcher("AapPersonalizedVolumeWatcher", PersonalizedVolumeRule) {}
AapToneVolumeWatcher::AapToneVolumeWatcher() : AapSettingWatcher("AapToneVolumeWatcher", ToneVolumeRule) {}
AapAdaptiveAudioNoiseWatcher::AapAdaptiveAudioNoiseWatcher()
    : AapSettingWatcher("AapAdaptiveAudioNoiseWatcher", AdaptiveAudioNoiseRule) {}
AapHearingProtectionWatcher::AapHearingProtectionWatcher()
    : AapSettingWatcher("AapHearingProtectionWatcher", HearingProtectionRule) {}
AapHearingProtectionStrengthWatcher::AapHearingProtectionStrengthWatcher()
    : AapSettingWatcher("AapHearingProtectionStrengthWatcher", HearingProtectionStrengthRule) {}
AapOptimizedChargeWatcher::AapOptimizedChargeWatcher()
    : AapSettingWatcher("AapOptimizedChargeWatcher", OptimizedChargeRule) {}
AapSleepDetectionWatcher::AapSleepDetectionWatcher()
    : AapSettingWatcher("AapSleepDetectionWatcher", SleepDetectionRule) {}

void AapStemControlStateWatcher::ProcessData(const std::vector<uint8_t>& packet)
{
    if (packet.size() < 8 || packet[4] != 0x19)
        return;
    const AapStemControlState state{packet[6], packet[7]};
    if (state.press < 5 || state.press > 8 || (state.bud != 1 && state.bud != 2))
        return;
    Logger::Log(LogLevel::Debug, "%s: %s, %s", name.c_str(), AapStemPressToText(state.press),
                AapStemBudToText(state.bud));
    ValueReceived.Fire(state);
}

void AapPressAndHoldAirPodModeWatcher::ProcessData(const std::vector<uint8_t>& packet)
{
    if (!IsControl(packet, 11, 0x16))
        return;
    auto state = AapPressAndHoldAirPodModeState::Parse(packet[7], packet[8], packet[9], packet[10]);
    if (!state)
        return;
    Logger::Log(LogLevel::Debug, "%s: right=%s, left=%s, alternativeRight=%s, alternativeLeft=%s", name.c_str(),
                AapPressAndHoldActionToText(state->right), AapPressAndHoldActionToText(state->left),
                AapPressAndHoldActionToText(state->alternativeRight),
                AapPressAndHoldActionToText(state->alternativeLeft));
    ValueReceived.Fire(*state);
}

void AapMuteMicrophoneEndCallWatcher::ProcessData(const std::vector<uint8_t>& packet)
{
    if (!IsControl(packet, 10, 0x24))
        return;
    uint8_t mute = 0;
    uint8_t endCall = 0;
    if (packet[7] == 0x21)
    {
        mute = packet[8];
        endCall = packet[9];
        if ((mute != 0x22 && mute != 0x23) || (endCall != 2 && endCall != 3))
            return;
    }
    else if (packet[7] == 0x20 && (packet[8] == 2 || packet[8] == 3))
    {
        // The short form names the mute-microphone gesture in the end-call coding.
        mute = packet[8] == 2 ? 0x22 : 0x23;
        endCall = packet[8] == 2 ? 3 : 2;
    }
    else
    {
        return;
    }
    Logger::Log(LogLevel::Debug, "%s: Mute mic:%s/End call:%s", name.c_str(), AapMuteMicrophoneGestureToText(mute),
                AapEndCallGestureToText(endCall));
    ValueReceived.Fire(static_cast<AapMuteMicrophoneEndCallMode>((mute << 8) | endCall));
}

void AapCustomEqWatcher::ProcessData(const std::vector<uint8_t>& packet)
{
    if (packet.size() < 13 || packet[4] != 0x63 || packet[6] != 0x05 || packet[7] != 0x00 || packet[8] != 0x01)
        return;
    const AapCustomEq eq{packet[9], packet[10], packet[11], packet[12]};
    if ((eq.state != 1 && eq.state != 2) || eq.low > 100 || eq.mid > 100 || eq.high > 100)
        return;
    Logger::Log(LogLevel::Debug, "%s: %s", name.c_str(), AapCustomEqToText(eq).c_str());
    ValueReceived.Fire(eq);
}
} // namespace HushwaverCore
