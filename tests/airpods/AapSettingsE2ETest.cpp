// The AirPods settings end to end: reports from the simulated earbuds reach a
// user interface through the real service, and its "SetCapabilities" requests
// reach the earbuds. Every packet is written out by hand.

#include <gtest/gtest.h>

#include "rigs/MprisMock.h"
#include "airpods/AirPodsE2ERig.h"

using namespace HushwaverRigs;
using nlohmann::json;

namespace
{
// The options value 23 is 16 + 4 + 2 + 1, the bits for noise cancellation, adaptive, transparency
// and off, and selected holds one of those bits.
json Anc(int selected)
{
    return {{"selected", selected}, {"options", 23}, {"readonly", false}};
}
} // namespace

TEST(AapSettingsE2E, NoiseControl)
{
    AirPodsSettingsSession session;
    // Byte 7 of the report carries the mode: 01 is off, 02 noise cancellation, 03 transparency and
    // 04 adaptive, shown as the bits 1, 16, 2 and 4. 07 is read as off. A mode that does not
    // change expects nullptr and no log line, and a nine-byte report is ignored.
    CheckReports(session, {
        {"first report", "04 00 04 00 09 00 0d 02 00 00", "anc", Anc(16), {"INF ANC updated: NoiseCancellation"}},
        {"repeated", "04 00 04 00 09 00 0d 02 00 00", "anc", nullptr, {}},
        {"unknown mode reads as off", "04 00 04 00 09 00 0d 07 00 00", "anc", Anc(1), {"INF ANC updated: Off"}},
        {"off again", "04 00 04 00 09 00 0d 01 00 00", "anc", nullptr, {}},
        {"transparency", "04 00 04 00 09 00 0d 03 00 00", "anc", Anc(2), {"INF ANC updated: Transparency"}},
        {"nine bytes", "04 00 04 00 09 00 0d 04 00", "anc", nullptr, {}},
        {"adaptive", "04 00 04 00 09 00 0d 04 00 00", "anc", Anc(4), {"INF ANC updated: Adaptive"}},
    });

    const std::string anc = "AapAncCapability";
    const auto set = [&](const char* mode) { return SetOption(anc, mode); };
    // Bit 8 goes out as noise cancellation, 02. Only a single known bit passes: 3 has two bits, 0
    // and negative values have none, and 256 is past a byte. -4294967280 equals 16 modulo 2^32 yet
    // is refused, so the value is not truncated to 32 bits. 16.0 is refused for not being an
    // integer.
    const auto unexpected = [&](const char* number) { return Unexpected(anc, number); };
    // The value stays adaptive: it follows the earbuds' reports only.
    CheckRequests(session, {
        {"wind", {{"anc", {{"selected", 8}}}}, {"04 00 04 00 09 00 0d 02 00 00 00"}, set("NoiseCancellation"),
         "anc", Anc(4)},
        {"noise cancellation", {{"anc", {{"selected", 16}}}}, {"04 00 04 00 09 00 0d 02 00 00 00"},
         set("NoiseCancellation"), "anc", Anc(4)},
        {"transparency", {{"anc", {{"selected", 2}}}}, {"04 00 04 00 09 00 0d 03 00 00 00"}, set("Transparency"),
         "anc", Anc(4)},
        {"off", {{"anc", {{"selected", 1}}}}, {"04 00 04 00 09 00 0d 01 00 00 00"}, set("Off"), "anc", Anc(4)},
        {"adaptive", {{"anc", {{"selected", 4}}}}, {"04 00 04 00 09 00 0d 04 00 00 00"}, set("Adaptive"), "anc",
         Anc(4)},
        {"two bits", {{"anc", {{"selected", 3}}}}, {}, unexpected("3"), "anc", Anc(4)},
        {"zero", {{"anc", {{"selected", 0}}}}, {}, unexpected("0"), "anc", Anc(4)},
        {"negative", {{"anc", {{"selected", -1}}}}, {}, unexpected("-1"), "anc", Anc(4)},
        {"above a byte", {{"anc", {{"selected", 256}}}}, {}, unexpected("256"), "anc", Anc(4)},
        {"16 beyond 32 bits", {{"anc", {{"selected", -4294967280LL}}}}, {}, unexpected("-4294967280"), "anc",
         Anc(4)},
        {"whole floating-point", {{"anc", {{"selected", 16.0}}}}, {}, NotAnInteger(anc), "anc", Anc(4)},
    });
    CheckRequests(session, RefusedIntegers("anc", anc, 2, Anc(4)));
    CheckRequests(session, Silent("anc", Anc(4)));

    // After a reconnect the capability stays hidden until it is reported again. The same adaptive
    // mode is then announced and logged again instead of being treated as a repeat.
    session.Reconnect();
    EXPECT_FALSE(session.Capabilities().contains("anc"));
    CheckReports(session, {
        {"the same mode after a reset", "04 00 04 00 09 00 0d 04 00 00", "anc", Anc(4), {"INF ANC updated: Adaptive"}},
    });
}

TEST(AapSettingsE2E, EnumeratedSettings)
{
    // Requests made before any report send the packet and store the value but show nothing.
    // volumeSwipeLength 1 logs the change to Longer, while volumeSwipe Off already matches the
    // stored value and logs only the DBG line.
    AirPodsSettingsSession session;
    // Requests before any report: sent and stored, still hidden.
    CheckRequests(session, {
        {"stored value differs", {{"volumeSwipeLength", {{"selected", 1}}}}, {"04 00 04 00 09 00 23 01 00 00 00"},
         {"INF volumeSwipeLength updated: Longer", "DBG volumeSwipeLength::SetFromJson set option to Longer"},
         "volumeSwipeLength", nullptr},
        {"stored value equal", {{"volumeSwipe", {{"selected", false}}}}, {"04 00 04 00 09 00 25 02 00 00 00"},
         {"DBG volumeSwipe::SetFromJson set option to Off"}, "volumeSwipe", nullptr},
    });

    // Booleans are reported as 01 for on and 02 for off; 00 and 03 are ignored, like a nine-byte
    // report. Enumerations use 00 to 02 directly, so duration 01 is Shorter and speed 02 is
    // Slowest, and 03 is ignored. Longer was already stored by the earlier request, yet its first
    // report still announces it and logs it.
    CheckReports(session, {
        {"first report", "04 00 04 00 09 00 25 01 00 00 00", "volumeSwipe", Selected(true),
         {"INF volumeSwipe updated: On"}},
        {"repeated", "04 00 04 00 09 00 25 01 00 00 00", "volumeSwipe", nullptr, {}},
        {"value 0", "04 00 04 00 09 00 25 00 00 00 00", "volumeSwipe", nullptr, {}},
        {"value 3", "04 00 04 00 09 00 25 03 00 00 00", "volumeSwipe", nullptr, {}},
        {"nine bytes", "04 00 04 00 09 00 25 02 00", "volumeSwipe", nullptr, {}},
        {"changed", "04 00 04 00 09 00 25 02 00 00 00", "volumeSwipe", Selected(false),
         {"INF volumeSwipe updated: Off"}},
        {"single earbud", "04 00 04 00 09 00 1b 01 00 00 00", "ancOneAirPod", Selected(true),
         {"INF ancOneAirPod updated: On"}},
        {"personalised volume off", "04 00 04 00 09 00 26 02 00 00 00", "personalizedVolume", Selected(false),
         {"INF personalizedVolume updated: Off"}},
        {"duration", "04 00 04 00 09 00 18 01 00 00 00", "pressAndHoldDuration", Selected(1),
         {"INF pressAndHoldDuration updated: Shorter"}},
        {"speed", "04 00 04 00 09 00 17 02 00 00 00", "pressSpeed", Selected(2), {"INF pressSpeed updated: Slowest"}},
        {"speed 3", "04 00 04 00 09 00 17 03 00 00 00", "pressSpeed", nullptr, {}},
        {"first report of the value asked for", "04 00 04 00 09 00 23 01 00 00 00", "volumeSwipeLength", Selected(1),
         {"INF volumeSwipeLength updated: Longer"}},
    });

    // Requests send true as 01, false as 02, or the enumeration number. A value that differs logs
    // the change and the DBG line, and a matching value logs only the DBG line. The packet is sent
    // in both cases.
    const auto both = UpdatedAndSet;
    const auto set = SetOption;
    // Out-of-range speeds such as 3 and -1 send nothing and keep the selected 2.
    CheckRequests(session, {
        {"swipe on", {{"volumeSwipe", {{"selected", true}}}}, {"04 00 04 00 09 00 25 01 00 00 00"},
         both("volumeSwipe", "On"), "volumeSwipe", Selected(true)},
        {"swipe off", {{"volumeSwipe", {{"selected", false}}}}, {"04 00 04 00 09 00 25 02 00 00 00"},
         both("volumeSwipe", "Off"), "volumeSwipe", Selected(false)},
        {"swipe off again", {{"volumeSwipe", {{"selected", false}}}}, {"04 00 04 00 09 00 25 02 00 00 00"},
         set("volumeSwipe", "Off"), "volumeSwipe", Selected(false)},
        {"single earbud as it is", {{"ancOneAirPod", {{"selected", true}}}}, {"04 00 04 00 09 00 1b 01 00 00 00"},
         set("ancOneAirPod", "On"), "ancOneAirPod", Selected(true)},
        {"personalised volume as it is", {{"personalizedVolume", {{"selected", false}}}},
         {"04 00 04 00 09 00 26 02 00 00 00"}, set("personalizedVolume", "Off"), "personalizedVolume",
         Selected(false)},
        {"speed default", {{"pressSpeed", {{"selected", 0}}}}, {"04 00 04 00 09 00 17 00 00 00 00"},
         both("pressSpeed", "Default"), "pressSpeed", Selected(0)},
        {"speed slower", {{"pressSpeed", {{"selected", 1}}}}, {"04 00 04 00 09 00 17 01 00 00 00"},
         both("pressSpeed", "Slower"), "pressSpeed", Selected(1)},
        {"speed slowest", {{"pressSpeed", {{"selected", 2}}}}, {"04 00 04 00 09 00 17 02 00 00 00"},
         both("pressSpeed", "Slowest"), "pressSpeed", Selected(2)},
        {"duration default", {{"pressAndHoldDuration", {{"selected", 0}}}}, {"04 00 04 00 09 00 18 00 00 00 00"},
         both("pressAndHoldDuration", "Default"), "pressAndHoldDuration", Selected(0)},
        {"duration shorter", {{"pressAndHoldDuration", {{"selected", 1}}}}, {"04 00 04 00 09 00 18 01 00 00 00"},
         both("pressAndHoldDuration", "Shorter"), "pressAndHoldDuration", Selected(1)},
        {"duration shortest", {{"pressAndHoldDuration", {{"selected", 2}}}}, {"04 00 04 00 09 00 18 02 00 00 00"},
         both("pressAndHoldDuration", "Shortest"), "pressAndHoldDuration", Selected(2)},
        {"swipe length default", {{"volumeSwipeLength", {{"selected", 0}}}}, {"04 00 04 00 09 00 23 00 00 00 00"},
         both("volumeSwipeLength", "Default"), "volumeSwipeLength", Selected(0)},
        {"swipe length longest", {{"volumeSwipeLength", {{"selected", 2}}}}, {"04 00 04 00 09 00 23 02 00 00 00"},
         both("volumeSwipeLength", "Longest"), "volumeSwipeLength", Selected(2)},
        {"single earbud off", {{"ancOneAirPod", {{"selected", false}}}}, {"04 00 04 00 09 00 1b 02 00 00 00"},
         both("ancOneAirPod", "Off"), "ancOneAirPod", Selected(false)},
        {"personalised volume on", {{"personalizedVolume", {{"selected", true}}}},
         {"04 00 04 00 09 00 26 01 00 00 00"}, both("personalizedVolume", "On"), "personalizedVolume",
         Selected(true)},
        {"speed 3", {{"pressSpeed", {{"selected", 3}}}}, {}, Unexpected("pressSpeed", "3"), "pressSpeed",
         Selected(2)},
        {"speed -1", {{"pressSpeed", {{"selected", -1}}}}, {}, Unexpected("pressSpeed", "-1"), "pressSpeed",
         Selected(2)},
    });
    CheckRequests(session, RefusedIntegers("pressSpeed", "pressSpeed", 1, Selected(2)));
    CheckRequests(session, RefusedBooleans("volumeSwipe", NotAnBoolean("volumeSwipe"), Selected(false)));
    CheckRequests(session, Silent("volumeSwipe", Selected(false)));

    // A reconnect hides every enumerated and boolean setting. The first report afterwards is
    // announced even when it carries the value held before.
    session.Reconnect();
    const json capabilities = session.Capabilities();
    for (const char* key : {"ancOneAirPod", "pressAndHoldDuration", "pressSpeed", "volumeSwipe", "volumeSwipeLength",
                            "personalizedVolume"})
        EXPECT_FALSE(capabilities.contains(key)) << key;
    CheckReports(session, {
        {"the same value after a reset", "04 00 04 00 09 00 25 02 00 00 00", "volumeSwipe", Selected(false),
         {"INF volumeSwipe updated: Off"}},
    });
}

TEST(AapSettingsE2E, ToneVolume)
{
    AirPodsSettingsSession session;
    // The ui value 70 is stored as level 58 and sent before any report, while the capability stays
    // hidden.
    CheckRequests(session, {
        {"before any report", {{"toneVolume", {{"selected", 70}}}}, {"04 00 04 00 09 00 1f 3a 00 00 00"},
         {"INF toneVolume updated: r:58 ui:70", "DBG toneVolume::SetFromJson set option to 58"}, "toneVolume",
         nullptr},
    });

    const auto updated = [](int level, int ui) {
        return Lines{"INF toneVolume updated: r:" + std::to_string(level) + " ui:" + std::to_string(ui)};
    };
    // Reports turn a level into a ui value. Levels below 15 read as 15 and levels above 100 as
    // 125. In between the numbers fit ui = 15 + (level − 15) × 110 / 85 rounded to the nearest.
    // For example, level 58 gives about 70.6, so 71, and level 50 gives about 60.3, so 60. A level
    // that leaves the ui value unchanged, such as 14 after 0, expects nullptr and no lines.
    CheckReports(session, {
        {"first report", "04 00 04 00 09 00 1f 64 00 00", "toneVolume", Selected(125), updated(100, 125)},
        {"repeated", "04 00 04 00 09 00 1f 64 00 00", "toneVolume", nullptr, {}},
        {"level 0", "04 00 04 00 09 00 1f 00 00 00", "toneVolume", Selected(15), updated(0, 15)},
        {"level 14 reads as 15 too", "04 00 04 00 09 00 1f 0e 00 00", "toneVolume", nullptr, {}},
        {"level 15", "04 00 04 00 09 00 1f 0f 00 00", "toneVolume", nullptr, {}},
        {"level 255", "04 00 04 00 09 00 1f ff 00 00", "toneVolume", Selected(125), updated(255, 125)},
        {"level 101 reads as 125 too", "04 00 04 00 09 00 1f 65 00 00", "toneVolume", nullptr, {}},
        {"level 50", "04 00 04 00 09 00 1f 32 00 00", "toneVolume", Selected(60), updated(50, 60)},
        {"nine bytes", "04 00 04 00 09 00 1f 3a 00", "toneVolume", nullptr, {}},
        {"level 58", "04 00 04 00 09 00 1f 3a 00 00", "toneVolume", Selected(71), updated(58, 71)},
    });

    // Each accepted request logs the level with the ui value asked for, then the DBG line with the
    // level.
    const auto set = [](int value, int level) {
        return Lines{"INF toneVolume updated: r:" + std::to_string(level) + " ui:" + std::to_string(value),
                     "DBG toneVolume::SetFromJson set option to " + std::to_string(level)};
    };
    const auto unexpected = [](const char* number) { return Unexpected("toneVolume", number); };
    // Requests go the other way, level = 15 + (ui − 15) × 85 / 110, with halves rounded up. ui 70
    // gives 57.5, sent as 0x3a = 58. ui 26 gives 23.5, so 24. ui 92 gives 74.5, so 75. Values
    // outside 15..125 are refused, and a request equal to the stored ui value logs only the DBG
    // line.
    CheckRequests(session, {
        {"70", {{"toneVolume", {{"selected", 70}}}}, {"04 00 04 00 09 00 1f 3a 00 00 00"}, set(70, 58),
         "toneVolume", Selected(70)},
        {"125", {{"toneVolume", {{"selected", 125}}}}, {"04 00 04 00 09 00 1f 64 00 00 00"}, set(125, 100),
         "toneVolume", Selected(125)},
        {"15", {{"toneVolume", {{"selected", 15}}}}, {"04 00 04 00 09 00 1f 0f 00 00 00"}, set(15, 15), "toneVolume",
         Selected(15)},
        {"20", {{"toneVolume", {{"selected", 20}}}}, {"04 00 04 00 09 00 1f 13 00 00 00"}, set(20, 19), "toneVolume",
         Selected(20)},
        {"26", {{"toneVolume", {{"selected", 26}}}}, {"04 00 04 00 09 00 1f 18 00 00 00"}, set(26, 24), "toneVolume",
         Selected(26)},
        {"114", {{"toneVolume", {{"selected", 114}}}}, {"04 00 04 00 09 00 1f 5c 00 00 00"}, set(114, 92),
         "toneVolume", Selected(114)},
        {"92", {{"toneVolume", {{"selected", 92}}}}, {"04 00 04 00 09 00 1f 4b 00 00 00"}, set(92, 75), "toneVolume",
         Selected(92)},
        {"92 again", {{"toneVolume", {{"selected", 92}}}}, {"04 00 04 00 09 00 1f 4b 00 00 00"},
         {"DBG toneVolume::SetFromJson set option to 75"}, "toneVolume", Selected(92)},
        {"14", {{"toneVolume", {{"selected", 14}}}}, {}, unexpected("14"), "toneVolume", Selected(92)},
        {"126", {{"toneVolume", {{"selected", 126}}}}, {}, unexpected("126"), "toneVolume", Selected(92)},
        {"-1", {{"toneVolume", {{"selected", -1}}}}, {}, unexpected("-1"), "toneVolume", Selected(92)},
    });
    CheckRequests(session, RefusedIntegers("toneVolume", "toneVolume", 70, Selected(92)));
    CheckRequests(session, Silent("toneVolume", Selected(92)));

    // The earbuds' confirmation of 92 comes back as 93.
    CheckReports(session, {
        {"confirmation", "04 00 04 00 09 00 1f 4b 00 00", "toneVolume", Selected(93), updated(75, 93)},
    });
    // The confirmation's 93 is level 75 mapped back: 15 + 60 × 110 / 85 ≈ 92.6. After the
    // reconnect the same report shows 93 again and logs it again.
    session.Reconnect();
    EXPECT_FALSE(session.Capabilities().contains("toneVolume"));
    CheckReports(session, {
        {"the same level after a reset", "04 00 04 00 09 00 1f 4b 00 00", "toneVolume", Selected(93), updated(75, 93)},
    });
}

TEST(AapSettingsE2E, EndCallGesture)
{
    AirPodsSettingsSession session;
    const Lines single = Updated("endCall", "SinglePress");
    const Lines twice = Updated("endCall", "DoublePress");
    // The long form is 21, then a mute gesture of 22 or 23, then end call 03 for single or 02 for
    // double press. The short form 20 has one byte, where 03 reads as double press and 02 as
    // single. Other mute gestures, end call 1 and 4, short-form 4 and a nine-byte report are
    // ignored. A change of mute gesture alone is not a change.
    CheckReports(session, {
        {"first report", "04 00 04 00 09 00 24 21 22 03", "endCall", Selected(3), single},
        {"other mute gesture, same end call", "04 00 04 00 09 00 24 21 23 03", "endCall", nullptr, {}},
        {"short form", "04 00 04 00 09 00 24 20 03 00", "endCall", Selected(2), twice},
        {"short form 4", "04 00 04 00 09 00 24 20 04 00", "endCall", nullptr, {}},
        {"mute gesture 0x24", "04 00 04 00 09 00 24 21 24 03 00", "endCall", nullptr, {}},
        {"end call 1", "04 00 04 00 09 00 24 21 22 01 00", "endCall", nullptr, {}},
        {"end call 4", "04 00 04 00 09 00 24 21 22 04 00", "endCall", nullptr, {}},
        {"nine bytes", "04 00 04 00 09 00 24 21 22", "endCall", nullptr, {}},
        {"short form 2", "04 00 04 00 09 00 24 20 02 7f", "endCall", Selected(3), single},
    });

    // Requests send the long form, with mute gesture 23 for double press and 22 for single. Only 2
    // and 3 pass, 258 is not reduced to 2, and a string naming the option is refused for not being
    // an integer.
    const auto unexpected = [](const char* number) { return Unexpected("endCall", number); };
    // The value stays single press: it follows the earbuds' reports only.
    CheckRequests(session, {
        {"double press", {{"endCall", {{"selected", 2}}}}, {"04 00 04 00 09 00 24 21 23 02 00"},
         SetOption("endCall", "DoublePress"), "endCall", Selected(3)},
        {"single press", {{"endCall", {{"selected", 3}}}}, {"04 00 04 00 09 00 24 21 22 03 00"},
         SetOption("endCall", "SinglePress"), "endCall", Selected(3)},
        {"1", {{"endCall", {{"selected", 1}}}}, {}, unexpected("1"), "endCall", Selected(3)},
        {"4", {{"endCall", {{"selected", 4}}}}, {}, unexpected("4"), "endCall", Selected(3)},
        {"-1", {{"endCall", {{"selected", -1}}}}, {}, unexpected("-1"), "endCall", Selected(3)},
        {"258", {{"endCall", {{"selected", 258}}}}, {}, unexpected("258"), "endCall", Selected(3)},
        {"the option's name", {{"endCall", {{"selected", "DoublePress"}}}}, {}, NotAnInteger("endCall"), "endCall",
         Selected(3)},
    });
    CheckRequests(session, RefusedIntegers("endCall", "endCall", 2, Selected(3)));
    CheckRequests(session, Silent("endCall", Selected(3)));

    session.Reconnect();
    EXPECT_FALSE(session.Capabilities().contains("endCall"));
    CheckReports(session, {
        {"the same gesture after a reset", "04 00 04 00 09 00 24 21 22 03", "endCall", Selected(3), single},
    });
}

TEST(AapSettingsE2E, AdaptiveAudioNoise)
{
    AirPodsSettingsSession session;
    const auto both = [](int level) { return UpdatedAndSet("adaptiveAudioNoise", std::to_string(level)); };
    // Before any report, a level of 100 is sent, stored and logged, but not shown.
    CheckRequests(session, {
        {"before any report", {{"adaptiveAudioNoise", {{"selected", 100}}}}, {"04 00 04 00 09 00 2e 64 00 00 00"},
         both(100), "adaptiveAudioNoise", nullptr},
    });
    // Reports are taken as they are, even 200, which no request may ask for.
    CheckReports(session, {
        {"first report", "04 00 04 00 09 00 2e 32 00 00", "adaptiveAudioNoise", Selected(50),
         {"INF adaptiveAudioNoise updated: 50"}},
        {"repeated", "04 00 04 00 09 00 2e 32 00 00", "adaptiveAudioNoise", nullptr, {}},
        {"nine bytes", "04 00 04 00 09 00 2e 33 00", "adaptiveAudioNoise", nullptr, {}},
        {"above 100 as it is", "04 00 04 00 09 00 2e c8 00 00", "adaptiveAudioNoise", Selected(200),
         {"INF adaptiveAudioNoise updated: 200"}},
    });

    const auto unexpected = [](const char* number) { return Unexpected("adaptiveAudioNoise", number); };
    // Requests are accepted only from 0 to 100. 0 again sends the packet but logs only the DBG
    // line.
    CheckRequests(session, {
        {"0", {{"adaptiveAudioNoise", {{"selected", 0}}}}, {"04 00 04 00 09 00 2e 00 00 00 00"}, both(0),
         "adaptiveAudioNoise", Selected(0)},
        {"0 again", {{"adaptiveAudioNoise", {{"selected", 0}}}}, {"04 00 04 00 09 00 2e 00 00 00 00"},
         SetOption("adaptiveAudioNoise", "0"), "adaptiveAudioNoise", Selected(0)},
        {"100", {{"adaptiveAudioNoise", {{"selected", 100}}}}, {"04 00 04 00 09 00 2e 64 00 00 00"}, both(100),
         "adaptiveAudioNoise", Selected(100)},
        {"101", {{"adaptiveAudioNoise", {{"selected", 101}}}}, {}, unexpected("101"), "adaptiveAudioNoise",
         Selected(100)},
        {"-1", {{"adaptiveAudioNoise", {{"selected", -1}}}}, {}, unexpected("-1"), "adaptiveAudioNoise",
         Selected(100)},
    });
    CheckRequests(session, RefusedIntegers("adaptiveAudioNoise", "adaptiveAudioNoise", 50, Selected(100)));
    CheckRequests(session, Silent("adaptiveAudioNoise", Selected(100)));

    session.Reconnect();
    EXPECT_FALSE(session.Capabilities().contains("adaptiveAudioNoise"));
    CheckReports(session, {
        {"the same level after a reset", "04 00 04 00 09 00 2e 64 00 00", "adaptiveAudioNoise", Selected(100),
         {"INF adaptiveAudioNoise updated: 100"}},
    });
}

TEST(AapSettingsE2E, HearingProtectionOptimisedChargingAndSleepDetection)
{
    // hearingProtectionStrength has no request path: its request sends nothing, logs nothing, and
    // the setting stays hidden.
    AirPodsSettingsSession session;
    const auto both = UpdatedAndSet;
    // A request shows its value at once, before any report.
    CheckRequests(session, {
        {"protection on", {{"hearingProtection", {{"selected", true}}}}, {"04 00 04 00 09 00 37 01 00 00 00"},
         both("hearingProtection", "On"), "hearingProtection", Selected(true)},
        {"protection on again", {{"hearingProtection", {{"selected", true}}}}, {"04 00 04 00 09 00 37 01 00 00 00"},
         SetOption("hearingProtection", "On"), "hearingProtection", Selected(true)},
        {"charging off before any report", {{"optimizedCharge", {{"selected", false}}}},
         {"04 00 04 00 09 00 3b 02 00 00 00"}, both("optimizedCharge", "Off"), "optimizedCharge", Selected(false)},
        {"sleep off", {{"sleepDetection", {{"selected", false}}}}, {"04 00 04 00 09 00 35 02 00 00 00"},
         both("sleepDetection", "Off"), "sleepDetection", Selected(false)},
        {"strength takes no requests", {{"hearingProtectionStrength", {{"selected", 5}}}}, {}, {},
         "hearingProtectionStrength", nullptr},
    });

    // These settings accept eight-byte reports. Hearing protection 00 reads as off but logs
    // Unknown, so 02 and 03 afterwards change nothing. Charging 00 also reads as off, which it
    // already is. Strength 0x52 is shown as 82, and a seven-byte strength report is ignored.
    CheckReports(session, {
        {"protection unknown reads as off", "04 00 04 00 09 00 37 00", "hearingProtection", Selected(false),
         {"INF hearingProtection updated: Unknown"}},
        {"protection off", "04 00 04 00 09 00 37 02", "hearingProtection", nullptr, {}},
        {"protection 3", "04 00 04 00 09 00 37 03", "hearingProtection", nullptr, {}},
        {"charging 0", "04 00 04 00 09 00 3b 00", "optimizedCharge", nullptr, {}},
        {"charging on", "04 00 04 00 09 00 3b 01", "optimizedCharge", Selected(true),
         {"INF optimizedCharge updated: On"}},
        {"strength", "04 00 04 00 09 00 38 52 00 00 00", "hearingProtectionStrength", Selected(82, true),
         {"INF hearingProtectionStrength updated: 82"}},
        {"strength in seven bytes", "04 00 04 00 09 00 38", "hearingProtectionStrength", nullptr, {}},
        {"sleep on in eight bytes", "04 00 04 00 09 00 35 01", "sleepDetection", Selected(true),
         {"INF sleepDetection updated: On"}},
        {"protection on", "04 00 04 00 09 00 37 01", "hearingProtection", Selected(true),
         {"INF hearingProtection updated: On"}},
    });

    // Unlike the ANC mode, these requests change the shown value at once, and a request for the
    // value already shown still sends the packet, with only the DBG line.
    CheckRequests(session, {
        {"protection off at once", {{"hearingProtection", {{"selected", false}}}},
         {"04 00 04 00 09 00 37 02 00 00 00"}, both("hearingProtection", "Off"), "hearingProtection",
         Selected(false)},
        {"charging on as it is", {{"optimizedCharge", {{"selected", true}}}}, {"04 00 04 00 09 00 3b 01 00 00 00"},
         SetOption("optimizedCharge", "On"), "optimizedCharge", Selected(true)},
        {"sleep on as it is", {{"sleepDetection", {{"selected", true}}}}, {"04 00 04 00 09 00 35 01 00 00 00"},
         SetOption("sleepDetection", "On"), "sleepDetection", Selected(true)},
    });
    CheckRequests(session, RefusedBooleans("sleepDetection", NotABoolean("sleepDetection"), Selected(true)));
    CheckRequests(session, Silent("sleepDetection", Selected(true)));
    // The earbuds have the last word.
    CheckReports(session, {
        {"protection on again", "04 00 04 00 09 00 37 01 00 00 00", "hearingProtection", Selected(true),
         {"INF hearingProtection updated: On"}},
    });

    session.Reconnect();
    // A reconnect hides all four, and the strength comes back with its next report.
    const json capabilities = session.Capabilities();
    for (const char* key : {"hearingProtection", "hearingProtectionStrength", "optimizedCharge", "sleepDetection"})
        EXPECT_FALSE(capabilities.contains(key)) << key;
    CheckReports(session, {
        {"the same strength after a reset", "04 00 04 00 09 00 38 52 00 00 00", "hearingProtectionStrength",
         Selected(82, true), {"INF hearingProtectionStrength updated: 82"}},
    });
}

namespace
{
// A request that the earbuds never hear of and that shows nothing new: only
// its error line.
void CheckRefused(AirPodsSettingsSession& session, const json& capabilities, const std::string& line)
{
    SCOPED_TRACE(capabilities.dump());
    std::vector<Packet> sent;
    const auto outcome = session.Request(capabilities, 0, sent);
    EXPECT_EQ(sent, std::vector<Packet>{});
    EXPECT_EQ(outcome.lines, Lines{line});
    EXPECT_TRUE(outcome.broadcasts.empty());
}

// Builds a request whose selected object carries the three ear-detection preferences, each passed
// as given so tests can supply wrong types.
json EarDetectionRequest(const json& pause, const json& speakers, const json& lower)
{
    return {{"earDetection",
             {{"selected", {{"pauseMedia", pause}, {"switchToSpeakers", speakers}, {"lowerVolume", lower}}}}}};
}

// Builds a request whose selected object carries enabled and volume, each passed as given.
json ConversationAwarenessRequest(const json& enabled, const json& volume)
{
    return {{"conversationAwareness", {{"selected", {{"enabled", enabled}, {"volume", volume}}}}}};
}
} // namespace

TEST(AapSettingsE2E, EarDetection)
{
    AirPodsSettingsSession session;
    // The player starts out playing, so a pause and a resume can both be seen.
    MprisMock player("music", "Playing");
    const json preferences = {{"selected", {{"pauseMedia", true}, {"switchToSpeakers", false}, {"lowerVolume", 0}}},
                              {"readonly", false}};

    // 06 00 00 00 reads as worn. This first report brings two broadcasts, the second carrying the
    // default preferences (pause media on, switch to speakers off, lower volume 0) and state 1.
    auto outcome = session.Report(Hex("04 00 04 00 06 00 00 00"));
    EXPECT_EQ(outcome.lines, (Lines{"INF EarDetection updated: EarDetection: Worn",
                                    "INF EarDetectionState updated: EarDetection: Worn"}));
    ASSERT_EQ(outcome.broadcasts.size(), 2u);
    EXPECT_EQ(outcome.broadcasts[1]["info"]["capabilities"]["earDetection"], preferences);
    EXPECT_EQ(outcome.broadcasts[1]["info"]["capabilities"]["earDetectionState"], Selected(1, true));

    // Out of the ears: the player pauses; back in: it plays again.
    outcome = session.Report(Hex("04 00 04 00 06 00 01 02"));
    EXPECT_EQ(outcome.lines, (Lines{"INF EarDetection updated: EarDetection: NotWorn",
                                    "INF EarDetectionState updated: EarDetection: NotWorn"}));
    // A change of state alone brings one broadcast, with state 3 for not worn.
    ASSERT_EQ(outcome.broadcasts.size(), 1u);
    EXPECT_EQ(outcome.broadcasts[0]["info"]["capabilities"]["earDetectionState"], Selected(3, true));
    EXPECT_EQ(player.PlaybackStatus(), "Paused");
    session.Report(Hex("04 00 04 00 06 00 00 00"));
    EXPECT_EQ(player.PlaybackStatus(), "Playing");
    EXPECT_EQ(player.Calls(), (std::vector<std::string>{"Pause", "Play"}));

    // The preferences: stored, announced, nothing sent to the earbuds.
    std::vector<Packet> sent;
    // Preferences stay on this side: no packet goes out, each field logs one DBG line, one
    // broadcast follows, and the three values are written to the config.
    outcome = session.Request(EarDetectionRequest(false, true, 40), 0, sent);
    EXPECT_EQ(sent, std::vector<Packet>{});
    EXPECT_EQ(outcome.lines, (Lines{"DBG AapEarDetectionCapability::SetFromJson set pauseMedia to false",
                                    "DBG AapEarDetectionCapability::SetFromJson set switchToSpeakers to true",
                                    "DBG AapEarDetectionCapability::SetFromJson set lowerVolume to 40"}));
    ASSERT_EQ(outcome.broadcasts.size(), 1u);
    const json stored = {{"selected", {{"pauseMedia", false}, {"switchToSpeakers", true}, {"lowerVolume", 40}}},
                         {"readonly", false}};
    EXPECT_EQ(outcome.broadcasts[0]["info"]["capabilities"]["earDetection"], stored);
    const std::string config = session.world.Config();
    for (const char* line : {"ear_pause_media = false", "ear_switch_to_speakers = true", "ear_lower_volume = 40"})
        EXPECT_NE(config.find(line), std::string::npos) << line << " not in\n" << config;

    const std::string required =
        "ERR Error: AapEarDetectionCapability::SetFromJson requires pauseMedia, switchToSpeakers and lowerVolume";
    const std::string range = "ERR Error: AapEarDetectionCapability::SetFromJson lowerVolume must be between 0 and 100";
    const std::string noObject = NoSelectedObject("AapEarDetectionCapability").front();
    // Numbers outside 0..100 give the range error. A float such as 40.0, a string or a missing
    // field gives the required-fields error. A selected value or capability that is not an object
    // gives the no-object error.
    CheckRefused(session, EarDetectionRequest(true, false, 101), range);
    CheckRefused(session, EarDetectionRequest(true, false, -1), range);
    CheckRefused(session, EarDetectionRequest(true, false, 40.0), required);
    CheckRefused(session, EarDetectionRequest("true", false, 40), required);
    CheckRefused(session, {{"earDetection", {{"selected", {{"pauseMedia", true}, {"lowerVolume", 40}}}}}}, required);
    CheckRefused(session, {{"earDetection", {{"selected", true}}}}, noObject);
    CheckRefused(session, {{"earDetection", true}}, noObject);
    // None of the refusals touched the config or the stored preferences.
    EXPECT_EQ(session.world.Config(), config);
    EXPECT_EQ(session.Capabilities()["earDetection"], stored);
    // Its own preferences decide now: the player is not paused.
    session.Report(Hex("04 00 04 00 06 00 01 01"));
    EXPECT_EQ(player.PlaybackStatus(), "Playing");
}

TEST(AapSettingsE2E, ConversationAwareness)
{
    AirPodsSettingsSession session;
    const auto mode = [](bool enabled, int volume) {
        return json{{"selected", {{"enabled", enabled}, {"volume", volume}}}, {"readonly", false}};
    };
    // Reports set only enabled and leave volume at 0, and mode 3 is ignored. The speaking state
    // has its own packet: 01 starts speaking and 06 stops it. 08 comes after 06 and leaves the
    // shown value unchanged, so it is not announced.
    CheckReports(session, {
        {"first report", "04 00 04 00 09 00 28 01 00 00", "conversationAwareness", mode(true, 0),
         {"INF ConversationAwareness updated: On"}},
        {"repeated", "04 00 04 00 09 00 28 01 00 00", "conversationAwareness", nullptr, {}},
        {"mode 3", "04 00 04 00 09 00 28 03 00 00", "conversationAwareness", nullptr, {}},
        {"speaking", "04 00 04 00 4b 00 02 00 00 01", "conversationAwarenessSpeaking", Selected(true, true),
         {"INF ConversationAwarenessState updated: StartSpeaking"}},
        {"speech ends", "04 00 04 00 4b 00 02 00 00 06", "conversationAwarenessSpeaking", Selected(false, true),
         {"INF ConversationAwarenessState updated: StopSpeaking2"}},
        {"another end", "04 00 04 00 4b 00 02 00 00 08", "conversationAwarenessSpeaking", nullptr, {}},
    });

    const auto set = [](const char* text, const char* enabled, int volume) {
        return Lines{std::string("INF ConversationAwareness updated: ") + text,
                     std::string("DBG AapConversationAwarenessCapability::SetFromJson set enabled to ") + enabled,
                     "DBG AapConversationAwarenessCapability::SetFromJson set volume to " + std::to_string(volume)};
    };
    // enabled goes to the earbuds as 01 or 02. volume goes only into the shown value and the
    // config; it is not in the packet.
    CheckRequests(session, {
        {"on at 50", ConversationAwarenessRequest(true, 50), {"04 00 04 00 09 00 28 01 00 00 00"},
         set("On", "true", 50), "conversationAwareness", mode(true, 50)},
        {"off at 20", ConversationAwarenessRequest(false, 20), {"04 00 04 00 09 00 28 02 00 00 00"},
         set("Off", "false", 20), "conversationAwareness", mode(false, 20)},
    });
    const std::string config = session.world.Config();
    EXPECT_NE(config.find("conversation_awareness_volume = 20"), std::string::npos) << config;

    const std::string required = "ERR Error: AapConversationAwarenessCapability::SetFromJson requires enabled and volume";
    const std::string range = "ERR Error: AapConversationAwarenessCapability::SetFromJson volume must be between 0 and 100";
    const std::string noObject = NoSelectedObject("AapConversationAwarenessCapability").front();
    // As with ear detection, a volume outside 0..100 gives the range error. A fractional volume, a
    // number for enabled or a missing field gives the required error.
    CheckRefused(session, ConversationAwarenessRequest(true, 101), range);
    CheckRefused(session, ConversationAwarenessRequest(true, -5), range);
    CheckRefused(session, ConversationAwarenessRequest(true, 50.5), required);
    CheckRefused(session, ConversationAwarenessRequest(1, 50), required);
    CheckRefused(session, {{"conversationAwareness", {{"selected", {{"volume", 50}}}}}}, required);
    CheckRefused(session, {{"conversationAwareness", {{"selected", 1}}}}, noObject);
    CheckRefused(session, {{"conversationAwareness", json::object()}}, noObject);
    EXPECT_EQ(session.world.Config(), config);
    EXPECT_EQ(session.Capabilities()["conversationAwareness"], mode(false, 20));
    CheckRequests(session, Silent("conversationAwareness", mode(false, 20)));

    // A reconnect hides both the setting and the speaking state.
    session.Reconnect();
    const json capabilities = session.Capabilities();
    EXPECT_FALSE(capabilities.contains("conversationAwareness"));
    EXPECT_FALSE(capabilities.contains("conversationAwarenessSpeaking"));
}
