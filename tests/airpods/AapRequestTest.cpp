/*
 * Compares the bytes of each request type with hand-written expectations, and checks that building
 * a request twice gives the same bytes. Settings with one value share an 11-byte layout: 04 00 04
 * 00 09 00, the setting id, the value and three zero bytes. Control builds that layout for the
 * expected side. LogBytes is checked for its debug line. The press-and-hold state is tested for
 * which four-gesture states Parse accepts, and for how WithRight and WithLeft edit a state without
 * leaving the valid set.
 */
#include "airpods/AapRequest.h"

#include <functional>

#include <gtest/gtest.h>

#include "rigs/OutputCapture.h"

using namespace HushwaverCore;
using Bytes = std::vector<uint8_t>;

namespace
{
struct CommandCase
{
    const char* name;
    // A builder rather than the bytes, so each case can be built twice.
    std::function<Bytes()> build;
    Bytes expected;
};

Bytes Control(uint8_t settingId, uint8_t value)
{
    return {0x04, 0x00, 0x04, 0x00, 0x09, 0x00, settingId, value, 0x00, 0x00, 0x00};
}

void CheckCommands(const std::vector<CommandCase>& cases)
{
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Bytes bytes = c.build();
        EXPECT_EQ(bytes, c.expected);
        // A second build must match the first, so GetBytes keeps nothing from an earlier call.
        EXPECT_EQ(c.build(), bytes) << "the same bytes every time";
    }
}
} // namespace

TEST(AapRequest, PacketsWithALayoutOfTheirOwn)
{
    // AapSetCustomEq writes 01, then the first value as given, then each band held to at most 100:
    // {7, 200, 101, 100} gives 07 64 64 64. End call 3 pairs with mute gesture 0x22, and end call
    // 2 with 0x23, in both directions.
    CheckCommands({
        {"AapInit", [] { return AapInit().GetBytes(); },
         {0x00, 0x00, 0x04, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"AapEnableNotifications ef", [] { return AapEnableNotifications(0xef).GetBytes(); },
         {0x04, 0x00, 0x04, 0x00, 0x0f, 0x00, 0xff, 0xff, 0xef, 0xff}},
        {"AapEnableNotifications ff", [] { return AapEnableNotifications(0xff).GetBytes(); },
         {0x04, 0x00, 0x04, 0x00, 0x0f, 0x00, 0xff, 0xff, 0xff, 0xff}},
        {"AapInitExt", [] { return AapInitExt().GetBytes(); },
         {0x04, 0x00, 0x04, 0x00, 0x4d, 0x00, 0x0e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"AapPrivateKeys", [] { return AapPrivateKeys().GetBytes(); }, {0x04, 0x00, 0x04, 0x00, 0x30, 0x00, 0x05, 0x00}},
        {"AapSetMicrophoneOn", [] { return AapSetMicrophoneOn().GetBytes(); },
         {0x04, 0x00, 0x04, 0x00, 0x58, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x01, 0x82, 0x00, 0x00, 0x00, 0x04, 0x96,
          0x00}},
        {"AapSetMicrophoneOff", [] { return AapSetMicrophoneOff().GetBytes(); },
         {0x04, 0x00, 0x04, 0x00, 0x58, 0x00, 0x00, 0x00, 0x02, 0x00, 0x03, 0x01}},
        {"AapSetCustomEq", [] { return AapSetCustomEq({2, 25, 50, 75}).GetBytes(); },
         {0x04, 0x00, 0x04, 0x00, 0x63, 0x00, 0x05, 0x00, 0x01, 0x02, 0x19, 0x32, 0x4b}},
        {"AapSetCustomEq clamps bands, not the state", [] { return AapSetCustomEq({7, 200, 101, 100}).GetBytes(); },
         {0x04, 0x00, 0x04, 0x00, 0x63, 0x00, 0x05, 0x00, 0x01, 0x07, 0x64, 0x64, 0x64}},
        {"AapSetPressAndHoldAirPodMode", [] { return AapSetPressAndHoldAirPodMode({5, 5, 7, 6}).GetBytes(); },
         {0x04, 0x00, 0x04, 0x00, 0x09, 0x00, 0x16, 0x05, 0x05, 0x07, 0x06}},
        {"AapSetMuteMicrophoneEndCall end call 3", [] { return AapSetMuteMicrophoneEndCall(3).GetBytes(); },
         {0x04, 0x00, 0x04, 0x00, 0x09, 0x00, 0x24, 0x21, 0x22, 0x03, 0x00}},
        {"AapSetMuteMicrophoneEndCall end call 2", [] { return AapSetMuteMicrophoneEndCall(2).GetBytes(); },
         {0x04, 0x00, 0x04, 0x00, 0x09, 0x00, 0x24, 0x21, 0x23, 0x02, 0x00}},
        {"AapSetMuteMicrophoneEndCall from mute 0x23",
         [] { return AapSetMuteMicrophoneEndCall::FromMuteMicrophoneGesture(0x23).GetBytes(); },
         {0x04, 0x00, 0x04, 0x00, 0x09, 0x00, 0x24, 0x21, 0x23, 0x02, 0x00}},
        {"AapSetMuteMicrophoneEndCall from mute 0x22",
         [] { return AapSetMuteMicrophoneEndCall::FromMuteMicrophoneGesture(0x22).GetBytes(); },
         {0x04, 0x00, 0x04, 0x00, 0x09, 0x00, 0x24, 0x21, 0x22, 0x03, 0x00}},
    });
}

TEST(AapRequest, ControlCommandsWithOneValueByte)
{
    // Only the low byte of the ANC mode is written, so 0x1203 gives 03. Tone volume is held to
    // 15..100, so 0 gives 15 and 200 gives 100. Adaptive audio noise is held to 0..100.
    // StemControl passes 0xff through unchanged.
    CheckCommands({
        {"AapSetAnc Off", [] { return AapSetAnc(AapAncMode::Off).GetBytes(); }, Control(0x0d, 1)},
        {"AapSetAnc Adaptive", [] { return AapSetAnc(AapAncMode::Adaptive).GetBytes(); }, Control(0x0d, 4)},
        {"AapSetAnc low byte", [] { return AapSetAnc(static_cast<AapAncMode>(0x1203)).GetBytes(); }, Control(0x0d, 3)},
        {"AapSetAncOffMode 1", [] { return AapSetAncOffMode(1).GetBytes(); }, Control(0x34, 1)},
        {"AapSetAncOffMode 2", [] { return AapSetAncOffMode(2).GetBytes(); }, Control(0x34, 2)},
        {"AapSetDigitalCrown 1", [] { return AapSetDigitalCrown(1).GetBytes(); }, Control(0x1c, 1)},
        {"AapSetDigitalCrown 2", [] { return AapSetDigitalCrown(2).GetBytes(); }, Control(0x1c, 2)},
        {"AapSetConversationAwarenessStatus",
         [] { return AapSetConversationAwarenessStatus(AapConversationAwarenessMode::Off).GetBytes(); },
         Control(0x28, 2)},
        {"AapSetStemControl", [] { return AapSetStemControl(11).GetBytes(); }, Control(0x39, 0x0b)},
        {"AapSetNoiseCancellationOneAirPod",
         [] { return AapSetNoiseCancellationOneAirPod(AapNoiseCancellationOneAirPodMode::On).GetBytes(); },
         Control(0x1b, 1)},
        {"AapSetPressAndHoldAirPodModeAnc", [] { return AapSetPressAndHoldAirPodModeAnc(15).GetBytes(); },
         Control(0x1a, 0x0f)},
        {"AapSetPressAndHoldDuration",
         [] { return AapSetPressAndHoldDuration(AapPressAndHoldDurationMode::Shortest).GetBytes(); }, Control(0x18, 2)},
        {"AapSetPressSpeed", [] { return AapSetPressSpeed(AapPressSpeedMode::Slower).GetBytes(); }, Control(0x17, 1)},
        {"AapSetVolumeSwipe", [] { return AapSetVolumeSwipe(AapVolumeSwipeMode::Off).GetBytes(); }, Control(0x25, 2)},
        {"AapSetVolumeSwipeLength",
         [] { return AapSetVolumeSwipeLength(AapVolumeSwipeLengthMode::Longest).GetBytes(); }, Control(0x23, 2)},
        {"AapSetPersonalizedVolume",
         [] { return AapSetPersonalizedVolume(AapPersonalizedVolumeMode::On).GetBytes(); }, Control(0x26, 1)},
        {"AapSetHearingProtection On",
         [] { return AapSetHearingProtection(AapHearingProtectionMode::On).GetBytes(); }, Control(0x37, 1)},
        {"AapSetHearingProtection Off",
         [] { return AapSetHearingProtection(AapHearingProtectionMode::Off).GetBytes(); }, Control(0x37, 2)},
        {"AapSetOptimizedCharge", [] { return AapSetOptimizedCharge(AapOptimizedChargeMode::On).GetBytes(); },
         Control(0x3b, 1)},
        {"AapSetSleepDetection", [] { return AapSetSleepDetection(AapSleepDetectionMode::Off).GetBytes(); },
         Control(0x35, 2)},
        {"unchanged means every byte value", [] { return AapSetStemControl(0xff).GetBytes(); }, Control(0x39, 0xff)},
        {"AapSetToneVolume 0 becomes 15", [] { return AapSetToneVolume(0).GetBytes(); }, Control(0x1f, 15)},
        {"AapSetToneVolume 200 becomes 100", [] { return AapSetToneVolume(200).GetBytes(); }, Control(0x1f, 100)},
        {"AapSetToneVolume 50", [] { return AapSetToneVolume(50).GetBytes(); }, Control(0x1f, 50)},
        {"AapSetAdaptiveAudioNoise 0", [] { return AapSetAdaptiveAudioNoise(0).GetBytes(); }, Control(0x2e, 0)},
        {"AapSetAdaptiveAudioNoise 130 becomes 100", [] { return AapSetAdaptiveAudioNoise(130).GetBytes(); },
         Control(0x2e, 100)},
    });
}

TEST(AapRequest, LogBytesDumpsNameAndHex)
{
    // At Trace level the DBG lines are kept. Each line is the class name followed by its bytes in
    // lowercase hex with no spaces.
    HushwaverRigs::OutputCapture capture{HushwaverCore::LogLevel::Trace};
    AapSetCustomEq({2, 25, 50, 75}).LogBytes();
    AapSetToneVolume(0).LogBytes();
    EXPECT_EQ(capture.Out(), "DBG AapSetCustomEq: 0400040063000500010219324b\n"
                              "DBG AapSetToneVolume: 0400040009001f0f000000\n");
}

TEST(AapPressAndHoldAirPodModeState, Parse)
{
    struct Case
    {
        Bytes in;
        bool valid;
    };
    // Each pair, main (right, left) and alternative, holds either two gestures from 1 and 5, or 6
    // and 7 in either order. A mixed pair such as (5, 7), a doubled 6 or 7, or the values 0 and 2
    // fail. That gives 6 × 6 = 36 valid states.
    const std::vector<Case> cases = {
        {{5, 5, 7, 6}, true},  {{7, 6, 5, 5}, true},  {{1, 5, 5, 1}, true},  {{1, 1, 1, 1}, true},
        {{6, 7, 7, 6}, true},  {{5, 5, 7, 7}, false}, {{5, 5, 7, 0}, false}, {{6, 6, 5, 5}, false},
        {{5, 6, 5, 5}, false}, {{2, 5, 5, 5}, false}, {{0, 0, 0, 0}, false}, {{5, 5, 5, 7}, false},
    };
    for (const auto& c : cases)
    {
        auto state = AapPressAndHoldAirPodModeState::Parse(c.in[0], c.in[1], c.in[2], c.in[3]);
        SCOPED_TRACE(testing::PrintToString(c.in));
        ASSERT_EQ(state.has_value(), c.valid);
        if (state)
        {
            EXPECT_EQ(*state, (AapPressAndHoldAirPodModeState{c.in[0], c.in[1], c.in[2], c.in[3]}));
        }
    }
    // HasVolumeControl holds when either pair is 6 and 7: the alternative in the first state, the
    // main in the second, and neither in the third.
    EXPECT_TRUE((AapPressAndHoldAirPodModeState{5, 5, 7, 6}.HasVolumeControl()));
    EXPECT_TRUE((AapPressAndHoldAirPodModeState{6, 7, 1, 1}.HasVolumeControl()));
    EXPECT_FALSE((AapPressAndHoldAirPodModeState{1, 5, 5, 1}.HasVolumeControl()));
}

TEST(AapPressAndHoldAirPodModeState, WithRightAndWithLeft)
{
    struct Case
    {
        bool right; // WithRight, else WithLeft
        Bytes in;
        unsigned int action;
        Bytes out;
    };
    // Worked example: WithLeft 7 on {5, 5, 7, 6} makes the main a volume pair, with right taking
    // the partner 6. The old main (5, 5) becomes the alternative, giving {6, 7, 5, 5}. A volume
    // gesture on {1, 1, 1, 1}, which has no volume pair, changes nothing. Actions other than 1, 5,
    // 6 and 7 leave the state as it is, and 256 + 5 is not reduced to 5.
    const std::vector<Case> cases = {
        {true, {7, 6, 5, 5}, 5, {5, 5, 7, 6}},
        {false, {5, 5, 7, 6}, 7, {6, 7, 5, 5}},
        {true, {1, 1, 1, 1}, 6, {1, 1, 1, 1}},
        {true, {6, 7, 6, 7}, 7, {7, 6, 5, 5}},
        {true, {1, 5, 1, 5}, 5, {5, 5, 5, 5}},
        {false, {1, 1, 6, 7}, 5, {1, 5, 6, 7}},
        {true, {5, 5, 7, 6}, 256, {5, 5, 7, 6}},
        {true, {5, 5, 7, 6}, 2, {5, 5, 7, 6}},
        {false, {5, 5, 7, 6}, 256 + 5, {5, 5, 7, 6}},
        {false, {5, 5, 7, 6}, 0, {5, 5, 7, 6}},
        // A plain gesture on a volume main pair keeps the volume pair as the alternative.
        {true, {6, 7, 1, 5}, 1, {1, 5, 6, 7}},
        {false, {6, 7, 1, 5}, 1, {1, 1, 6, 7}},
        // A volume gesture on a plain main pair moves that pair to the alternative.
        {true, {1, 5, 7, 6}, 6, {6, 7, 1, 5}},
        {false, {1, 5, 7, 6}, 6, {7, 6, 1, 5}},
        // Volume gesture on a volume main pair with a plain alternative keeps it.
        {true, {7, 6, 1, 1}, 6, {6, 7, 1, 1}},
        {false, {6, 7, 1, 5}, 6, {7, 6, 1, 5}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::PrintToString(c.in) + (c.right ? " WithRight " : " WithLeft ") +
                     std::to_string(c.action));
        AapPressAndHoldAirPodModeState in{c.in[0], c.in[1], c.in[2], c.in[3]};
        auto out = c.right ? in.WithRight(c.action) : in.WithLeft(c.action);
        EXPECT_EQ(out, (AapPressAndHoldAirPodModeState{c.out[0], c.out[1], c.out[2], c.out[3]}));
    }
}

TEST(AapPressAndHoldAirPodModeState, EveryEditOfAValidStateIsValid)
{
    // Only the four gestures that Parse accepts, so all 4^4 = 256 combinations are tried and
    // exactly 36 of them parse.
    const uint8_t gestures[] = {1, 5, 6, 7};
    int valid = 0;
    for (uint8_t r : gestures)
        for (uint8_t l : gestures)
            for (uint8_t ar : gestures)
                for (uint8_t al : gestures)
                {
                    auto state = AapPressAndHoldAirPodModeState::Parse(r, l, ar, al);
                    if (!state)
                        continue;
                    ++valid;
                    // Besides the four gestures, the actions 0, 8 and 300 check that an action
                    // that is not valid never produces a state that is not valid.
                    for (unsigned int action : {0u, 1u, 5u, 6u, 7u, 8u, 300u})
                    {
                        for (auto out : {state->WithRight(action), state->WithLeft(action)})
                        {
                            EXPECT_TRUE(AapPressAndHoldAirPodModeState::Parse(out.right, out.left, out.alternativeRight,
                                                                              out.alternativeLeft))
                                << int(r) << int(l) << int(ar) << int(al) << " action " << action;
                        }
                    }
                    // Setting right to its current gesture keeps that gesture.
                    EXPECT_EQ(state->WithRight(state->right).right, state->right);
                }
    EXPECT_EQ(valid, 36);
}
