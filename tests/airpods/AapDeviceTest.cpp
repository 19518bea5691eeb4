// AapDevice below the API: the capabilities and start packets it is built
// with, and the headphones' volume lowered and restored against a real
// PulseAudio daemon whose sinks stand for the headset and the speakers.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "airpods/AapDevice.h"
#include "airpods/AapDeviceRig.h"
#include "airpods/AapRequest.h"
#include "audio/PulseAudioClient.h"
#include "bluetooth/BleAdvertisingService.h"
#include "bluetooth/DBusBasedBleAdvertisingService.h"
#include "bluetooth/DBusDeviceInfo.h"
#include "bluetooth/DBusService.h"
#include "core/JsonText.h"
#include "core/JsonWriter.h"
#include "core/SettingsService.h"
#include "core/StopDuties.h"
#include "rigs/BluezMock.h"
#include "rigs/DBusDaemon.h"
#include "rigs/DeviceJson.h"
#include "rigs/EventRecorder.h"
#include "rigs/FakeCards.h"
#include "rigs/OutputCapture.h"
#include "rigs/Process.h"
#include "rigs/PulseAudioDaemon.h"
#include "rigs/SimulatedAirPods.h"

using namespace HushwaverCore;
using namespace HushwaverRigs;
using HushwaverTests::DeviceJson;

// Only the kind's Create makes a device: the constructor is out of reach.
static_assert(!std::is_constructible_v<AapDevice, const std::shared_ptr<DBusDeviceInfo>&, const DeviceServices&>);

namespace
{
using HushwaverTests::MakeAirPods;
using HushwaverTests::MakeSettings;
using HushwaverTests::NoSinkCarriesIt;
constexpr const char* Address = HushwaverTests::AirPodsAddress;

// Fixture members are built in declaration order, so desktop's daemon, private buses and sinks
// exist before configDir, and the pulseDaemon reference binds to a member that is already
// constructed; moving it above desktop would bind it to one that is not.
class AapDeviceFixture : public ::testing::Test
{
protected:
    // Builds one device on a fresh settings store. Without a pulse client it gets an empty
    // FakeCards, so no headset card is seen. The media slot stays null, unlike
    // DesktopAudioRig::Services. With connected false, the client stays stopped.
    std::shared_ptr<AapDevice> MakeDevice(uint16_t productId, const std::string& settingsToml = "",
                                          std::shared_ptr<PulseAudioClient> pulse = nullptr, bool connected = false,
                                          std::shared_ptr<DBusBasedBleAdvertisingService> advertisements = nullptr)
    {
        // Every call rewrites the same config.toml, so in a loop of cases each case's text
        // replaces the last, and the settings member then refers to the newest device's store.
        settings = MakeSettings(configDir, settingsToml);
        if (!pulse)
            pulse = std::make_shared<FakeCards>();
        return MakeAirPods({pulse, settings, nullptr, advertisements}, productId, connected);
    }

    // Keeps the device's own order, so comparing with a vector checks the creation order as well
    // as which rows exist.
    static std::vector<std::string> Names(const AapDevice& device)
    {
        std::vector<std::string> names;
        for (const auto& capability : device.capabilities)
            names.push_back(capability->name);
        return names;
    }

    HushwaverTests::DesktopAudioRig desktop;
    // A reference into desktop, so its setup (headset the default sink) is already done when a
    // test body runs.
    PulseAudioDaemon& pulseDaemon = desktop.pulseDaemon;
    TempDir configDir;
    std::shared_ptr<SettingsService> settings;
};

// The rows that exist today, in their fixed places of the creation order:
// those every product has, then those of the products that have them. The
// rows of the other places come with their own capabilities.
TEST_F(AapDeviceFixture, CapabilitiesAndStartPacketsPerProduct)
{
    // Expected in exactly this order for every product; each case appends its own rows after the
    // last one, "pressAndHoldAirPodMode".
    const std::vector<std::string> everyProduct = {
        "bluetoothCodec", "battery", "firmwareInfo", "anc", "conversationAwareness", "conversationAwarenessSpeaking",
        "ancOneAirPod", "pressAndHoldDuration", "pressSpeed", "volumeSwipe", "volumeSwipeLength",
        "personalizedVolume", "toneVolume", "endCall", "adaptiveAudioNoise", "animation", "earDetection",
        "earDetectionState", "customEq", "hearingProtection", "hearingProtectionStrength", "optimizedCharge",
        "sleepDetection", "pressAndHoldAirPodMode"};
    // stemAndOffMode and stem differ only by "ancOffMode". stemWithoutAnc also drops
    // "pressAndHoldAirPodModeAnc". crown has none of the stem rows.
    const std::vector<std::string> stemAndOffMode = {"stemControl", "stemControlState", "pressAndHoldAirPodModeAnc",
                                                     "highResolutionMicrophone", "ancOffMode"};
    const std::vector<std::string> stem = {"stemControl", "stemControlState", "pressAndHoldAirPodModeAnc",
                                           "highResolutionMicrophone"};
    const std::vector<std::string> stemWithoutAnc = {"stemControl", "stemControlState", "highResolutionMicrophone"};
    const std::vector<std::string> crown = {"pressAndHoldAirPodModeAnc", "digitalCrown"};
    // Across the cases, ext comes only with the products that offer 23 noise-control modes, and
    // keys is left out only when both keys count as stored.
    const Packet init = AapBytes::Init, ef = AapBytes::NotificationsEf, ff = AapBytes::NotificationsFf,
                 ext = AapBytes::InitExt, keys = AapBytes::PrivateKeys;
    struct Case
    {
        const char* name;
        uint16_t product;
        std::string settings;
        std::vector<Packet> startPackets;
        int ancOptions; // the noise-control modes the model offers
        std::vector<std::string> ownRows; // after those of every product
    };
    // Only irk is present, so the device still asks for keys, as the "one key is not enough" case
    // expects.
    const std::string irkOnly = "[AA_BB_CC_DD_EE_FF]\nirk = '00112233445566778899aabbccddeeff'\n";
    const std::string emptyKeys = "[AA_BB_CC_DD_EE_FF]\nirk = ''\nenc = ''\n";
    // Example: 0x2019 gets the stem rows without pressAndHoldAirPodModeAnc, only four start
    // packets and 19 modes. The last three cases change only the settings text, and with it
    // whether keys is sent.
    const std::vector<Case> cases = {
        {"AirPods Pro 2 (adaptive), no keys", 0x2014, "", {init, ef, ff, ext, keys}, 23, stemAndOffMode},
        {"AirPods 2, no keys", 0x200f, "", {init, ef, ff, keys}, 19, {}},
        {"AirPods Max, no keys", 0x200a, "", {init, ef, ff, keys}, 19, crown},
        {"adaptive 0x2024, no keys", 0x2024, "", {init, ef, ff, ext, keys}, 23, stemAndOffMode},
        {"adaptive 0x2036, no keys", 0x2036, "", {init, ef, ff, ext, keys}, 23, stem},
        {"0x2019: stem and microphone, not adaptive", 0x2019, "", {init, ef, ff, keys}, 19, stemWithoutAnc},
        {"0x2025: none of the model rows", 0x2025, "", {init, ef, ff, keys}, 19, {}},
        {"empty keys count as stored", 0x2014, emptyKeys, {init, ef, ff, ext}, 23, stemAndOffMode},
        {"one key is not enough", 0x200f, irkOnly, {init, ef, ff, keys}, 19, {}},
        {"a key that is not text is missing", 0x200f, "[AA_BB_CC_DD_EE_FF]\nirk = 5\nenc = ''\n",
         {init, ef, ff, keys}, 19, {}},
    };
    for (const auto& c : cases)
    {
        // All cases share one test body, so failures are labelled with the case name.
        SCOPED_TRACE(c.name);
        auto device = MakeDevice(c.product, c.settings);
        // Expected rows: everyProduct followed by the case's own rows.
        std::vector<std::string> rows = everyProduct;
        rows.insert(rows.end(), c.ownRows.begin(), c.ownRows.end());
        EXPECT_EQ(Names(*device), rows);
        EXPECT_EQ(device->startData, c.startPackets);
        EXPECT_EQ(device->GetProductId(), c.product);
        // 76 is 0x004C, the vendor that MakeAirPods writes into the modalias as "v004C".
        EXPECT_EQ(device->GetVendorId(), 76);
        // Not connected: the client does not start and nothing is available.
        EXPECT_EQ(device->GetClientState(), ClientState::Stopped);
        // Only available capabilities appear in the JSON, so a device that never connected shows
        // an empty object.
        EXPECT_EQ(DeviceJson(*device)["capabilities"], nlohmann::json::object());

        // Noise control shows the modes of the model once the earbuds report one.
        device->OnDataReceived({0x04, 0x00, 0x04, 0x00, 0x09, 0x00, 0x0d, 0x03, 0x00, 0x00});
        // The same report gives selected 2 on every product. Only options differs, 23 or 19, as
        // the case says.
        EXPECT_EQ(DeviceJson(*device)["capabilities"]["anc"],
                  (nlohmann::json{{"selected", 2}, {"options", c.ancOptions}, {"readonly", false}}));
    }
}

TEST_F(AapDeviceFixture, CommandsReachTheEarbudsAndTheirConfirmationsComeBack)
{
    TempDir emulation;
    // The variable and the simulated earbuds are set up before MakeDevice, because a device
    // created connected starts its client straight away.
    ScopedEnv emulationEnv("HUSHWAVER_BT_EMULATION_DIR", emulation.Path().c_str());
    SimulatedAirPods earbuds(emulation.Path(), Address);

    // Connected at creation: the client starts at once and sends the start packets.
    auto device = MakeDevice(0x2014, "", nullptr, true);
    // Five packets on channel 1 are the five start packets of 0x2014, at indices 0 to 4, so the
    // two commands sent next must land at 5 and 6.
    ASSERT_TRUE(earbuds.WaitForPacketCount(5, 1));
    EXPECT_EQ(device->GetClientState(), ClientState::Connected);

    // The subscriber runs when the device reports data, which need not be on the test's thread, so
    // reported is guarded by this mutex.
    std::mutex mutex;
    std::vector<Packet> reported;
    device->AapDataReceived.Subscribe([&](unsigned long, const std::vector<uint8_t>& packet) {
        std::lock_guard lock(mutex);
        if (packet.size() > 4 && packet[4] != 0x31) // the answer to the key request may still come
            reported.push_back(packet);
    });
    // Sent in this order, so the earbuds must receive anc before eq.
    device->SendRequest(AapSetAnc(AapAncMode::Transparency));
    device->SendRequest(AapSetCustomEq(AapCustomEq{2, 25, 50, 75}));

    const Packet anc = {0x04, 0x00, 0x04, 0x00, 0x09, 0x00, 0x0d, 0x03, 0x00, 0x00, 0x00};
    // AapCustomEq{2, 25, 50, 75} shows at the end of the packet as 0x02, 0x19, 0x32, 0x4b.
    const Packet eq = {0x04, 0x00, 0x04, 0x00, 0x63, 0x00, 0x05, 0x00, 0x01, 0x02, 0x19, 0x32, 0x4b};
    // Waits for the later packet. Once eq has arrived, anc is checked at the index before it.
    ASSERT_TRUE(earbuds.WaitForPacket(eq, 1));
    EXPECT_EQ(earbuds.ReceivedOn(1).at(5), anc);
    EXPECT_EQ(earbuds.ReceivedOn(1).at(6), eq);
    // The earbuds confirm both by reporting them back, and the device hands
    // the reports to its capabilities.
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard lock(mutex);
        return reported.size() >= 2;
    }));
    // The subscription is still live, so the comparison also holds the lock.
    std::lock_guard lock(mutex);
    EXPECT_EQ(reported, (std::vector<Packet>{anc, eq}));
}

// Written straight to text, each capability and the whole device are the
// library's text of their JSON values: members in name order, odd bytes
// escaped or replaced alike.
TEST_F(AapDeviceFixture, CapabilitiesAndDeviceAreWrittenAsTheTextOfTheirJson)
{
    // Not connected: the reports below are fired straight into AapDataReceived, with no client
    // involved.
    auto device = MakeDevice(0x2014);
    device->AapDataReceived.Fire(AapBytes::Battery);
    // The strings carry a quote, a backslash, a tab, a UTF-8 lead byte followed by a space, two
    // bytes that never occur in UTF-8, and an empty field, so every escaping and replacement path
    // is compared.
    device->AapDataReceived.Fire(
        AapBytes::FirmwarePacket({"Quote \" and \\", "A2084\t", "Appl\xc3 e", "\xff\xfe", "", "6F21"}));
    size_t written = 0;
    for (const auto& capability : device->capabilities)
    {
        // Unavailable capabilities are skipped; only those that got a report are written.
        if (!capability->available)
            continue;
        std::string text;
        JsonWriter writer(text);
        capability->WriteJson(writer);
        // The streamed text must equal the library's text of the value stored under the
        // capability's own name.
        EXPECT_EQ(text, ToJsonText(capability->GetAsJson()[capability->name])) << capability->name;
        ++written;
    }
    // Exactly two available proves that the two reports made only battery and firmwareInfo
    // available.
    EXPECT_EQ(written, 2u) << "battery and firmwareInfo";
    std::string text;
    JsonWriter writer(text);
    device->WriteJson(writer, true);
    // The whole device must match the same comparison, built from DeviceJson.
    EXPECT_EQ(text, ToJsonText(DeviceJson(*device))) << "as the JSON library writes it";
}

TEST_F(AapDeviceFixture, BatteryAndFirmwareFollowTheReportsAndAreForgottenWhenTheClientStops)
{
    auto device = MakeDevice(0x2014);
    // The names of the capabilities whose changes the device announced.
    EventRecorder<std::string> changes(device->CapabilityChanged, [](const Capability& c) { return c.name; });
    // Re-reads the JSON on each call, so every check sees the state at that moment.
    auto capabilities = [&] { return DeviceJson(*device)["capabilities"]; };

    device->AapDataReceived.Fire(AapBytes::Battery);
    EXPECT_EQ(changes.Count("battery"), 1u);
    EXPECT_EQ(capabilities()["battery"]["right"], (nlohmann::json{{"battery", 90}, {"charging", true}, {"status", 2}}));
    device->AapDataReceived.Fire(AapBytes::Battery); // unchanged: nothing
    EXPECT_EQ(changes.Count("battery"), 1u);

    const Packet firmware = AapBytes::FirmwarePacket({"Test AirPods", "A2084", "Apple Inc."});
    device->AapDataReceived.Fire(firmware);
    // The identical second report announces nothing; the count below stays 1.
    device->AapDataReceived.Fire(firmware);
    EXPECT_EQ(changes.Count("firmwareInfo"), 1u);
    EXPECT_EQ(capabilities()["firmwareInfo"]["manufacturer"], "Apple Inc.");
    // Only three strings were reported, so the missing fields read as empty text.
    EXPECT_EQ(capabilities()["firmwareInfo"]["ver3"], "");

    // The client stops: both become unavailable and say so.
    device->ClientStateChanged.Fire(ClientState::Stopped);
    // Stopping announces each capability that was available, once each.
    EXPECT_EQ(changes.Count("battery"), 2u);
    EXPECT_EQ(changes.Count("firmwareInfo"), 2u);
    EXPECT_EQ(capabilities(), nlohmann::json::object());
    // Other states change nothing.
    device->ClientStateChanged.Fire(ClientState::Restarting);
    device->ClientStateChanged.Fire(ClientState::Connected);
    EXPECT_EQ(changes.Count("battery"), 2u);

    // The same firmware report makes it available again.
    device->AapDataReceived.Fire(firmware);
    // After the stop the value was forgotten, so the same report counts as a change again and is
    // announced a third time.
    EXPECT_EQ(changes.Count("firmwareInfo"), 3u);
    EXPECT_EQ(capabilities()["firmwareInfo"]["name"], "Test AirPods");
}

TEST_F(AapDeviceFixture, LearnedKeysAreStoredAsLowerCaseHex)
{
    // Receiving the keys packet stores irk and enc in the device's settings as lower-case hex.
    auto device = MakeDevice(0x2014);
    device->AapDataReceived.Fire(AapBytes::KeysPacket());
    EXPECT_EQ(device->GetStringSetting("irk"), std::optional<std::string>(AapBytes::IrkHex));
    EXPECT_EQ(device->GetStringSetting("enc"), std::optional<std::string>(AapBytes::EncHex));
}

// Advertisements handed to the device as the advertisement service would.
TEST_F(AapDeviceFixture, OnlyOwnProximityPairingRecordsOfAnAnimationProductRaiseThePopup)
{
    // The keys are in the device's section without a colour, so a test can see the device store
    // the advertised colour.
    const std::string keys = std::string("[AA_BB_CC_DD_EE_FF]\nirk = '") + AapBytes::IrkHex + "'\nenc = '" +
                             AapBytes::EncHex + "'\n";
    // Show records; 4B:12:34:2F:91:AC resolves with the stored key.
    const Packet show200f = {0x07, 0x19, 0x01, 0x0f, 0x20, 0x55, 0xaa, 0xf7, 0x01, 0x00, 0x04, 0x74, 0xa7, 0x09,
                             0x31, 0xb2, 0x03, 0x72, 0x2f, 0xe2, 0xd4, 0x0d, 0xda, 0x81, 0xd0, 0xe6, 0x4c};
    const Packet show2025 = {0x07, 0x19, 0x01, 0x25, 0x20, 0x55, 0xaa, 0xf7, 0x01, 0x00, 0x04, 0x74, 0xa7, 0x09,
                             0x31, 0xb2, 0x03, 0x72, 0x2f, 0xe2, 0xd4, 0x0d, 0xda, 0x81, 0xd0, 0xe6, 0x4c};
    // Drops the last byte: 26 bytes instead of 27 must raise nothing.
    Packet shortRecord(show200f.begin(), show200f.end() - 1);
    Packet notProximity = show200f;
    // Only the first byte changes, so the message type alone decides this case.
    notProximity[0] = 0x10;
    struct Case
    {
        const char* name;
        uint16_t product;
        std::string settings;
        std::string address;
        // std::map iterates by key, so 0x0006 is always looked at before 0x004c, whatever order
        // the case lists them in.
        std::map<uint16_t, Packet> data;
        bool raised;
    };
    const std::vector<Case> cases = {
        {"own record", 0x200f, keys, "4B:12:34:2F:91:AC", {{0x004c, show200f}}, true},
        {"no keys stored", 0x200f, "", "4B:12:34:2F:91:AC", {{0x004c, show200f}}, false},
        {"address of another key", 0x200f, keys, "4B:12:34:2F:91:AD", {{0x004c, show200f}}, false},
        {"other company", 0x200f, keys, "4B:12:34:2F:91:AC", {{0x0006, show200f}}, false},
        {"other company first, own record after it", 0x200f, keys, "4B:12:34:2F:91:AC",
         {{0x0006, show200f}, {0x004c, show200f}}, true},
        {"26 bytes", 0x200f, keys, "4B:12:34:2F:91:AC", {{0x004c, shortRecord}}, false},
        {"not a proximity-pairing message", 0x200f, keys, "4B:12:34:2F:91:AC", {{0x004c, notProximity}}, false},
        {"product without the popup", 0x2025, keys, "4B:12:34:2F:91:AC", {{0x004c, show2025}}, false},
        {"record of another product", 0x2014, keys, "4B:12:34:2F:91:AC", {{0x004c, show200f}}, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new device per case, whose settings decide whether a key is stored at all.
        auto device = MakeDevice(c.product, c.settings);
        std::vector<nlohmann::json> raised;
        device->AnimationTriggered.Subscribe(
            [&](unsigned long, const nlohmann::json& animation) { raised.push_back(animation); });
        device->AdvertisingDataReceived.Fire(BleAdertisingData{c.address, -50, c.data});
        // Checked right after Fire with no waiting: at most one popup per record.
        ASSERT_EQ(raised.size(), c.raised ? 1u : 0u);
        if (c.raised)
        {
            EXPECT_EQ(raised[0]["animation"]["model"], c.product);
            EXPECT_EQ(raised[0]["animation"]["address"], Address);
            // No colour was stored, so raising the popup stores the advertised one, 0.
            EXPECT_EQ(device->GetIntSetting("color"), std::optional<int64_t>(0));
        }
        else
        {
            // No popup means no colour is stored either.
            EXPECT_FALSE(device->GetIntSetting("color").has_value());
        }
    }
}

TEST_F(AapDeviceFixture, AStoredColourIsNeverOverwritten)
{
    // Colour 7 is stored beforehand, beside both keys.
    auto device = MakeDevice(0x200f, std::string("[AA_BB_CC_DD_EE_FF]\ncolor = 7\nirk = '") + AapBytes::IrkHex +
                                         "'\nenc = '" + AapBytes::EncHex + "'\n");
    const Packet show = {0x07, 0x19, 0x01, 0x0f, 0x20, 0x55, 0xaa, 0xf7, 0x01, 0x00, 0x04, 0x74, 0xa7, 0x09,
                         0x31, 0xb2, 0x03, 0x72, 0x2f, 0xe2, 0xd4, 0x0d, 0xda, 0x81, 0xd0, 0xe6, 0x4c};
    int raised = 0;
    device->AnimationTriggered.Subscribe([&](unsigned long, const nlohmann::json& animation) {
        ++raised;
        EXPECT_EQ(animation["animation"]["color"], 0); // the advertised colour
    });
    device->AdvertisingDataReceived.Fire(BleAdertisingData{"4B:12:34:2F:91:AC", -50, {{0x004c, show}}});
    EXPECT_EQ(raised, 1);
    // The advertised colour 0 went into the popup, but the stored 7 stays, both in settings and in
    // the device's JSON.
    EXPECT_EQ(device->GetIntSetting("color"), std::optional<int64_t>(7));
    EXPECT_EQ(DeviceJson(*device)["color"], 7);
}

// Advertisements keep arriving on another thread while the device is
// removed: none may reach a capability that is gone (run under the sanitizers).
TEST_F(AapDeviceFixture, RemovingTheDeviceWhileAdvertisementsArriveIsSafe)
{
    // The advertisement service works over D-Bus against a mock BlueZ that has one adapter, hci0.
    BluezMock bluez;
    bluez.AddAdapter("hci0");
    DBusService bluezService;
    auto advertisements = std::make_shared<DBusBasedBleAdvertisingService>(bluezService);
    const Packet show = {0x07, 0x19, 0x01, 0x0f, 0x20, 0x55, 0xaa, 0xf7, 0x01, 0x00, 0x04, 0x74, 0xa7, 0x09,
                         0x31, 0xb2, 0x03, 0x72, 0x2f, 0xe2, 0xd4, 0x0d, 0xda, 0x81, 0xd0, 0xe6, 0x4c};
    // This record and show alternate in the thread below.
    const Packet hide = {0x07, 0x19, 0x01, 0x0f, 0x20, 0x53, 0xa9, 0x96, 0x02, 0x00, 0x05, 0x01, 0x85, 0xc6,
                         0x5a, 0x0a, 0xff, 0x90, 0x97, 0x82, 0x6b, 0xd7, 0xc5, 0x42, 0xe1, 0xcc, 0x55};
    const std::string keys = std::string("[AA_BB_CC_DD_EE_FF]\ncolor = 1\nirk = '") + AapBytes::IrkHex +
                             "'\nenc = '" + AapBytes::EncHex + "'\n";
    // Five rounds, each making and dropping a device while advertisements keep coming.
    for (int round = 0; round < 5; ++round)
    {
        // Handing in the advertisement service makes the device take its advertisements from that
        // service.
        auto device = MakeDevice(0x200f, keys, nullptr, false, advertisements);
        std::atomic<int> popups{0};
        device->AnimationTriggered.Subscribe([&](unsigned long, const nlohmann::json&) { ++popups; });
        std::atomic<bool> stop{false};
        std::thread dbusThread([&] {
            // Odd i sends show and even i sends hide, without pause, until stop is set.
            for (int i = 0; !stop; ++i)
                advertisements->AdvertisingDataReceived.Fire(
                    BleAdertisingData{"4B:12:34:2F:91:AC", -50, {{0x004c, i % 2 ? show : hide}}});
        });
        // At least three popups prove the advertisements reach the device before it is dropped.
        ASSERT_TRUE(WaitUntil([&] { return popups > 2; }));
        // The device is dropped while the thread is still firing; stop is set only afterwards, so
        // the removal happens in the middle of the stream.
        device.reset();
        stop = true;
        // The thread refers to this round's stop and popups, so it must end before they go out of
        // scope.
        dbusThread.join();
    }
}

// The headset's volume is set through pactl on the real daemon and read back through the device's
// own FakeCards client, which sees the same values, as the checks after each pactl call show.
class HeadphonesVolume : public AapDeviceFixture
{
protected:
    void SetUp() override
    {
        pulseDaemon.Pactl({"set-default-sink", "headset"});
        // 48000 instead of the rig's 65536, so 50 percent gives exactly 24000.
        pulseDaemon.Pactl({"set-sink-volume", "headset", "48000", "48000"});
        pulse = std::make_shared<FakeCards>();
        // The card index matches no sink, so the headset's sink can only be found by its
        // "device.name".
        pulse->SetCards({HeadsetCard(Address, "a2dp-sink", NoSinkCarriesIt)});
        device = MakeDevice(0x2014, "", pulse);
    }

    // Unlike DesktopAudioRig::Volume, this reads through the client. A missing sink fails the test
    // and returns an empty vector.
    std::vector<uint32_t> Volume(const std::string& sink = "headset")
    {
        auto info = pulse->GetSinkInfo(sink);
        EXPECT_TRUE(info.has_value());
        std::vector<uint32_t> values;
        if (info)
            for (int i = 0; i < info->volume.channels; ++i)
                values.push_back(info->volume.values[i]);
        return values;
    }

    using Volumes = std::vector<uint32_t>;
    std::shared_ptr<FakeCards> pulse;
    std::shared_ptr<AapDevice> device;
};

TEST_F(HeadphonesVolume, BothSourcesShareOneReductionRestoredByTheLast)
{
    HushwaverRigs::OutputCapture log{HushwaverCore::LogLevel::Trace};
    // 48000 lowered by 30 percent: 48000 × 0.7 = 33600 on both channels.
    device->ReduceHeadphonesVolume(0, 30);
    EXPECT_EQ(Volume(), (Volumes{33600, 33600}));
    EXPECT_NE(log.Out().find("Headphones volume reduced by 30 percent"), std::string::npos) << log.Out();

    device->ReduceHeadphonesVolume(1, 80); // no second reduction
    EXPECT_EQ(Volume(), (Volumes{33600, 33600}));
    device->RestoreHeadphonesVolume(0); // conversation awareness still holds it
    EXPECT_EQ(Volume(), (Volumes{33600, 33600}));
    device->RestoreHeadphonesVolume(1);
    // Restored only by the last source that still held the reduction.
    EXPECT_EQ(Volume(), (Volumes{48000, 48000}));
    EXPECT_NE(log.Out().find("Headphones volume restored"), std::string::npos) << log.Out();

    // A restore by a source that holds nothing does nothing.
    pulseDaemon.Pactl({"set-sink-volume", "headset", "30000", "30000"});
    // Source 1 already restored, so this restore leaves the user's 30000 alone.
    device->RestoreHeadphonesVolume(1);
    EXPECT_EQ(Volume(), (Volumes{30000, 30000}));
}

TEST_F(HeadphonesVolume, PercentIsLimitedAndNonPositivePercentSetsNothing)
{
    // Zero and negative percentages lower nothing and leave the source unmarked.
    device->ReduceHeadphonesVolume(0, 0);
    device->ReduceHeadphonesVolume(0, -5);
    EXPECT_EQ(Volume(), (Volumes{48000, 48000}));
    // No flag was set: the next reduction of the same source applies.
    device->ReduceHeadphonesVolume(0, 150);
    // 150 is limited to 100, so 48000 becomes 0.
    EXPECT_EQ(Volume(), (Volumes{0, 0}));
    device->RestoreHeadphonesVolume(0);
    EXPECT_EQ(Volume(), (Volumes{48000, 48000}));
}

TEST_F(HeadphonesVolume, NothingChangesOutsideTheHeadsetsHighQualityOutput)
{
    // Captured so that the end of the test can check that none of these paths logs a failure.
    HushwaverRigs::OutputCapture log{HushwaverCore::LogLevel::Trace};
    // Hands-free profile: nothing is reduced, but the source's flag is set...
    pulse->SetCards({HeadsetCard(Address, "headset-head-unit", NoSinkCarriesIt)});
    // Hands-free profile: the volume stays as it is, but source 0 now counts as holding a
    // reduction.
    device->ReduceHeadphonesVolume(0, 50);
    EXPECT_EQ(Volume(), (Volumes{48000, 48000}));
    pulse->SetCards({HeadsetCard(Address, "a2dp-sink", NoSinkCarriesIt)});
    // Back on a2dp-sink, yet source 0 still holds one, so nothing is lowered.
    device->ReduceHeadphonesVolume(0, 50);
    EXPECT_EQ(Volume(), (Volumes{48000, 48000}));
    // ...until that source restores.
    device->RestoreHeadphonesVolume(0);
    device->ReduceHeadphonesVolume(0, 50);
    // Once source 0 has restored, a new reduction applies: 48000 × 0.5 = 24000.
    EXPECT_EQ(Volume(), (Volumes{24000, 24000}));
    device->RestoreHeadphonesVolume(0);

    // The default output is not the headset's: nothing.
    pulseDaemon.Pactl({"set-default-sink", "speakers"});
    pulseDaemon.Pactl({"set-sink-volume", "speakers", "48000", "48000"});
    // The default sink is the speakers, not the headset, so neither sink is lowered.
    device->ReduceHeadphonesVolume(1, 50);
    EXPECT_EQ(Volume("speakers"), (Volumes{48000, 48000}));
    EXPECT_EQ(Volume(), (Volumes{48000, 48000}));
    device->RestoreHeadphonesVolume(1);

    // No card at all: nothing.
    pulseDaemon.Pactl({"set-default-sink", "headset"});
    // No headset card at all: the reduction finds nothing to lower.
    pulse->SetCards({});
    device->ReduceHeadphonesVolume(1, 50);
    EXPECT_EQ(Volume(), (Volumes{48000, 48000}));
    device->RestoreHeadphonesVolume(1);
    EXPECT_EQ(log.Out().find("Failed to"), std::string::npos) << log.Out();
}

TEST_F(HeadphonesVolume, AVolumeTheUserChangedIsLeftAlone)
{
    device->ReduceHeadphonesVolume(0, 50);
    EXPECT_EQ(Volume(), (Volumes{24000, 24000}));
    // The user changes the volume away from the reduced 24000 while the reduction is held.
    pulseDaemon.Pactl({"set-sink-volume", "headset", "40000", "40000"});
    device->RestoreHeadphonesVolume(0);
    // The volume is not the reduced one, so the restore leaves the user's 40000.
    EXPECT_EQ(Volume(), (Volumes{40000, 40000}));
    // The saved volume is forgotten: a new reduction starts from the user's.
    device->ReduceHeadphonesVolume(0, 50);
    // 40000 × 0.5 = 20000: the old saved 48000 is not used.
    EXPECT_EQ(Volume(), (Volumes{20000, 20000}));
    device->RestoreHeadphonesVolume(0);
    EXPECT_EQ(Volume(), (Volumes{40000, 40000}));
}

// The service is stopped while the volume is lowered: the stop restores it,
// unless the user changed it meanwhile. A volume restored already leaves
// nothing for a stop to do.
TEST_F(HeadphonesVolume, AStopRestoresALoweredVolumeTheUserLeftAlone)
{
    struct Case
    {
        const char* name;
        const char* userVolume; // set by the user after the reduction, if any
        Volumes afterStop;
    };
    // Each case runs with the same device and the same source 1.
    for (const Case& c : {Case{"left alone", nullptr, {48000, 48000}}, Case{"changed", "40000", {40000, 40000}}})
    {
        SCOPED_TRACE(c.name);
        // Every case starts from 48000, so both cases reduce to 24000.
        pulseDaemon.Pactl({"set-sink-volume", "headset", "48000", "48000"});
        device->ReduceHeadphonesVolume(1, 50);
        ASSERT_EQ(Volume(), (Volumes{24000, 24000}));
        if (c.userVolume != nullptr)
            pulseDaemon.Pactl({"set-sink-volume", "headset", c.userVolume, c.userVolume});
        // The reduction registered exactly one duty with the process-wide StopDuties.
        EXPECT_EQ(StopDuties::Process().Count(), 1u);
        // The deadline is one second ahead; true means every duty ran before it.
        EXPECT_TRUE(StopDuties::Process().RunAll(StopDuties::Clock::now() + std::chrono::seconds(1)));
        EXPECT_EQ(Volume(), c.afterStop);
        // The stop has already used up the reduction, so this restore changes nothing.
        device->RestoreHeadphonesVolume(1);
        EXPECT_EQ(Volume(), c.afterStop);
        // The duty is gone after running, so the next case starts with none.
        EXPECT_EQ(StopDuties::Process().Count(), 0u);
    }

    device->ReduceHeadphonesVolume(0, 50);
    device->RestoreHeadphonesVolume(0);
    // A restore removes the duty, so none is left for a stop.
    EXPECT_EQ(StopDuties::Process().Count(), 0u);
    pulseDaemon.Pactl({"set-sink-volume", "headset", "30000", "30000"});
    // With no duty, running them leaves the user's 30000 as it is.
    EXPECT_TRUE(StopDuties::Process().RunAll(StopDuties::Clock::now() + std::chrono::seconds(1)));
    EXPECT_EQ(Volume(), (Volumes{30000, 30000}));
}

TEST_F(HeadphonesVolume, ReductionsFromTwoThreadsEndRestored)
{
    // The reader thread (ear detection) and the event loop (conversation
    // awareness) reduce and restore at the same time.
    auto run = [&](int source) {
        // Each thread does three reduce-and-restore pairs on its own source.
        for (int i = 0; i < 3; ++i)
        {
            device->ReduceHeadphonesVolume(source, 50);
            device->RestoreHeadphonesVolume(source);
        }
    };
    std::thread earDetection(run, 0);
    std::thread conversationAwareness(run, 1);
    earDetection.join();
    conversationAwareness.join();
    // Whatever the interleaving, both sources have restored, so the volume ends at the 48000 from
    // SetUp.
    EXPECT_EQ(Volume(), (Volumes{48000, 48000}));
}
} // namespace
