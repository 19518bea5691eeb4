/*
 * Supplies the log texts for the AAP mode enums and gesture codes, and the rules of the
 * press-and-hold gesture state. AapSettingOf points each enum row's text at a ToText overload
 * here, and none of these functions returns null: values they do not recognise map to the shared
 * "Unknown value". The press-and-hold state holds a main and an alternative (right, left) pair of
 * actions. Parse accepts only valid pairs, and WithRight and WithLeft change one side while
 * keeping both pairs valid.
 */
#include "airpods/AapTypes.h"

namespace HushwaverCore
{
namespace
{
constexpr const char* UnknownValue = "Unknown value";

const char* OnOffText(uint8_t value)
{
    return value == 1 ? "On" : value == 2 ? "Off" : UnknownValue;
}

// Actions 1 (Siri) and 5 (NoiseControl) count as plain and may be mixed within a pair.
bool IsPlain(uint8_t action)
{
    return action == 1 || action == 5;
}

// Actions 6 (VolumeUp) and 7 (VolumeDown).
bool IsVolume(uint8_t action)
{
    return action == 6 || action == 7;
}

bool IsPlainPair(uint8_t a, uint8_t b)
{
    return IsPlain(a) && IsPlain(b);
}

bool IsVolumePair(uint8_t a, uint8_t b)
{
    return IsVolume(a) && IsVolume(b);
}

bool IsValidPair(uint8_t a, uint8_t b)
{
    // A pair is valid when both actions are plain, equal or not, or when it is one volume-up and
    // one volume-down. So (1, 5) and (6, 7) pass, while (6, 6) and (1, 6) fail.
    return IsPlainPair(a, b) || (IsVolumePair(a, b) && a != b);
}

AapPressAndHoldAirPodModeState Mirrored(const AapPressAndHoldAirPodModeState& s)
{
    // Swaps right with left in both pairs, so applying it twice restores the input.
    return {s.left, s.right, s.alternativeLeft, s.alternativeRight};
}
} // namespace

const char* ToText(AapAncMode mode)
{
    switch (mode)
    {
    case AapAncMode::Off: return "Off";
    case AapAncMode::NoiseCancellation: return "NoiseCancellation";
    case AapAncMode::Transparency: return "Transparency";
    case AapAncMode::Adaptive: return "Adaptive";
    }
    return UnknownValue;
}

const char* ToText(AapConversationAwarenessMode mode) { return OnOffText(static_cast<uint8_t>(mode)); }
const char* ToText(AapNoiseCancellationOneAirPodMode mode) { return OnOffText(static_cast<uint8_t>(mode)); }
const char* ToText(AapVolumeSwipeMode mode) { return OnOffText(static_cast<uint8_t>(mode)); }
const char* ToText(AapPersonalizedVolumeMode mode) { return OnOffText(static_cast<uint8_t>(mode)); }
const char* ToText(AapOptimizedChargeMode mode) { return OnOffText(static_cast<uint8_t>(mode)); }
const char* ToText(AapSleepDetectionMode mode) { return OnOffText(static_cast<uint8_t>(mode)); }

const char* ToText(AapHearingProtectionMode mode)
{
    // Unknown has its own text; every other value goes through the On/Off mapping.
    return mode == AapHearingProtectionMode::Unknown ? "Unknown" : OnOffText(static_cast<uint8_t>(mode));
}

const char* ToText(AapPressAndHoldDurationMode mode)
{
    switch (mode)
    {
    case AapPressAndHoldDurationMode::Default: return "Default";
    case AapPressAndHoldDurationMode::Shorter: return "Shorter";
    case AapPressAndHoldDurationMode::Shortest: return "Shortest";
    }
    return UnknownValue;
}

const char* ToText(AapPressSpeedMode mode)
{
    switch (mode)
    {
    case AapPressSpeedMode::Default: return "Default";
    case AapPressSpeedMode::Slower: return "Slower";
    case AapPressSpeedMode::Slowest: return "Slowest";
    }
    return UnknownValue;
}

const char* ToText(AapVolumeSwipeLengthMode mode)
{
    switch (mode)
    {
    case AapVolumeSwipeLengthMode::Default: return "Default";
    case AapVolumeSwipeLengthMode::Longer: return "Longer";
    case AapVolumeSwipeLengthMode::Longest: return "Longest";
    }
    return UnknownValue;
}

const char* ToText(AapConversationAwarenessState state)
{
    switch (state)
    {
    case AapConversationAwarenessState::Unknown: return "Unknown";
    case AapConversationAwarenessState::StartSpeaking: return "StartSpeaking";
    case AapConversationAwarenessState::StopSpeaking1: return "StopSpeaking1";
    case AapConversationAwarenessState::StopSpeaking2: return "StopSpeaking2";
    case AapConversationAwarenessState::StopSpeaking3: return "StopSpeaking3";
    case AapConversationAwarenessState::StopSpeaking4: return "StopSpeaking4";
    }
    return UnknownValue;
}

const char* AapMuteMicrophoneGestureToText(uint8_t gesture)
{
    return gesture == 0x22 ? "DoublePress" : gesture == 0x23 ? "SinglePress" : UnknownValue;
}

const char* AapEndCallGestureToText(uint8_t gesture)
{
    return gesture == 2 ? "DoublePress" : gesture == 3 ? "SinglePress" : UnknownValue;
}

std::string AapCustomEqToText(const AapCustomEq& eq)
{
    // State 1 reads as Disabled and 2 as Enabled.
    const char* state = eq.state == 1 ? "Disabled" : eq.state == 2 ? "Enabled" : UnknownValue;
    return std::string("CustomEq: ") + state + " Low: " + std::to_string(eq.low) +
           " Mid: " + std::to_string(eq.mid) + " High: " + std::to_string(eq.high);
}

const char* AapStemPressToText(uint8_t press)
{
    switch (press)
    {
    case 5: return "SinglePress";
    case 6: return "DoublePress";
    case 7: return "TriplePress";
    case 8: return "LongPress";
    }
    return UnknownValue;
}

const char* AapStemBudToText(uint8_t bud)
{
    return bud == 1 ? "Left" : bud == 2 ? "Right" : UnknownValue;
}

const char* AapPressAndHoldActionToText(uint8_t action)
{
    switch (action)
    {
    case 1: return "Siri";
    case 5: return "NoiseControl";
    case 6: return "VolumeUp";
    case 7: return "VolumeDown";
    }
    return UnknownValue;
}

std::optional<AapPressAndHoldAirPodModeState> AapPressAndHoldAirPodModeState::Parse(uint8_t right, uint8_t left,
                                                                                    uint8_t alternativeRight,
                                                                                    uint8_t alternativeLeft)
{
    // One invalid pair rejects the whole state.
    if (!IsValidPair(right, left) || !IsValidPair(alternativeRight, alternativeLeft))
        return std::nullopt;
    return AapPressAndHoldAirPodModeState{right, left, alternativeRight, alternativeLeft};
}

bool AapPressAndHoldAirPodModeState::HasVolumeControl() const
{
    // True when either the main or the alternative pair is a volume pair.
    return IsVolumePair(right, left) || IsVolumePair(alternativeRight, alternativeLeft);
}

AapPressAndHoldAirPodModeState AapPressAndHoldAirPodModeState::WithRight(unsigned int action) const
{
    // Values beyond one byte leave the state unchanged instead of being truncated; 262 would
    // otherwise become 6.
    if (action > 255)
        return *this;
    const auto g = static_cast<uint8_t>(action);
    const bool mainIsPlain = IsPlainPair(right, left);
    const bool mainIsVolume = IsVolumePair(right, left);
    const bool alternativeIsPlain = IsPlainPair(alternativeRight, alternativeLeft);
    const bool alternativeIsVolume = IsVolumePair(alternativeRight, alternativeLeft);

    AapPressAndHoldAirPodModeState result = *this;
    if (IsVolume(g))
    {
        // Volume can only be chosen when one of the two slots already holds a volume pair;
        // otherwise the call changes nothing.
        if (!mainIsVolume && !alternativeIsVolume)
            return *this;
        result.right = g;
        // The left side becomes the opposite volume action: 13 - 6 = 7 and 13 - 7 = 6.
        result.left = static_cast<uint8_t>(13 - g);
        // A plain main pair moves to the alternative slot. If neither pair was plain, the
        // alternative becomes (5, 5). For example, main (6, 7) with alternative (1, 5) and
        // WithRight(7) gives main (7, 6) and keeps (1, 5).
        if (mainIsPlain)
        {
            result.alternativeRight = right;
            result.alternativeLeft = left;
        }
        else if (!alternativeIsPlain)
        {
            result.alternativeRight = 5;
            result.alternativeLeft = 5;
        }
        return result;
    }
    // Anything that is neither plain nor volume, such as 0, is ignored.
    if (!IsPlain(g))
        return *this;

    result.right = g;
    // The left side keeps its plain action if it has one, otherwise borrows the alternative's
    // left, otherwise falls back to 5. For main (6, 7) with alternative (1, 5), WithRight(1) gives
    // main (1, 5).
    result.left = IsPlain(left) ? left : IsPlain(alternativeLeft) ? alternativeLeft : 5;
    // A volume main pair moves to the alternative, so that example ends with main (1, 5) and
    // alternative (6, 7).
    if (mainIsVolume)
    {
        result.alternativeRight = right;
        result.alternativeLeft = left;
    }
    else if (!alternativeIsVolume)
    {
        // With no volume pair anywhere, the alternative copies the new main pair; an existing
        // volume alternative is kept.
        result.alternativeRight = result.right;
        result.alternativeLeft = result.left;
    }
    return result;
}

AapPressAndHoldAirPodModeState AapPressAndHoldAirPodModeState::WithLeft(unsigned int action) const
{
    // On the mirrored state, WithRight changes what was the left side, and the second Mirrored
    // call puts the sides back.
    return Mirrored(Mirrored(*this).WithRight(action));
}
} // namespace HushwaverCore
