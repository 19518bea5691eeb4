// Card and sink records and the rules that choose an output among them. The
// records are filled by hand: this machine has no sound cards.
#include <gtest/gtest.h>
#include <pulse/introspect.h>
#include <pulse/proplist.h>

#include <memory>

#include "audio/PulseAudioClient.h"
#include "audio/SinkInfo.h"

using namespace HushwaverCore;

namespace
{
// Checks the rules that pick an output among PulseAudio cards and sinks, and the converters that
// build CardInfo and SinkInfo from server records, with every record built by hand. Sink fills the
// SinkInfo fields the rules read, and Headset is the Bluetooth card the sinks are matched against.
// SinkBelongsToCard ties a sink to a card, FindCardSink and FindSpeakersSink each return the first
// suitable sink in list order, and FadeStepVolume gives the volume at each step of a ten-step
// fade.
SinkInfo Sink(uint32_t index, uint32_t card, const std::string& name, const std::string& deviceName = "",
              const std::string& port = "", uint32_t portType = PortTypeUnknown)
{
    SinkInfo sink;
    sink.index = index;
    sink.card = card;
    sink.name = name;
    sink.deviceName = deviceName;
    sink.activePort = port;
    sink.activePortType = portType;
    return sink;
}

// Card index 7 with the bluez name for the address AA:BB:CC:DD:EE:FF; the profile list is left
// empty.
const CardInfo Headset{7, "bluez_card.AA_BB_CC_DD_EE_FF", "a2dp-sink", {}};
constexpr uint32_t Headphones = 3; // a port type that is neither unknown nor speaker
} // namespace

TEST(OutputChoice, BluezCardName)
{
    struct Case { const char* address; const char* card; };
    // Address letters are upper-cased and colons become underscores after the bluez_card. prefix;
    // an empty address yields the bare prefix.
    const Case cases[] = {
        {"aa:bb:cc:dd:ee:ff", "bluez_card.AA_BB_CC_DD_EE_FF"},
        {"AA:BB:CC:DD:EE:FF", "bluez_card.AA_BB_CC_DD_EE_FF"},
        {"0a:1B:2c:3D:4e:5F", "bluez_card.0A_1B_2C_3D_4E_5F"},
        {"", "bluez_card."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PulseAudioClient::GetBluezCardName(c.address), c.card) << c.address;
}

TEST(OutputChoice, SinkBelongsToCard)
{
    struct Case { const char* label; SinkInfo sink; CardInfo card; bool belongs; };
    const CardInfo unfilled{};
    const CardInfo nameOnly{InvalidPulseIndex, "bluez_card.AA_BB_CC_DD_EE_FF", "", {}};
    // A sink belongs to a card when its card index equals the card's or when its device.name
    // equals the card name. An invalid index and an empty name each match nothing, so a sink and a
    // card that both lack them stay apart.
    const Case cases[] = {
        {"same card index", Sink(1, 7, "bluez_output.x"), Headset, true},
        {"device.name is the card name, other index", Sink(1, 9, "x", Headset.name), Headset, true},
        {"cardless sink named after the card", Sink(1, InvalidPulseIndex, "x", Headset.name), Headset, true},
        {"other card, other device", Sink(1, 8, "x", "alsa_card.pci"), Headset, false},
        {"cardless sink, unfilled card record", Sink(1, InvalidPulseIndex, "x"), unfilled, false},
        {"sink without device.name, card without name", Sink(1, 8, "x"), CardInfo{8, "", "", {}}, true},
        {"empty device.name never matches an empty card name", Sink(1, 5, "x"), CardInfo{8, "", "", {}}, false},
        {"name-only record", Sink(1, InvalidPulseIndex, "x", Headset.name), nameOnly, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SinkBelongsToCard(c.sink, c.card), c.belongs) << c.label;
}

TEST(OutputChoice, SpeakersChoice)
{
    struct Case { const char* label; std::vector<SinkInfo> sinks; const char* chosen; };
    // A sink counts as speakers when its port type is the speaker type, or when the type is
    // unknown and the port or sink name contains speaker in any letter case. A known other type
    // such as Headphones rules it out, and any sink belonging to Headset is skipped. The first
    // qualifying sink in list order wins, so builtin is chosen ahead of the later sink named
    // speakers.
    const Case cases[] = {
        {"speaker port type", {Sink(1, 2, "alsa_output.pci", "", "analog-output", PortTypeSpeaker)}, "alsa_output.pci"},
        {"unknown type, port named speaker",
         {Sink(1, 2, "alsa_output.pci", "", "analog-output-speaker", PortTypeUnknown)}, "alsa_output.pci"},
        {"unknown type, sink named Speakers", {Sink(1, InvalidPulseIndex, "Laptop-SPEAKERS")}, "Laptop-SPEAKERS"},
        {"headphones port is never taken even when named speaker",
         {Sink(1, 2, "speaker_sink", "", "analog-output-speaker", Headphones)}, nullptr},
        {"the headset's own sink is never taken",
         {Sink(1, 7, "bluez_speaker", "", "speaker-output", PortTypeSpeaker)}, nullptr},
        {"the headset by device.name is never taken",
         {Sink(1, InvalidPulseIndex, "speakers", Headset.name)}, nullptr},
        {"first speaker in server order wins",
         {Sink(1, 7, "bluez_output"), Sink(2, 3, "hdmi", "", "hdmi-output-0", 6),
          Sink(3, 2, "builtin", "", "analog-output-speaker", PortTypeSpeaker),
          Sink(4, InvalidPulseIndex, "speakers")}, "builtin"},
        {"nothing that looks like speakers", {Sink(1, 3, "hdmi", "", "hdmi-output-0", 6)}, nullptr},
        {"empty list", {}, nullptr},
    };
    for (const Case& c : cases)
    {
        auto found = FindSpeakersSink(c.sinks, Headset);
        if (c.chosen == nullptr)
            EXPECT_FALSE(found) << c.label;
        else
            EXPECT_EQ(found ? found->name : "(none)", c.chosen) << c.label;
    }
}

TEST(OutputChoice, CardSinkChoice)
{
    struct Case { const char* label; std::vector<SinkInfo> sinks; const char* chosen; };
    // The first sink that belongs to Headset is returned, matched by index or by device.name.
    const Case cases[] = {
        {"by card index", {Sink(1, 2, "builtin"), Sink(2, 7, "bluez_output")}, "bluez_output"},
        {"by device.name when indexes differ", {Sink(1, 2, "builtin"), Sink(2, 9, "bt", Headset.name)}, "bt"},
        {"first match in server order", {Sink(1, 7, "first"), Sink(2, 7, "second")}, "first"},
        {"none", {Sink(1, 2, "builtin")}, nullptr},
        {"empty list", {}, nullptr},
    };
    for (const Case& c : cases)
    {
        auto found = FindCardSink(c.sinks, Headset);
        if (c.chosen == nullptr)
            EXPECT_FALSE(found) << c.label;
        else
            EXPECT_EQ(found ? found->name : "(none)", c.chosen) << c.label;
    }
}

TEST(OutputChoice, FadeStepsAreExact)
{
    // Builds a one-channel volume so each case compares a single value.
    auto mono = [](pa_volume_t v) {
        pa_cvolume volume{};
        pa_cvolume_set(&volume, 1, v);
        return volume;
    };
    struct Case { const char* label; pa_volume_t from; pa_volume_t to; std::vector<pa_volume_t> steps; };
    // Each step moves by (to - from) × step / 10 with the fraction dropped, so it stays on the
    // side of from. Going down to half, step 1 moves 3276.8, kept as 3276, giving 62260; going
    // back up gives 32768 + 3276 = 36044. From 9 to 0, step 1 stays at 9 because 0.9 drops to 0.
    // Step 10 lands exactly on to.
    const Case cases[] = {
        {"down to half", 0x10000, 0x8000,
         {62260, 58983, 55706, 52429, 49152, 45876, 42599, 39322, 36045, 32768}},
        {"back up", 0x8000, 0x10000, {36044, 39321, 42598, 45875, 49152, 52428, 55705, 58982, 62259, 65536}},
        {"no change", 1000, 1000, {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000}},
        {"to silence", 9, 0, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
    };
    for (const Case& c : cases)
    {
        for (int step = 1; step <= 10; ++step)
        {
            pa_cvolume volume = FadeStepVolume(mono(c.from), mono(c.to), step);
            ASSERT_EQ(volume.channels, 1);
            EXPECT_EQ(volume.values[0], c.steps[step - 1]) << c.label << " step " << step;
        }
    }

    // Channels fade independently: one rises from 0 while the other falls, both meet at 0x8000 at
    // step 5, and step 10 equals the target on every channel.
    pa_cvolume from{};
    from.channels = 2;
    from.values[0] = 0x10000;
    from.values[1] = 0;
    pa_cvolume to{};
    to.channels = 2;
    to.values[0] = 0;
    to.values[1] = 0x10000;
    pa_cvolume middle = FadeStepVolume(from, to, 5);
    EXPECT_EQ(middle.values[0], 0x8000u);
    EXPECT_EQ(middle.values[1], 0x8000u);
    pa_cvolume last = FadeStepVolume(from, to, 10);
    EXPECT_TRUE(pa_cvolume_equal(&last, &to));
}

TEST(CardRecord, BuiltFromServerRecord)
{
    pa_card_profile_info2 a2dp{};
    a2dp.name = "a2dp-sink";
    a2dp.description = "High Fidelity Playback (A2DP Sink)";
    pa_card_profile_info2 unnamed{};
    unnamed.description = "no name";
    pa_card_profile_info2 off{};
    off.name = "off";
    off.description = nullptr;
    // The profile with no name is dropped and the null description becomes an empty string, so the
    // card lists two profiles.
    pa_card_profile_info2* profiles[] = {&a2dp, &unnamed, &off};

    pa_card_info record{};
    record.index = 12;
    record.name = "bluez_card.AA_BB_CC_DD_EE_FF";
    record.n_profiles = 3;
    record.profiles2 = profiles;
    // active_profile2 points into the profile array, and only its name is kept in activeProfile.
    record.active_profile2 = &a2dp;

    CardInfo card = CardInfoFromRecord(record);
    EXPECT_EQ(card.index, 12u);
    EXPECT_EQ(card.name, "bluez_card.AA_BB_CC_DD_EE_FF");
    EXPECT_EQ(card.activeProfile, "a2dp-sink");
    const std::vector<CardProfile> expected = {{"a2dp-sink", "High Fidelity Playback (A2DP Sink)"}, {"off", ""}};
    EXPECT_EQ(card.profiles, expected);

    pa_card_info bare{};
    bare.index = 3;
    // A record with no name, profiles or active profile still converts, keeping its index and
    // leaving the other fields empty.
    CardInfo empty = CardInfoFromRecord(bare);
    EXPECT_EQ(empty.index, 3u);
    EXPECT_EQ(empty.name, "");
    EXPECT_EQ(empty.activeProfile, "");
    EXPECT_TRUE(empty.profiles.empty());

    // A default CardInfo starts with the invalid index, which is why an unfilled record never
    // matches a sink by index.
    EXPECT_EQ(CardInfo{}.index, InvalidPulseIndex);
}

TEST(SinkRecord, BuiltFromServerRecord)
{
    std::unique_ptr<pa_proplist, decltype(&pa_proplist_free)> properties(pa_proplist_new(), &pa_proplist_free);
    // device.name is read from the record's property list into deviceName.
    pa_proplist_sets(properties.get(), "device.name", "bluez_card.AA_BB_CC_DD_EE_FF");
    pa_sink_port_info port{};
    port.name = "headset-output";
    port.type = 3;

    pa_sink_info record{};
    record.index = 4;
    record.card = 12;
    record.name = "bluez_output.AA_BB_CC_DD_EE_FF.1";
    record.proplist = properties.get();
    record.active_port = &port;
    // The volume is copied whole, channel count included.
    pa_cvolume_set(&record.volume, 2, 0x8000);

    SinkInfo sink = SinkInfoFromRecord(record);
    EXPECT_EQ(sink.index, 4u);
    EXPECT_EQ(sink.card, 12u);
    EXPECT_EQ(sink.name, "bluez_output.AA_BB_CC_DD_EE_FF.1");
    EXPECT_EQ(sink.deviceName, "bluez_card.AA_BB_CC_DD_EE_FF");
    EXPECT_EQ(sink.activePort, "headset-output");
    EXPECT_EQ(sink.activePortType, 3u);
    EXPECT_EQ(sink.volume.channels, 2);
    EXPECT_EQ(sink.volume.values[1], 0x8000u);

    pa_sink_port_info unnamedPort{};
    unnamedPort.type = PortTypeSpeaker;
    pa_sink_info bare{};
    bare.index = 1;
    bare.card = InvalidPulseIndex;
    bare.active_port = &unnamedPort;
    // A null name, a missing property list and an unnamed port give empty strings, while the
    // port's type is still taken.
    SinkInfo plain = SinkInfoFromRecord(bare);
    EXPECT_EQ(plain.name, "");
    EXPECT_EQ(plain.deviceName, "");
    EXPECT_EQ(plain.activePort, "");
    EXPECT_EQ(plain.activePortType, PortTypeSpeaker);
    // Without an active port, the type falls back to PortTypeUnknown.
    bare.active_port = nullptr;
    EXPECT_EQ(SinkInfoFromRecord(bare).activePortType, PortTypeUnknown);
}
