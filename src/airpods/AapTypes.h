#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace HushwaverCore
{
// Values carried by AAP commands and notifications. Each enumerator is named
// after its text; ToText gives that text, or "Unknown value".

enum class AapAncMode : int
{
    Off = 1,
    NoiseCancellation = 2,
    Transparency = 3,
    Adaptive = 4,
};

enum class AapConversationAwarenessMode : uint8_t { On = 1, Off = 2 };
enum class AapNoiseCancellationOneAirPodMode : uint8_t { On = 1, Off = 2 };
enum class AapVolumeSwipeMode : uint8_t { On = 1, Off = 2 };
enum class AapPersonalizedVolumeMode : uint8_t { On = 1, Off = 2 };
enum class AapOptimizedChargeMode : uint8_t { On = 1, Off = 2 };
enum class AapSleepDetectionMode : uint8_t { On = 1, Off = 2 };
enum class AapHearingProtectionMode : uint8_t { Unknown = 0, On = 1, Off = 2 };
enum class AapPressAndHoldDurationMode : uint8_t { Default = 0, Shorter = 1, Shortest = 2 };
enum class AapPressSpeedMode : uint8_t { Default = 0, Slower = 1, Slowest = 2 };
enum class AapVolumeSwipeLengthMode : uint8_t { Default = 0, Longer = 1, Longest = 2 };

enum class AapConversationAwarenessState : uint8_t
{
    Unknown = 0,
    StartSpeaking = 1,
    StopSpeaking1 = 4,
    StopSpeaking2 = 6,
    StopSpeaking3 = 8,
    StopSpeaking4 = 9,
};

// High byte: the mute-microphone gesture (0x22 double press, 0x23 single
// press); low byte: the end-call gesture (2 double press, 3 single press).
using AapMuteMicrophoneEndCallMode = uint16_t;

const char* ToText(AapAncMode mode);
const char* ToText(AapConversationAwarenessMode mode);
const char* ToText(AapNoiseCancellationOneAirPodMode mode);
const char* ToText(AapVolumeSwipeMode mode);
const char* ToText(AapPersonalizedVolumeMode mode);
const char* ToText(AapOptimizedChargeMode mode);
const char* ToText(AapSleepDetectionMode mode);
const char* ToText(AapHearingProtectionMode mode);
const char* ToText(AapPressAndHoldDurationMode mode);
const char* ToText(AapPressSpeedMode mode);
const char* ToText(AapVolumeSwipeLengthMode mode);
const char* ToText(AapConversationAwarenessState state);
// 0x22 "DoublePress", 0x23 "SinglePress".
const char* AapMuteMicrophoneGestureToText(uint8_t gesture);
// 2 "DoublePress", 3 "SinglePress".
const char* AapEndCallGestureToText(uint8_t gesture);

// The custom equaliser in wire order: state (1 "Disabled", 2 "Enabled"), then
// the three band levels 0..100.
struct AapCustomEq
{
    uint8_t state;
    uint8_t low;
    uint8_t mid;
    uint8_t high;

    bool operator==(const AapCustomEq&) const = default;
};

// "CustomEq: Enabled Low: 25 Mid: 50 High: 75".
std::string AapCustomEqToText(const AapCustomEq& eq);

// A stem press: press 5 "SinglePress", 6 "DoublePress", 7 "TriplePress",
// 8 "LongPress"; bud 1 "Left", 2 "Right".
struct AapStemControlState
{
    uint8_t press;
    uint8_t bud;

    bool operator==(const AapStemControlState&) const = default;
};

const char* AapStemPressToText(uint8_t press);
const char* AapStemBudToText(uint8_t bud);

// Press-and-hold gestures: 1 "Siri", 5 "NoiseControl" (plain gestures),
// 6 "VolumeUp", 7 "VolumeDown" (volume gestures).
const char* AapPressAndHoldActionToText(uint8_t action);

// The press-and-hold gestures of both earbuds in wire order. (right, left) is
// the main pair, (alternativeRight, alternativeLeft) the alternative pair. A
// pair is valid when both gestures are plain, or both are volume gestures and
// differ; a state is valid when both pairs are.
struct AapPressAndHoldAirPodModeState
{
    uint8_t right;
    uint8_t left;
    uint8_t alternativeRight;
    uint8_t alternativeLeft;

    // The state when both pairs are valid, else nothing.
    static std::optional<AapPressAndHoldAirPodModeState> Parse(uint8_t right, uint8_t left,
                                                               uint8_t alternativeRight,
                                                               uint8_t alternativeLeft);
    bool HasVolumeControl() const;
    // This state with the main pair's right (left) gesture set and the rest
    // adjusted so that a valid state stays valid; an unknown gesture, or a
    // volume gesture on a state without volume control, changes nothing.
    AapPressAndHoldAirPodModeState WithRight(unsigned int action) const;
    AapPressAndHoldAirPodModeState WithLeft(unsigned int action) const;

    bool operator==(const AapPressAndHoldAirPodModeState&) const = default;
};
} // namespace HushwaverCore
