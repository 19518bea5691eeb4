/*
 * Turns raw AAP packets into typed values. MatchSettingReport serves every table-driven
 * AapSettingWatcher, while the speech, stem-press, press-and-hold, mute/end-call and equaliser
 * watchers each check a byte layout of their own. Each ProcessData checks length and marker bytes
 * first and range-checks the value next. Only then does it log at Debug and fire ValueReceived, so
 * subscribers never see an out-of-range value. The press-and-hold and mute/end-call watchers reuse
 * IsSettingReport with their table rows, then read further bytes after it.
 */
#include "airpods/AapWatcher.h"

#include "core/Logger.h"

namespace HushwaverCore
{
namespace
{
constexpr uint8_t ControlOpcode = 0x09;

// Length first, then byte 4 and byte 6: the shape every setting report shares.
bool IsSettingReport(const std::vector<uint8_t>& packet, const AapSetting& setting)
{
    // A reportLength of at least 8, together with the size check, guarantees that bytes 4, 6 and 7
    // exist before any of them is read.
    return setting.reportLength >= 8 && packet.size() >= setting.reportLength && packet[4] == ControlOpcode &&
           packet[6] == setting.id;
}
} // namespace

std::optional<uint8_t> MatchSettingReport(const AapSetting& setting, const std::string& name,
                                          const std::vector<uint8_t>& packet)
{
    if (!IsSettingReport(packet, setting))
        return std::nullopt;
    const uint8_t value = packet[7];
    // The row's optional reported predicate drops values it rejects, so the event never fires for
    // them.
    if (setting.reported != nullptr && !setting.reported(value))
        return std::nullopt;
    // A row without a text converter has its value logged as a plain number.
    if (setting.text != nullptr)
        Logger::Log(LogLevel::Debug, "%s: %s", name.c_str(), setting.text(value));
    else
        Logger::Log(LogLevel::Debug, "%s: %d", name.c_str(), value);
    return value;
}

void AapConversationAwarenessStateWatcher::ProcessData(const std::vector<uint8_t>& packet)
{
    // A size of 10 covers byte 9, the last byte read here.
    if (packet.size() < 10 || packet[4] != 0x4b || packet[6] != 0x02)
        return;
    const uint8_t value = packet[9];
    // Only the six wire values of AapConversationAwarenessState pass, so the cast below always
    // yields a named enumerator.
    if (value != 0 && value != 1 && value != 4 && value != 6 && value != 8 && value != 9)
        return;
    const auto state = static_cast<AapConversationAwarenessState>(value);
    Logger::Log(LogLevel::Debug, "%s: %s", name.c_str(), ToText(state));
    ValueReceived.Fire(state);
}

void AapStemControlStateWatcher::ProcessData(const std::vector<uint8_t>& packet)
{
    if (packet.size() < 8 || packet[4] != 0x19)
        return;
    const AapStemControlState state{packet[6], packet[7]};
    // Only press 5..8 and bud 1 or 2 pass, which are the ranges the text helpers name.
    if (state.press < 5 || state.press > 8 || (state.bud != 1 && state.bud != 2))
        return;
    Logger::Log(LogLevel::Debug, "%s: %s, %s", name.c_str(), AapStemPressToText(state.press),
                AapStemBudToText(state.bud));
    ValueReceived.Fire(state);
}

void AapPressAndHoldAirPodModeWatcher::ProcessData(const std::vector<uint8_t>& packet)
{
    if (!IsSettingReport(packet, AapSettings::PressAndHoldAirPodMode))
        return;
    // Bytes 8 to 10 lie inside the packet only as far as the row's reportLength covers them. Parse
    // returns nothing for an invalid gesture combination, and such a packet is dropped.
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
    if (!IsSettingReport(packet, AapSettings::MuteMicrophoneEndCall))
        return;
    uint8_t mute = 0;
    uint8_t endCall = 0;
    // The long form (0x21) carries both gestures in bytes 8 and 9. The short form (0x20) carries
    // one code in byte 8, from which both gestures are derived.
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
        // The end-call gesture is always the other press. For example, byte 8 = 2 gives mute 0x22
        // (double press) and end-call 3 (single press).
        endCall = packet[8] == 2 ? 3 : 2;
    }
    else
    {
        return;
    }
    Logger::Log(LogLevel::Debug, "%s: Mute mic:%s/End call:%s", name.c_str(), AapMuteMicrophoneGestureToText(mute),
                AapEndCallGestureToText(endCall));
    // The mute gesture is packed into the high byte and the end-call gesture into the low byte, so
    // 0x22 and 3 give 0x2203.
    ValueReceived.Fire(static_cast<AapMuteMicrophoneEndCallMode>((mute << 8) | endCall));
}

void AapCustomEqWatcher::ProcessData(const std::vector<uint8_t>& packet)
{
    // Bytes 6 to 8 must be 0x05, 0x00 and 0x01, and a size of 13 covers byte 12, the last band.
    if (packet.size() < 13 || packet[4] != 0x63 || packet[6] != 0x05 || packet[7] != 0x00 || packet[8] != 0x01)
        return;
    const AapCustomEq eq{packet[9], packet[10], packet[11], packet[12]};
    // A state other than 1 or 2, or any band above 100, drops the whole report.
    if ((eq.state != 1 && eq.state != 2) || eq.low > 100 || eq.mid > 100 || eq.high > 100)
        return;
    Logger::Log(LogLevel::Debug, "%s: %s", name.c_str(), AapCustomEqToText(eq).c_str());
    ValueReceived.Fire(eq);
}
} // namespace HushwaverCore
