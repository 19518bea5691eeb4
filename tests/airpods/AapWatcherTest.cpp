/*
 * Tests the watchers that read earbud packets by feeding them raw bytes and checking two things:
 * what their ValueReceived event carries and what they log. A table of probes maps each watcher's
 * name to a function that builds a fresh watcher, turns each firing into text and returns those
 * texts. Every test looks up its probe by name. The first test checks chosen packets against the
 * expected value and the whole output captured at Trace. The second sweeps every value byte of the
 * single-byte watchers with the logger raised to Info, and the third checks that a repeated packet
 * fires each time.
 */
#include "airpods/AapWatcher.h"

#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "rigs/EventRecorder.h"
#include "rigs/HexBytes.h"
#include "rigs/OutputCapture.h"

using namespace HushwaverCore;
using HushwaverRigs::OutputCapture;
using HushwaverTests::Hex;
using Bytes = std::vector<uint8_t>;

namespace
{
// Feeds one packet to a fresh watcher; returns what ValueReceived carried,
// one text per firing.
using Probe = std::function<std::vector<std::string>(const Bytes&)>;

// Format turns the event's value into text. The watcher is built inside the returned lambda, so
// each call starts from a new watcher, and a packet from one case cannot leave state that changes
// the next case.
template <typename Watcher, typename Format>
Probe MakeProbe(Format format)
{
    // The format is captured by value, so the probe stays usable after MakeProbe returns and can
    // live in the static table.
    return [format](const Bytes& packet) {
        Watcher watcher;
        // While it lives, fired collects one text per ValueReceived firing, made by format; its
        // Values() is read before the watcher and recorder go out of scope.
        HushwaverRigs::EventRecorder<std::string> fired(watcher.ValueReceived, format);
        watcher.ProcessData(packet);
        return fired.Values();
    };
}

// The cast turns the watcher's byte-sized value, whatever its type, into a plain number before
// to_string, so a value byte 0xff prints as "255" and 0x32 as "50", as the cases expect.
template <typename Watcher>
Probe MakeByteProbe()
{
    return MakeProbe<Watcher>([](auto value) { return std::to_string(static_cast<int>(value)); });
}

// The map is a function-local static, built on first use and shared by all three tests. at()
// throws for a watcher name missing from it, which fails the test instead of silently skipping a
// case.
const std::map<std::string, Probe>& Probes()
{
    static const std::map<std::string, Probe> probes = {
        {"AapAncWatcher", MakeByteProbe<AapAncWatcher>()},
        {"AapConversationAwarenessWatcher", MakeByteProbe<AapConversationAwarenessWatcher>()},
        {"AapConversationAwarenessStateWatcher", MakeByteProbe<AapConversationAwarenessStateWatcher>()},
        {"AapNoiseCancellationOneAirPodWatcher", MakeByteProbe<AapNoiseCancellationOneAirPodWatcher>()},
        {"AapPressAndHoldDurationWatcher", MakeByteProbe<AapPressAndHoldDurationWatcher>()},
        {"AapPressSpeedWatcher", MakeByteProbe<AapPressSpeedWatcher>()},
        {"AapVolumeSwipeWatcher", MakeByteProbe<AapVolumeSwipeWatcher>()},
        {"AapVolumeSwipeLengthWatcher", MakeByteProbe<AapVolumeSwipeLengthWatcher>()},
        {"AapPersonalizedVolumeWatcher", MakeByteProbe<AapPersonalizedVolumeWatcher>()},
        {"AapToneVolumeWatcher", MakeByteProbe<AapToneVolumeWatcher>()},
        {"AapAdaptiveAudioNoiseWatcher", MakeByteProbe<AapAdaptiveAudioNoiseWatcher>()},
        {"AapHearingProtectionWatcher", MakeByteProbe<AapHearingProtectionWatcher>()},
        {"AapHearingProtectionStrengthWatcher", MakeByteProbe<AapHearingProtectionStrengthWatcher>()},
        {"AapOptimizedChargeWatcher", MakeByteProbe<AapOptimizedChargeWatcher>()},
        {"AapSleepDetectionWatcher", MakeByteProbe<AapSleepDetectionWatcher>()},
        {"AapMuteMicrophoneEndCallWatcher", MakeProbe<AapMuteMicrophoneEndCallWatcher>([](uint16_t v) {
             // Eight chars hold "0x", four hex digits and the terminator, e.g. 0x2203 prints as
             // "0x2203".
             char text[8];
             std::snprintf(text, sizeof(text), "0x%04x", v);
             return std::string(text);
         })},
        {"AapStemControlStateWatcher", MakeProbe<AapStemControlStateWatcher>([](AapStemControlState s) {
             // Press first, then bud, so press 6 on bud 2 reads "6/2".
             return std::to_string(s.press) + "/" + std::to_string(s.bud);
         })},
        {"AapPressAndHoldAirPodModeWatcher",
         MakeProbe<AapPressAndHoldAirPodModeWatcher>([](const AapPressAndHoldAirPodModeState& s) {
             // The order is right, left, alternative right, alternative left: the bytes 05 05 07
             // 06 read "5,5,7,6".
             return std::to_string(s.right) + "," + std::to_string(s.left) + "," + std::to_string(s.alternativeRight) +
                    "," + std::to_string(s.alternativeLeft);
         })},
        {"AapCustomEqWatcher", MakeProbe<AapCustomEqWatcher>([](AapCustomEq eq) {
             // Printed as state/low/mid/high in decimal: the bytes 02 19 32 4b read "2/25/50/75".
             return std::to_string(eq.state) + "/" + std::to_string(eq.low) + "/" + std::to_string(eq.mid) + "/" +
                    std::to_string(eq.high);
         })},
    };
    return probes;
}

// One packet for one watcher and everything it should lead to; the watcher is named by its key in
// Probes().
struct PacketCase
{
    const char* watcher;
    const char* packet;  // hex
    const char* fired;   // the value carried, or nullptr for nothing
    const char* logged;  // the whole output, "" with nothing fired
};
} // namespace

// Each rejected case expects no firing and no output, so a packet that is refused must also stay
// silent in the log. Lengths differ by watcher: "09 00 37 02" is eight bytes and fires for hearing
// protection, while the nine-byte "09 00 0d 04 00" fires nothing for the ANC watcher.
TEST(AapWatcher, NotificationsOfTheEarbuds)
{
    // Both the eleven-byte form "21 22 03 00" and the ten-byte form "20 02 00" of the
    // mute/end-call packet carry 0x2203. A last byte of 7f in the short form still gives 0x2203,
    // while "20 03 00" gives 0x2302.
    const std::vector<PacketCase> cases = {
        {"AapCustomEqWatcher", "04 00 04 00 63 00 05 00 01 02 19 32 4b", "2/25/50/75",
         "DBG AapCustomEqWatcher: CustomEq: Enabled Low: 25 Mid: 50 High: 75\n"},
        {"AapCustomEqWatcher", "04 00 04 00 63 00 05 00 01 01 00 64 00", "1/0/100/0",
         "DBG AapCustomEqWatcher: CustomEq: Disabled Low: 0 Mid: 100 High: 0\n"},
        {"AapCustomEqWatcher", "04 00 04 00 63", nullptr, ""},
        {"AapCustomEqWatcher", "04 00 04 00 63 00 05 00 01 02 19 32", nullptr, ""},
        {"AapCustomEqWatcher", "04 00 04 00 63 00 05 00 01 02 19 32 65", nullptr, ""},
        {"AapCustomEqWatcher", "04 00 04 00 63 00 05 00 01 03 19 32 4b", nullptr, ""},
        {"AapCustomEqWatcher", "04 00 04 00 63 00 05 01 01 02 19 32 4b", nullptr, ""},
        {"AapCustomEqWatcher", "04 00 04 00 63 00 05 00 02 02 19 32 4b", nullptr, ""},
        {"AapHearingProtectionWatcher", "04 00 04 00 09 00 37 00 00 00 00", "0",
         "DBG AapHearingProtectionWatcher: Unknown\n"},
        {"AapHearingProtectionWatcher", "04 00 04 00 09 00 37 01 00 00 00", "1", "DBG AapHearingProtectionWatcher: On\n"},
        {"AapHearingProtectionWatcher", "04 00 04 00 09 00 37 02", "2", "DBG AapHearingProtectionWatcher: Off\n"},
        {"AapHearingProtectionWatcher", "04 00 04 00 09 00 37 03 00 00 00", nullptr, ""},
        {"AapHearingProtectionWatcher", "04 00 04 00 09 00 37", nullptr, ""},
        {"AapHearingProtectionStrengthWatcher", "04 00 04 00 09 00 38 52 00 00 00", "82",
         "DBG AapHearingProtectionStrengthWatcher: 82\n"},
        {"AapHearingProtectionStrengthWatcher", "04 00 04 00 09 00 38", nullptr, ""},
        {"AapOptimizedChargeWatcher", "04 00 04 00 09 00 3b 02 00 00 00", "2", "DBG AapOptimizedChargeWatcher: Off\n"},
        {"AapOptimizedChargeWatcher", "04 00 04 00 09 00 3b 00 00 00 00", nullptr, ""},
        {"AapOptimizedChargeWatcher", "04 00 04 00 09 00 3b", nullptr, ""},
        {"AapSleepDetectionWatcher", "04 00 04 00 09 00 35 01 00 00 00", "1", "DBG AapSleepDetectionWatcher: On\n"},
        {"AapSleepDetectionWatcher", "04 00 04 00 09 00 35 00 00 00 00", nullptr, ""},
        {"AapSleepDetectionWatcher", "04 00 04 00 09 00 35", nullptr, ""},
        {"AapPressAndHoldAirPodModeWatcher", "04 00 04 00 09 00 16 05 05 07 06", "5,5,7,6",
         "DBG AapPressAndHoldAirPodModeWatcher: right=NoiseControl, left=NoiseControl, alternativeRight=VolumeDown, "
         "alternativeLeft=VolumeUp\n"},
        {"AapPressAndHoldAirPodModeWatcher", "04 00 04 00 09 00 16 01 05 06 07", "1,5,6,7",
         "DBG AapPressAndHoldAirPodModeWatcher: right=Siri, left=NoiseControl, alternativeRight=VolumeUp, "
         "alternativeLeft=VolumeDown\n"},
        {"AapPressAndHoldAirPodModeWatcher", "04 00 04 00 09 00 16 05 05 07 00", nullptr, ""},
        {"AapPressAndHoldAirPodModeWatcher", "04 00 04 00 09 00 16 05 05 07", nullptr, ""},
        {"AapPressAndHoldAirPodModeWatcher", "04 00 04", nullptr, ""},
        {"AapStemControlStateWatcher", "04 00 04 00 19 00 06 02", "6/2", "DBG AapStemControlStateWatcher: DoublePress, Right\n"},
        {"AapStemControlStateWatcher", "04 00 04 00 19 00 08 01 ff", "8/1", "DBG AapStemControlStateWatcher: LongPress, Left\n"},
        {"AapStemControlStateWatcher", "04 00 04 00 19 00 06", nullptr, ""},
        {"AapStemControlStateWatcher", "04 00 04 00 19 00 04 02", nullptr, ""},
        {"AapStemControlStateWatcher", "04 00 04 00 19 00 09 02", nullptr, ""},
        {"AapStemControlStateWatcher", "04 00 04 00 19 00 05 03", nullptr, ""},
        {"AapMuteMicrophoneEndCallWatcher", "04 00 04 00 09 00 24 21 22 03 00", "0x2203",
         "DBG AapMuteMicrophoneEndCallWatcher: Mute mic:DoublePress/End call:SinglePress\n"},
        {"AapMuteMicrophoneEndCallWatcher", "04 00 04 00 09 00 24 20 02 00", "0x2203",
         "DBG AapMuteMicrophoneEndCallWatcher: Mute mic:DoublePress/End call:SinglePress\n"},
        {"AapMuteMicrophoneEndCallWatcher", "04 00 04 00 09 00 24 20 02 7f", "0x2203",
         "DBG AapMuteMicrophoneEndCallWatcher: Mute mic:DoublePress/End call:SinglePress\n"},
        {"AapMuteMicrophoneEndCallWatcher", "04 00 04 00 09 00 24 20 03 00", "0x2302",
         "DBG AapMuteMicrophoneEndCallWatcher: Mute mic:SinglePress/End call:DoublePress\n"},
        {"AapMuteMicrophoneEndCallWatcher", "04 00 04 00 09 00 24 21 22 02 00", "0x2202",
         "DBG AapMuteMicrophoneEndCallWatcher: Mute mic:DoublePress/End call:DoublePress\n"},
        {"AapMuteMicrophoneEndCallWatcher", "04 00 04 00 09 00 24 21 24 03 00", nullptr, ""},
        {"AapMuteMicrophoneEndCallWatcher", "04 00 04 00 09 00 24 21 22 04 00", nullptr, ""},
        {"AapMuteMicrophoneEndCallWatcher", "04 00 04 00 09 00 24 20 04 00", nullptr, ""},
        {"AapMuteMicrophoneEndCallWatcher", "04 00 04 00 09 00 24 1f 22 03 00", nullptr, ""},
        {"AapMuteMicrophoneEndCallWatcher", "04 00 04 00 09 00 24 21 22", nullptr, ""},
        {"AapAncWatcher", "04 00 04 00 09 00 0d 09 00 00", "9", "DBG AapAncWatcher: Unknown value\n"},
        {"AapAncWatcher", "04 00 04 00 09 00 0d 02 00 00", "2", "DBG AapAncWatcher: NoiseCancellation\n"},
        {"AapAncWatcher", "04 00 04 00 09 00 0d 04 00", nullptr, ""},
        {"AapVolumeSwipeWatcher", "00 00 00 00 09 00 25 01 00 00", "1", "DBG AapVolumeSwipeWatcher: On\n"},
        {"AapConversationAwarenessStateWatcher", "04 00 04 00 4b 00 02 00 00 01", "1",
         "DBG AapConversationAwarenessStateWatcher: StartSpeaking\n"},
        {"AapConversationAwarenessStateWatcher", "04 00 04 00 4b 00 02 ff ff 09", "9",
         "DBG AapConversationAwarenessStateWatcher: StopSpeaking4\n"},
        {"AapConversationAwarenessStateWatcher", "04 00 04 00 4b 00 02 00 00 02", nullptr, ""},
        {"AapConversationAwarenessStateWatcher", "04 00 04 00 4b 00 02 00 00 03", nullptr, ""},
        {"AapConversationAwarenessStateWatcher", "04 00 04 00 4b 00 02 00 00 05", nullptr, ""},
        {"AapConversationAwarenessStateWatcher", "04 00 04 00 4b 00 02 00 00 07", nullptr, ""},
        {"AapConversationAwarenessStateWatcher", "04 00 04 00 4b 00 02 00 00", nullptr, ""},
        {"AapConversationAwarenessWatcher", "04 00 04 00 09 00 28 02 00 00 00", "2",
         "DBG AapConversationAwarenessWatcher: Off\n"},
        {"AapPressAndHoldDurationWatcher", "04 00 04 00 09 00 18 01 00 00 00", "1",
         "DBG AapPressAndHoldDurationWatcher: Shorter\n"},
        {"AapPressSpeedWatcher", "04 00 04 00 09 00 17 02 00 00 00", "2", "DBG AapPressSpeedWatcher: Slowest\n"},
        {"AapVolumeSwipeLengthWatcher", "04 00 04 00 09 00 23 00 00 00 00", "0",
         "DBG AapVolumeSwipeLengthWatcher: Default\n"},
        {"AapPersonalizedVolumeWatcher", "04 00 04 00 09 00 26 02 00 00 00", "2",
         "DBG AapPersonalizedVolumeWatcher: Off\n"},
        {"AapNoiseCancellationOneAirPodWatcher", "04 00 04 00 09 00 1b 01 00 00 00", "1",
         "DBG AapNoiseCancellationOneAirPodWatcher: On\n"},
        {"AapToneVolumeWatcher", "04 00 04 00 09 00 1f ff 00 00 00", "255", "DBG AapToneVolumeWatcher: 255\n"},
        {"AapAdaptiveAudioNoiseWatcher", "04 00 04 00 09 00 2e 32 00 00 00", "50",
         "DBG AapAdaptiveAudioNoiseWatcher: 50\n"},
    };
    // Each case runs on its own fresh watcher through its probe, so the order of the table does
    // not matter.
    for (const auto& c : cases)
    {
        // Failures inside the loop are labelled with the watcher and the packet, since every case
        // shares the same assertions.
        SCOPED_TRACE(std::string(c.watcher) + " <- " + c.packet);
        std::vector<std::string> fired;
        std::string output;
        {
            OutputCapture capture{HushwaverCore::LogLevel::Trace};
            fired = Probes().at(c.watcher)(Hex(c.packet));
            output = capture.Out();
        }
        // Null means the watcher must not fire at all; otherwise it must fire exactly once, with
        // the given text.
        if (c.fired == nullptr)
        {
            EXPECT_TRUE(fired.empty());
        }
        else
        {
            EXPECT_EQ(fired, std::vector<std::string>{c.fired});
        }
        // The whole output must match, so an extra or missing debug line fails the case even when
        // the value was right.
        EXPECT_EQ(output, c.logged);
    }
}

// Every watcher of one value byte, swept over its length boundary, its opcode
// and setting id, and every value byte.
TEST(AapWatcher, OneValueByteRulesOverEveryValue)
{
    // One watcher that reads a single value byte, described by where that byte sits and what
    // packet shape it needs.
    struct Rule
    {
        const char* watcher;
        // The shortest packet that is accepted; the sweep also checks that one byte fewer is
        // refused.
        size_t minimumLength;
        uint8_t opcode;
        uint8_t settingId;
        // Where the value byte sits: 7 for most watchers, 9 for the conversation-awareness state.
        size_t valueIndex;
        // Values outside a non-empty set must fire nothing; for example, the sleep detection rule
        // fires only for 1 and 2.
        std::set<int> accepted; // empty: every value
    };
    const std::vector<Rule> rules = {
        {"AapAncWatcher", 10, 0x09, 0x0d, 7, {}},
        {"AapConversationAwarenessWatcher", 10, 0x09, 0x28, 7, {1, 2}},
        {"AapConversationAwarenessStateWatcher", 10, 0x4b, 0x02, 9, {0, 1, 4, 6, 8, 9}},
        {"AapNoiseCancellationOneAirPodWatcher", 10, 0x09, 0x1b, 7, {1, 2}},
        {"AapPressAndHoldDurationWatcher", 10, 0x09, 0x18, 7, {0, 1, 2}},
        {"AapPressSpeedWatcher", 10, 0x09, 0x17, 7, {0, 1, 2}},
        {"AapVolumeSwipeWatcher", 10, 0x09, 0x25, 7, {1, 2}},
        {"AapVolumeSwipeLengthWatcher", 10, 0x09, 0x23, 7, {0, 1, 2}},
        {"AapPersonalizedVolumeWatcher", 10, 0x09, 0x26, 7, {1, 2}},
        {"AapToneVolumeWatcher", 10, 0x09, 0x1f, 7, {}},
        {"AapAdaptiveAudioNoiseWatcher", 10, 0x09, 0x2e, 7, {}},
        {"AapHearingProtectionWatcher", 8, 0x09, 0x37, 7, {0, 1, 2}},
        {"AapHearingProtectionStrengthWatcher", 8, 0x09, 0x38, 7, {}},
        {"AapOptimizedChargeWatcher", 8, 0x09, 0x3b, 7, {1, 2}},
        {"AapSleepDetectionWatcher", 8, 0x09, 0x35, 7, {1, 2}},
    };
    // The logger is a shared instance. Raising it to Info keeps the debug line of each of the
    // thousands of probes out of the output, and the earlier level is put back after the sweep.
    auto& logger = Logger::GetInstance();
    const LogLevel level = logger.GetLevel();
    logger.SetLevel(LogLevel::Info);
    for (const auto& rule : rules)
    {
        SCOPED_TRACE(rule.watcher);
        const Probe& probe = Probes().at(rule.watcher);
        for (int value = 0; value < 256; ++value)
        {
            // The packet is exactly minimumLength bytes of zero, with 0x04 at bytes 0 and 2, the
            // opcode at 4 and the setting id at 6. Hearing protection with value 1 gives 04 00 04
            // 00 09 00 37 01.
            Bytes packet(rule.minimumLength, 0x00);
            packet[0] = packet[2] = 0x04;
            packet[4] = rule.opcode;
            packet[6] = rule.settingId;
            packet[rule.valueIndex] = static_cast<uint8_t>(value);
            // An empty set accepts all 256 values; otherwise only the listed ones fire.
            const bool accepted = rule.accepted.empty() || rule.accepted.count(value) != 0;
            ASSERT_EQ(probe(packet), accepted ? std::vector<std::string>{std::to_string(value)}
                                              : std::vector<std::string>{})
                << "value " << value;

            // One trailing byte past the minimum must not change whether the watcher fires.
            Bytes longer = packet;
            longer.push_back(0xff);
            ASSERT_EQ(probe(longer).size(), accepted ? 1u : 0u) << "longer packet, value " << value;
            // Dropping the last byte must always refuse, even for a value that is otherwise
            // accepted.
            ASSERT_TRUE(probe(Bytes(packet.begin(), packet.end() - 1)).empty()) << "one byte short, value " << value;
            Bytes otherOpcode = packet;
            // XOR with 0x40 always changes the opcode, e.g. 0x09 becomes 0x49 and 0x4b becomes
            // 0x0b.
            otherOpcode[4] ^= 0x40;
            ASSERT_TRUE(probe(otherOpcode).empty());
            Bytes otherSetting = packet;
            // Flipping the low bit gives a neighbouring setting id, e.g. 0x37 becomes 0x36 and
            // 0x0d becomes 0x0c.
            otherSetting[6] ^= 0x01;
            ASSERT_TRUE(probe(otherSetting).empty());
        }
        // Every shorter length, down to an empty packet, must fire nothing, even when filled with
        // 0x09 bytes that look like an opcode.
        for (size_t length = 0; length < rule.minimumLength; ++length)
            ASSERT_TRUE(probe(Bytes(length, 0x09)).empty()) << "length " << length;
    }
    logger.SetLevel(level);
}

// A watcher keeps no memory of the last value: the same report arriving twice fires twice, and its
// name field holds the class name.
TEST(AapWatcher, SamePacketFiresEachTimeItArrives)
{
    AapStemControlStateWatcher watcher;
    int calls = 0;
    // The first argument of the handler is ignored; only the number of firings is counted.
    watcher.ValueReceived.Subscribe([&](unsigned long, AapStemControlState) { ++calls; });
    OutputCapture capture{HushwaverCore::LogLevel::Trace};
    watcher.ProcessData(Hex("04 00 04 00 19 00 06 02"));
    watcher.ProcessData(Hex("04 00 04 00 19 00 06 02"));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(watcher.name, "AapStemControlStateWatcher");
}
