// "bluetoothCodec" against cards a test fills in, and against a real
// PulseAudio daemon that has no card for the headset.

#include <gtest/gtest.h>

#include "DeviceRig.h"
#include "core/JsonText.h"
#include "handsfree/BhfDevice.h"
#include "rigs/DeviceJson.h"
#include "rigs/OutputCapture.h"
#include "rigs/PulseAudioDaemon.h"

using namespace HushwaverTests;
using HushwaverRigs::OutputCapture;
using HushwaverCore::BhfDevice;
using HushwaverCore::Capability;
using HushwaverCore::CmnBluetoothCodecCapability;
using nlohmann::json;

namespace
{
// Builds a BhfDevice for a test headset with FakeCards as its card source and counts
// CapabilityChanged events for "bluetoothCodec" only.
class CodecCapability : public testing::Test
{
protected:
    std::shared_ptr<BhfDevice> Make(bool connected)
    {
        // Set before Create, so the device starts in that connection state and decides from it
        // whether to look its card up.
        headset.connected = connected;
        auto device =
            BhfDevice::Create(rig.AddHeadset(headset), {cards, rig.settings, nullptr, nullptr});
        // This callback can run on the thread that fires a card event, which is why the counter is
        // atomic.
        device->CapabilityChanged.Subscribe([this](unsigned long, const Capability& c) {
            if (c.name == "bluetoothCodec")
                ++changes;
        });
        return device;
    }

    static CmnBluetoothCodecCapability& Codec(BhfDevice& device)
    {
        // The codec is taken to sit at index 1; at() throws if there are fewer than two
        // capabilities, and the reference dynamic_cast throws std::bad_cast if the entry has
        // another type.
        return dynamic_cast<CmnBluetoothCodecCapability&>(*device.capabilities.at(1));
    }

    OutputCapture log;
    DeviceRig rig;
    std::shared_ptr<FakeCards> cards = std::make_shared<FakeCards>();
    TestHeadset headset;
    std::atomic<int> changes{0};
};
} // namespace

TEST_F(CodecCapability, AConnectedHeadsetShowsItsCardAtOnce)
{
    // The card is registered before the device exists, so a connected device finds it during
    // creation.
    cards->SetCards({HeadsetCard(headset.address, "a2dp-sink")});
    auto device = Make(true);
    // nlohmann::json keeps object keys sorted, so the text is fixed as options, readonly,
    // selected.
    EXPECT_EQ(HushwaverCore::ToJsonText(DeviceJson(*device)["capabilities"]["bluetoothCodec"]),
              R"j({"options":[["a2dp-sink","High Fidelity Playback (A2DP Sink)"],)j"
              R"j(["headset-head-unit","Headset Head Unit (HSP/HFP)"],["off","Off"]],)j"
              R"j("readonly":false,"selected":"a2dp-sink"})j");
}

TEST_F(CodecCapability, CardEventsOfThisHeadsetAreStoredWhenTheyChangeSomething)
{
    auto device = Make(false);
    auto& codec = Codec(*device);
    EXPECT_FALSE(codec.available) << "a disconnected headset does not look its card up";

    // A card of a different address must neither make the capability available nor fire a change.
    cards->CardChanged.Fire(HeadsetCard("66:77:88:99:AA:BB", "a2dp-sink"));
    EXPECT_FALSE(codec.available) << "another headset's card";
    EXPECT_EQ(changes, 0);

    cards->CardChanged.Fire(HeadsetCard(headset.address, "a2dp-sink"));
    EXPECT_TRUE(codec.available);
    EXPECT_EQ(changes, 1);

    // The log length is recorded so that any growth after the repeated event would show up.
    const size_t linesBefore = log.Out().size();
    cards->CardChanged.Fire(HeadsetCard(headset.address, "a2dp-sink"));
    EXPECT_EQ(changes, 1) << "the same card again";
    EXPECT_EQ(log.Out().size(), linesBefore) << "and nothing logged";

    // Only the active profile changes, from PulseAudio's thread.
    std::thread([&] { cards->CardChanged.Fire(HeadsetCard(headset.address, "headset-head-unit")); }).join();
    // The thread is joined before checking, so the second change is complete when it is counted.
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(DeviceJson(*device)["capabilities"]["bluetoothCodec"]["selected"], "headset-head-unit");
    const std::string out = log.Out();
    EXPECT_NE(out.find("DBG bluez_card.00_11_22_33_44_55, (headset-head-unit)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("DBG     headset-head-unit: Headset Head Unit (HSP/HFP)\n"), std::string::npos) << out;

    // A disconnect forgets the card without announcing it.
    rig.SetConnected(headset.address, true);
    ASSERT_TRUE(WaitUntil([&] { return device->connected.load(); }));
    rig.SetConnected(headset.address, false);
    ASSERT_TRUE(WaitUntil([&] { return !codec.available; }));
    // Still 2: the disconnect makes the codec unavailable without firing CapabilityChanged.
    EXPECT_EQ(changes, 2);
    EXPECT_FALSE(DeviceJson(*device)["capabilities"].contains("bluetoothCodec"));
}

TEST_F(CodecCapability, SelectionsSwitchOnlyToAProfileTheCardHas)
{
    cards->SetCards({HeadsetCard(headset.address, "a2dp-sink")});
    auto device = Make(true);
    const std::string noValue =
        "ERR Error: CmnBluetoothCodecCapability::SetFromJson got no value or value is not an string";
    struct Case
    {
        const char* label;
        json request;
        std::string logLine; // "" for none
        bool switches;
    };
    // Only requests naming a profile the card offers reach FakeCards as a profile request;
    // malformed ones log the "no value" error, and unknown profiles log the option.
    const Case cases[] = {
        {"no member", {{"anc", {{"selected", 2}}}}, "", false},
        {"not an object", json::array({1}), "", false},
        {"selected is a number", {{"bluetoothCodec", {{"selected", 3}}}}, noValue, false},
        {"member is a string", {{"bluetoothCodec", "a2dp-sink"}}, noValue, false},
        {"member is empty", {{"bluetoothCodec", json::object()}}, noValue, false},
        {"unknown profile", {{"bluetoothCodec", {{"selected", "lc3"}}}},
         "ERR Error: CmnBluetoothCodecCapability::SetFromJson got unexpected option: lc3", false},
        {"offered profile", {{"bluetoothCodec", {{"selected", "headset-head-unit"}}}},
         "DBG CmnBluetoothCodecCapability::SetFromJson set option to headset-head-unit", true},
        {"the active profile", {{"bluetoothCodec", {{"selected", "a2dp-sink"}}}},
         "DBG CmnBluetoothCodecCapability::SetFromJson set option to a2dp-sink", true},
    };
    for (const auto& c : cases)
    {
        // Request count and log length are taken per case, so each case checks only its own output
        // and requests.
        const size_t requests = cards->ProfileRequests().size();
        const size_t before = log.Out().size();
        device->SetCapabilities(c.request);
        const std::string out = log.Out().substr(before);
        if (c.logLine.empty())
            EXPECT_EQ(out.find("CmnBluetoothCodecCapability"), std::string::npos) << c.label << ": " << out;
        else
            EXPECT_NE(out.find(c.logLine + "\n"), std::string::npos) << c.label << ": " << out;
        // ASSERT stops the loop here, so back() below is read only when exactly one new request
        // was made.
        ASSERT_EQ(cards->ProfileRequests().size(), requests + (c.switches ? 1 : 0)) << c.label;
        if (c.switches)
        {
            EXPECT_EQ(cards->ProfileRequests().back(),
                      std::make_pair(std::string("bluez_card.00_11_22_33_44_55"),
                                     c.request["bluetoothCodec"]["selected"].get<std::string>()))
                << c.label;
        }
    }
    // No card event is fired in this test, so "selected" stays at the card's active profile after
    // both switches.
    EXPECT_EQ(DeviceJson(*device)["capabilities"]["bluetoothCodec"]["selected"], "a2dp-sink")
        << "the card event, not the request, changes the value";
    EXPECT_EQ(changes, 0);
}

TEST_F(CodecCapability, WithARealSoundServerThatHasNoCardNothingBlocksOrBreaks)
{
    // A real daemon with only a null sink, so none of its cards belongs to the headset.
    HushwaverRigs::PulseAudioDaemon daemon({"module-null-sink sink_name=speakers"});
    auto pulse = std::make_shared<HushwaverCore::PulseAudioClient>();
    ASSERT_TRUE(pulse->Connected());

    headset.connected = true;
    auto device =
        BhfDevice::Create(rig.AddHeadset(headset), {pulse, rig.settings, nullptr, nullptr});
    // Connected, but with no matching card the capability stays unavailable and is left out of the
    // JSON.
    EXPECT_FALSE(DeviceJson(*device)["capabilities"].contains("bluetoothCodec"));

    device->SetCapabilities({{"bluetoothCodec", {{"selected", "a2dp-sink"}}}});
    // Without a card, no profile is known, so even "a2dp-sink" is rejected as an unexpected
    // option.
    EXPECT_NE(log.Out().find("Error: CmnBluetoothCodecCapability::SetFromJson got unexpected option: a2dp-sink"),
              std::string::npos);

    // Card events of the server's own cards (none belong to the headset) change nothing.
    daemon.LoadModule("module-null-sink", "sink_name=second");
    EXPECT_FALSE(DeviceJson(*device)["capabilities"].contains("bluetoothCodec"));
    // The device ends here, while the daemon and the client are still alive.
    device.reset();
}
