#pragma once

#include <cstdint>
#include <type_traits>

#include "airpods/AapTypes.h"

namespace HushwaverCore
{
// How a capability of the generic kind (AapSettingCapability) shows a setting.
enum class AapSettingShape : uint8_t
{
    Own,    // a capability class of its own (or none yet), which takes what it needs of the row
    Switch, // a JSON boolean: on (1) is true, every other reported value false; true sends 1, false 2
    Number, // the value itself as a JSON integer; a request must lie in lowest..highest
};

// What a capability does with a valid request besides sending it.
enum class AapRequestHandling : uint8_t
{
    AwaitReport,  // nothing: the value changes once the earbuds report it
    Store,        // stores it at once; the capability stays hidden until the earbuds report
    StoreAndShow, // stores it and makes the capability available at once
    ReadOnly,     // no requests: nothing is read, nothing is sent
};

// One AirPods setting of the control command, 04 00 04 00 09 00, setting id,
// value, 00 00 00, and of the earbuds' report of it (opcode 0x09 in byte 4,
// the setting id in byte 6, the value in byte 7). Its watcher
// (AapSettingWatcher), its command (AapSetSetting) and, for the Switch and
// Number shapes, its capability (AapSettingCapability) are all made from its
// row below, so a setting id is written once.
struct AapSetting
{
    const char* key; // the capability's JSON key
    uint8_t id;      // the setting id
    // Class names of the watcher (the first word of its debug lines) and of
    // the command; null where there is none.
    const char* watcher = nullptr;
    const char* command = nullptr;

    uint8_t reportLength = 0;             // the shortest report; 0: the earbuds never report it
    bool (*reported)(uint8_t) = nullptr;  // the report values passed on; null: every byte

    AapSettingShape shape = AapSettingShape::Own;
    AapRequestHandling handling = AapRequestHandling::AwaitReport;
    int lowest = 0; // the values a request may ask for, in the client's terms (Number,
    int highest = 0; // and the Own rows that give them)

    // Filled from the row's value type: the text of a mode, or null where
    // the value is a number and logged as one.
    const char* (*text)(uint8_t) = nullptr;
};

constexpr bool OneOrTwo(uint8_t value)
{
    return value == 1 || value == 2;
}

constexpr bool AtMostTwo(uint8_t value)
{
    return value <= 2;
}

// A row together with the type its watcher fires and its command takes.
template <typename V>
struct AapSettingOf : AapSetting
{
    using Value = V;

    constexpr AapSettingOf(const AapSetting& row) : AapSetting(row)
    {
        if constexpr (std::is_enum_v<V>)
            text = [](uint8_t value) { return ToText(static_cast<V>(value)); };
    }
};

// The table. Rows of shape Own name their capability class in a comment.
//
// A new setting is a row here. Its watcher and command are aliases of
// AapSettingWatcher and AapSetSetting on the row (AapWatcher.h, AapRequest.h).
// A Switch or Number row gets its capability as an alias of
// AapSettingCapability; an Own row gets a class deriving from
// AapWatcherCapability over its watcher, which reads requests with
// ReadSelectedBoolean or ReadSelectedInteger and keeps its state with
// Capability::StoreAndShow, Store and Load. Either way the capability
// then takes its place in AapDevice's creation rows.
namespace AapSettings
{
using enum AapSettingShape;
using enum AapRequestHandling;

// AapAncCapability.
inline constexpr AapSettingOf<AapAncMode> Anc{{
    .key = "anc", .id = 0x0d, .watcher = "AapAncWatcher", .command = "AapSetAnc",
    .reportLength = 10}};
// AapConversationAwarenessCapability.
inline constexpr AapSettingOf<AapConversationAwarenessMode> ConversationAwareness{{
    .key = "conversationAwareness", .id = 0x28,
    .watcher = "AapConversationAwarenessWatcher", .command = "AapSetConversationAwarenessStatus",
    .reportLength = 10, .reported = OneOrTwo}};

inline constexpr AapSettingOf<AapNoiseCancellationOneAirPodMode> NoiseCancellationOneAirPod{{
    .key = "ancOneAirPod", .id = 0x1b,
    .watcher = "AapNoiseCancellationOneAirPodWatcher", .command = "AapSetNoiseCancellationOneAirPod",
    .reportLength = 10, .reported = OneOrTwo, .shape = Switch, .handling = Store}};
inline constexpr AapSettingOf<AapPressAndHoldDurationMode> PressAndHoldDuration{{
    .key = "pressAndHoldDuration", .id = 0x18,
    .watcher = "AapPressAndHoldDurationWatcher", .command = "AapSetPressAndHoldDuration",
    .reportLength = 10, .reported = AtMostTwo, .shape = Number, .handling = Store, .lowest = 0, .highest = 2}};
inline constexpr AapSettingOf<AapPressSpeedMode> PressSpeed{{
    .key = "pressSpeed", .id = 0x17, .watcher = "AapPressSpeedWatcher", .command = "AapSetPressSpeed",
    .reportLength = 10, .reported = AtMostTwo, .shape = Number, .handling = Store, .lowest = 0, .highest = 2}};
inline constexpr AapSettingOf<AapVolumeSwipeMode> VolumeSwipe{{
    .key = "volumeSwipe", .id = 0x25, .watcher = "AapVolumeSwipeWatcher", .command = "AapSetVolumeSwipe",
    .reportLength = 10, .reported = OneOrTwo, .shape = Switch, .handling = Store}};
inline constexpr AapSettingOf<AapVolumeSwipeLengthMode> VolumeSwipeLength{{
    .key = "volumeSwipeLength", .id = 0x23,
    .watcher = "AapVolumeSwipeLengthWatcher", .command = "AapSetVolumeSwipeLength",
    .reportLength = 10, .reported = AtMostTwo, .shape = Number, .handling = Store, .lowest = 0, .highest = 2}};
inline constexpr AapSettingOf<AapPersonalizedVolumeMode> PersonalizedVolume{{
    .key = "personalizedVolume", .id = 0x26,
    .watcher = "AapPersonalizedVolumeWatcher", .command = "AapSetPersonalizedVolume",
    .reportLength = 10, .reported = OneOrTwo, .shape = Switch, .handling = Store}};
// AapToneVolumeCapability: the client's 15..125, the earbuds' 15..100.
inline constexpr AapSettingOf<uint8_t> ToneVolume{{
    .key = "toneVolume", .id = 0x1f, .watcher = "AapToneVolumeWatcher", .command = "AapSetToneVolume",
    .reportLength = 10, .handling = Store, .lowest = 15, .highest = 125}};
// AapMuteMicrophoneEndCallCapability: 2 double press, 3 single press.
inline constexpr AapSettingOf<AapMuteMicrophoneEndCallMode> MuteMicrophoneEndCall{{
    .key = "endCall", .id = 0x24,
    .watcher = "AapMuteMicrophoneEndCallWatcher", .command = "AapSetMuteMicrophoneEndCall",
    .reportLength = 10, .lowest = 2, .highest = 3}};
inline constexpr AapSettingOf<uint8_t> AdaptiveAudioNoise{{
    .key = "adaptiveAudioNoise", .id = 0x2e,
    .watcher = "AapAdaptiveAudioNoiseWatcher", .command = "AapSetAdaptiveAudioNoise",
    .reportLength = 10, .shape = Number, .handling = Store, .lowest = 0, .highest = 100}};

inline constexpr AapSettingOf<AapHearingProtectionMode> HearingProtection{{
    .key = "hearingProtection", .id = 0x37,
    .watcher = "AapHearingProtectionWatcher", .command = "AapSetHearingProtection",
    .reportLength = 8, .reported = AtMostTwo, .shape = Switch, .handling = StoreAndShow}};
inline constexpr AapSettingOf<uint8_t> HearingProtectionStrength{{
    .key = "hearingProtectionStrength", .id = 0x38, .watcher = "AapHearingProtectionStrengthWatcher",
    .reportLength = 8, .shape = Number, .handling = ReadOnly}};
inline constexpr AapSettingOf<AapOptimizedChargeMode> OptimizedCharge{{
    .key = "optimizedCharge", .id = 0x3b, .watcher = "AapOptimizedChargeWatcher", .command = "AapSetOptimizedCharge",
    .reportLength = 8, .reported = OneOrTwo, .shape = Switch, .handling = StoreAndShow}};
inline constexpr AapSettingOf<AapSleepDetectionMode> SleepDetection{{
    .key = "sleepDetection", .id = 0x35, .watcher = "AapSleepDetectionWatcher", .command = "AapSetSleepDetection",
    .reportLength = 8, .reported = OneOrTwo, .shape = Switch, .handling = StoreAndShow}};
// AapPressAndHoldAirPodModeCapability: four gestures in bytes 7 to 10.
inline constexpr AapSettingOf<uint8_t> PressAndHoldAirPodMode{{
    .key = "pressAndHoldAirPodMode", .id = 0x16,
    .watcher = "AapPressAndHoldAirPodModeWatcher", .command = "AapSetPressAndHoldAirPodMode",
    .reportLength = 11}};

// Kept by the service and sent at every connection; never reported.
// AapAncOffModeCapability, AapDigitalCrownCapability, AapStemControlCapability,
// AapPressAndHoldAirPodModeAncCapability.
inline constexpr AapSettingOf<uint8_t> AncOffMode{{.key = "ancOffMode", .id = 0x34, .command = "AapSetAncOffMode"}};
inline constexpr AapSettingOf<uint8_t> DigitalCrown{{.key = "digitalCrown", .id = 0x1c, .command = "AapSetDigitalCrown"}};
inline constexpr AapSettingOf<uint8_t> StemControl{{.key = "stemControl", .id = 0x39, .command = "AapSetStemControl"}};
inline constexpr AapSettingOf<uint8_t> PressAndHoldAirPodModeAnc{{
    .key = "pressAndHoldAirPodModeAnc", .id = 0x1a, .command = "AapSetPressAndHoldAirPodModeAnc"}};
} // namespace AapSettings
} // namespace HushwaverCore
