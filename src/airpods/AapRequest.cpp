/*
 * Builds the byte packets of the AAP commands declared in AapRequest.h. Each GetBytes returns a
 * new vector on every call, made from fixed bytes or from the values the constructor stored. Any
 * limiting of values happens in the constructors, so GetBytes only lays values out. LogBytes
 * prints the same bytes GetBytes returns. The setting commands share the prefix 04 00 04 00 09 00
 * and put the setting id in byte 6.
 */
#include "airpods/AapRequest.h"

#include <algorithm>

#include "core/Hex.h"
#include "core/Logger.h"

namespace HushwaverCore
{
void AapRequest::LogBytes() const
{
    // GetBytes is const and builds a new vector, so logging before or after sending sees identical
    // bytes.
    Logger::Log(LogLevel::Debug, "%s: %s", name.c_str(), ToHex(GetBytes()).c_str());
}

std::vector<uint8_t> AapInit::GetBytes() const
{
    return {0x00, 0x00, 0x04, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
}

std::vector<uint8_t> AapEnableNotifications::GetBytes() const
{
    // The mask is the only variable byte, at index 8, between fixed 0xff bytes.
    return {0x04, 0x00, 0x04, 0x00, 0x0f, 0x00, 0xff, 0xff, mask, 0xff};
}

std::vector<uint8_t> AapInitExt::GetBytes() const
{
    return {0x04, 0x00, 0x04, 0x00, 0x4d, 0x00, 0x0e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
}

std::vector<uint8_t> AapPrivateKeys::GetBytes() const
{
    return {0x04, 0x00, 0x04, 0x00, 0x30, 0x00, 0x05, 0x00};
}

std::vector<uint8_t> AapSetMicrophoneOn::GetBytes() const
{
    return {0x04, 0x00, 0x04, 0x00, 0x58, 0x00, 0x00, 0x00, 0x09, 0x00,
            0x00, 0x01, 0x82, 0x00, 0x00, 0x00, 0x04, 0x96, 0x00};
}

std::vector<uint8_t> AapSetMicrophoneOff::GetBytes() const
{
    return {0x04, 0x00, 0x04, 0x00, 0x58, 0x00, 0x00, 0x00, 0x02, 0x00, 0x03, 0x01};
}

AapSetCustomEq::AapSetCustomEq(AapCustomEq eq)
    : AapRequest("AapSetCustomEq"),
      eq{eq.state, std::min<uint8_t>(eq.low, 100), std::min<uint8_t>(eq.mid, 100), std::min<uint8_t>(eq.high, 100)}
{
}

std::vector<uint8_t> AapSetCustomEq::GetBytes() const
{
    // The 0x01 before the state is fixed, and the capped levels follow in low, mid, high order.
    return {0x04, 0x00, 0x04, 0x00, 0x63, 0x00, 0x05, 0x00, 0x01, eq.state, eq.low, eq.mid, eq.high};
}

std::vector<uint8_t> AapControlRequest::GetBytes() const
{
    return {0x04, 0x00, 0x04, 0x00, 0x09, 0x00, settingId, value, 0x00, 0x00, 0x00};
}

std::vector<uint8_t> AapSetPressAndHoldAirPodMode::GetBytes() const
{
    // Unlike AapControlRequest this sends four values in bytes 7 to 10, right before left and the
    // main pair before the alternative pair. This fits the row's reportLength of 11.
    return {0x04, 0x00, 0x04, 0x00, 0x09, 0x00, AapSettings::PressAndHoldAirPodMode.id,
            state.right, state.left, state.alternativeRight, state.alternativeLeft};
}

AapSetMuteMicrophoneEndCall::AapSetMuteMicrophoneEndCall(uint8_t endCallGesture)
    : AapSetMuteMicrophoneEndCall(ModeTag{}, static_cast<AapMuteMicrophoneEndCallMode>(
                                                 ((endCallGesture == 3 ? 0x22 : 0x23) << 8) | endCallGesture))
{
}

AapSetMuteMicrophoneEndCall::AapSetMuteMicrophoneEndCall(ModeTag, AapMuteMicrophoneEndCallMode mode)
    : AapRequest(AapSettings::MuteMicrophoneEndCall.command), mode(mode)
{
}

AapSetMuteMicrophoneEndCall AapSetMuteMicrophoneEndCall::FromMuteMicrophoneGesture(uint8_t muteMicrophoneGesture)
{
    // This mirrors the other constructor: mute 0x23 gives end-call 2, and every other value gives
    // 3, so 0x22 yields mode 0x2203.
    const uint8_t endCall = muteMicrophoneGesture == 0x23 ? 2 : 3;
    return AapSetMuteMicrophoneEndCall(ModeTag{}, static_cast<AapMuteMicrophoneEndCallMode>(
                                                      (muteMicrophoneGesture << 8) | endCall));
}

std::vector<uint8_t> AapSetMuteMicrophoneEndCall::GetBytes() const
{
    // Byte 7 is the fixed 0x21. The mode's high byte (the mute gesture) precedes its low byte (the
    // end-call gesture).
    return {0x04, 0x00, 0x04, 0x00, 0x09, 0x00, AapSettings::MuteMicrophoneEndCall.id, 0x21,
            static_cast<uint8_t>(mode >> 8), static_cast<uint8_t>(mode & 0xff), 0x00};
}

AapSetToneVolume::AapSetToneVolume(uint8_t level)
    : AapControlRequest(AapSettings::ToneVolume, std::clamp<uint8_t>(level, 15, 100))
{
}

AapSetAdaptiveAudioNoise::AapSetAdaptiveAudioNoise(uint8_t level)
    : AapControlRequest(AapSettings::AdaptiveAudioNoise, std::min<uint8_t>(level, 100))
{
}
} // namespace HushwaverCore
