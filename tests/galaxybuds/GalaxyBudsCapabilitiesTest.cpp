// The battery and noise-control capabilities of a Galaxy Buds device: the
// messages reach them as the device hands them over, requests reach the
// simulated earbuds.

#include <optional>

#include "GalaxyBudsDeviceRig.h"
#include "galaxybuds/capabilities/GalaxyBudsAncCapability.h"
#include "rigs/DeviceJson.h"

using namespace HushwaverTests;
using HushwaverCore::GalaxyBudsAncCapability;
using HushwaverCore::GalaxyBudsResponseData;
using nlohmann::json;
using Bytes = std::vector<uint8_t>;

namespace
{
// This is also delivered below as the "off as well" report and as the source of the battery values
// for model 10.
const Bytes ExtendedStatusPayload = GalaxyBytes::ExtendedStatusBuds3ProPayload;

// Deliver fires ResponseDataReceived synchronously on the test thread and skips the link, so its
// effects can be checked right after the call without waiting.
class GalaxyBudsCapabilitiesTest : public GalaxyBudsDeviceTest
{
protected:
    // A message as the device hands it to its capabilities, on this thread.
    void Deliver(uint8_t id, const Bytes& payload) { device->ResponseDataReceived.Fire({id, 1, payload}); }
};
} // namespace

TEST_F(GalaxyBudsCapabilitiesTest, NoiseControlOptionsPerModel)
{
    // Indexed by model - 1. Models 1 to 3 have no noise control, and their JSON is null. Model 4
    // gives 19, 9 gives 17, and 10 gives 23.
    const std::vector<std::optional<int>> options = {std::nullopt, std::nullopt, std::nullopt, 19, 19, 19, 19,
                                                     19,           17,           23,           19, 23, 23};
    for (uint16_t model = 1; model <= 13; ++model)
    {
        Make(model);
        // The 0x00 report is shown as selected 1, which is AncToFlag(0) as checked in
        // ModeAndBitConversions.
        Deliver(0x77, {0x00});
        const json expected =
            options[model - 1] ? json{{"options", *options[model - 1]}, {"readonly", false}, {"selected", 1}} : json();
        EXPECT_EQ(CapabilityJson("anc"), expected) << "model " << model;
        // Each model gets a fresh device, so no report carries over between iterations.
        Destroy();
    }
}

TEST_F(GalaxyBudsCapabilitiesTest, NoiseControlReportsAreAnnouncedWhenTheyChange)
{
    Make(4);
    Deliver(0x77, {0x00});
    EXPECT_EQ(ChangedCount("anc"), 1u);
    EXPECT_EQ(log.Count("INF ANC updated: Off\n"), 1u);
    EXPECT_EQ(CapabilityJson("anc"), json::parse(R"({"options": 19, "readonly": false, "selected": 1})"));

    Deliver(0x77, {0x00});
    // Neither the repeated report nor the extended status changes the value, so neither is
    // announced.
    Deliver(0x61, ExtendedStatusPayload); // off as well
    EXPECT_EQ(ChangedCount("anc"), 1u);

    // 0x03 is logged as Adaptive and shown as flag 4, which is AncToFlag(3).
    Deliver(0x77, {0x03});
    EXPECT_EQ(ChangedCount("anc"), 2u);
    EXPECT_EQ(log.Count("INF ANC updated: Adaptive\n"), 1u);
    EXPECT_EQ(CapabilityJson("anc")["selected"], 4);

    Deliver(0x42, {0x78, 0x01}); // the acknowledgement of a request
    // The acknowledgement alone moves the shown value, to 16, which is AncToFlag(1).
    EXPECT_EQ(CapabilityJson("anc")["selected"], 16);
    Deliver(0x42, {0x77, 0x02});
    Deliver(0x60, {0x01, 0x64, 0x64, 0x01, 0x01, 0x11, 0x1e, 0x00});
    // The acknowledgement and the next two messages add only one announcement in total.
    EXPECT_EQ(ChangedCount("anc"), 3u);
}

TEST_F(GalaxyBudsCapabilitiesTest, ModeAndBitConversions)
{
    for (int value = 0; value < 256; ++value)
    {
        // AncToFlag maps 1 to 16, 2 to 2 and 3 to 4, and every other byte, 0 included, to 1.
        const uint8_t expected = value == 1 ? 16 : value == 2 ? 2 : value == 3 ? 4 : 1;
        EXPECT_EQ(GalaxyBudsAncCapability::AncToFlag(static_cast<uint8_t>(value)), expected) << value;
        // FlagToAnc maps 2 to 2 and 4 to 3, both 8 and 16 to 1, and every other byte to 0. So both
        // 8 and 16 send the same mode.
        const uint8_t sent = value == 2 ? 2 : value == 4 ? 3 : (value == 8 || value == 16) ? 1 : 0;
        EXPECT_EQ(GalaxyBudsAncCapability::FlagToAnc(static_cast<uint8_t>(value)), sent) << value;
    }
}

TEST_F(GalaxyBudsCapabilitiesTest, NoiseControlInputIsSentAsTheEarbudsMode)
{
    Make(4);
    buds->SetConfirmNoiseControl(false);
    Connect();
    ASSERT_TRUE(buds->WaitForConnectionCount(1));

    // The set-noise-control request for each mode, before anything was learned.
    const Frame off = Hex("00 04 00 78 00 f0 81 00");
    const Frame noiseReduction = Hex("00 04 00 78 01 d1 91 00");
    const Frame ambientSound = Hex("00 04 00 78 02 b2 a1 00");
    const Frame adaptive = Hex("00 04 00 78 03 93 b1 00");
    const std::string notAnInteger = "INF Error: GalaxyBudsAncCapability::SetFromJson got no value or value is not an integer\n";
    struct Case
    {
        const char* input;
        std::optional<Frame> sent;
        std::string logged; // the whole line, with its level
    };
    // Values out of byte range go by their low byte: 258 (256 + 2) sends the ambient frame and
    // -255 (-256 + 1) sends off. 3 and 0 are refused even though they are integers. Input that is
    // not an object, or has no "anc" key, sends nothing and logs nothing.
    const std::vector<Case> cases = {
        {R"({"anc": {"selected": 8}})", noiseReduction, "DBG GalaxyBudsAncCapability::SetFromJson set option to NoiseReduction\n"},
        {R"({"anc": {"selected": 16}})", noiseReduction, "DBG GalaxyBudsAncCapability::SetFromJson set option to NoiseReduction\n"},
        {R"({"anc": {"selected": 1}})", off, "DBG GalaxyBudsAncCapability::SetFromJson set option to Off\n"},
        {R"({"anc": {"selected": 2}})", ambientSound, "DBG GalaxyBudsAncCapability::SetFromJson set option to AmbientSound\n"},
        // Not among this model's options, and sent all the same.
        {R"({"anc": {"selected": 4}})", adaptive, "DBG GalaxyBudsAncCapability::SetFromJson set option to Adaptive\n"},
        {R"({"anc": {"selected": 258}, "battery": {"selected": 1}})", ambientSound, ""},
        {R"({"anc": {"selected": -255}})", off, ""},
        {R"({"anc": {"selected": 3}})", std::nullopt, "INF Error: GalaxyBudsAncCapability::SetFromJson got unexpected option: 3\n"},
        {R"({"anc": {"selected": 0}})", std::nullopt, "INF Error: GalaxyBudsAncCapability::SetFromJson got unexpected option: 0\n"},
        {R"({"anc": {"selected": 2.0}})", std::nullopt, notAnInteger},
        {R"({"anc": {"selected": "2"}})", std::nullopt, notAnInteger},
        {R"({"anc": {"selected": true}})", std::nullopt, notAnInteger},
        {R"({"anc": {"selected": null}})", std::nullopt, notAnInteger},
        {R"({"anc": 2})", std::nullopt, notAnInteger},
        {R"({"anc": {}})", std::nullopt, notAnInteger},
        {R"({"battery": {"selected": 1}})", std::nullopt, ""},
        {R"([{"anc": {"selected": 2}}])", std::nullopt, ""},
    };
    std::vector<Frame> expected;
    for (const auto& c : cases)
    {
        // Only the output added by this case is searched, so an earlier case's line cannot satisfy
        // a later one.
        const std::string before = log.Out();
        device->SetCapabilities(json::parse(c.input));
        const std::string added = log.Out().substr(before.size());
        if (!c.logged.empty())
        {
            EXPECT_NE(added.find(c.logged), std::string::npos) << c.input << "\n" << added;
        }
        if (!c.sent && c.logged.empty())
        {
            // A case that sends nothing and expects no line must not make the capability log
            // anything at all.
            EXPECT_EQ(added.find("GalaxyBudsAncCapability"), std::string::npos) << c.input << "\n" << added;
        }
        if (c.sent)
            expected.push_back(*c.sent);
    }
    // Every request reached the earbuds, in order, and nothing else did.
    ASSERT_TRUE(WaitUntil([&] { return buds->ReceivedFrames().size() >= expected.size(); }));
    EXPECT_EQ(buds->ReceivedFrames(), expected);
    // None of it changes what is shown: only reports do.
    EXPECT_EQ(CapabilityJson("anc"), json());
    EXPECT_EQ(ChangedCount("anc"), 0u);
}

TEST_F(GalaxyBudsCapabilitiesTest, BatteryReports)
{
    // Model 10 reports all of case, left, right and single, with status values alongside the
    // levels.
    Make(10);
    Deliver(0x61, ExtendedStatusPayload);
    EXPECT_EQ(ChangedCount("battery"), 1u);
    EXPECT_EQ(CapabilityJson("battery"), json::parse(R"({
        "case": {"battery": 0, "charging": false, "status": 1},
        "left": {"battery": 100, "charging": false, "status": 2},
        "readonly": true,
        "right": {"battery": 100, "charging": false, "status": 2},
        "single": {"battery": 0, "charging": false, "status": 0}})"));
    const std::string text = log.Out();
    const auto updated = text.find("INF Battery updated: ");
    const auto announced = text.find("DBG GalaxyBudsBatteryCapability::GetBatteryChangedEvent\n");
    ASSERT_NE(updated, std::string::npos) << text;
    // The change is logged before the announcement is built.
    EXPECT_GT(announced, updated) << text;

    // The same report changes nothing.
    Deliver(0x61, ExtendedStatusPayload);
    EXPECT_EQ(ChangedCount("battery"), 1u);
    EXPECT_EQ(log.Count("GalaxyBudsBatteryCapability::GetBatteryChangedEvent"), 1u);

    // A short status, the left earbud charging; a part that reports 0 keeps
    // what it had, charging state included.
    Deliver(0x60, Hex("01 63 00 01 00 11 21 14"));
    EXPECT_EQ(ChangedCount("battery"), 2u);
    EXPECT_EQ(CapabilityJson("battery")["left"], json::parse(R"({"battery": 99, "charging": true, "status": 2})"));
    EXPECT_EQ(CapabilityJson("battery")["right"], json::parse(R"({"battery": 100, "charging": false, "status": 3})"));
    EXPECT_EQ(CapabilityJson("battery")["case"], json::parse(R"({"battery": 33, "charging": false, "status": 2})"));
}

TEST_F(GalaxyBudsCapabilitiesTest, AStoppedClientResetsBothAlsoWhenNeverAvailable)
{
    // No report has arrived yet, so both capabilities are unavailable. Even so, the stop announces
    // each once and leaves the capabilities empty.
    Make(10);
    Connect();
    ASSERT_TRUE(buds->WaitForConnectionCount(1));
    Disconnect();
    ASSERT_TRUE(WaitUntil([&] { return ChangedCount("battery") == 1 && ChangedCount("anc") == 1; }));
    EXPECT_EQ(DeviceJson(*device)["capabilities"].size(), 0u) << DeviceJson(*device).dump();

    // After the next connect the simulated earbuds send the extended status first, so both
    // capabilities become available again.
    buds->SetGreeting({GalaxyBytes::ExtendedStatusBuds3Pro});
    Connect();
    ASSERT_TRUE(WaitUntil([&] { return ChangedCount("battery") == 2 && ChangedCount("anc") == 2; }));
    EXPECT_FALSE(CapabilityJson("battery").is_null());
    Disconnect();
    // Each connect and each disconnect adds exactly one announcement per capability.
    ASSERT_TRUE(WaitUntil([&] { return ChangedCount("battery") == 3 && ChangedCount("anc") == 3; }));
    EXPECT_TRUE(CapabilityJson("battery").is_null());
    EXPECT_TRUE(CapabilityJson("anc").is_null());

    // The batteries were forgotten: a part reported as not connected is not
    // taken from the cache. The noise control comes back as a first report.
    Deliver(0x60, Hex("01 00 63 01 00 11 21 00"));
    EXPECT_EQ(CapabilityJson("battery")["left"], json::parse(R"({"battery": 0, "charging": false, "status": 1})"));
    Deliver(0x77, {0x00});
    // The reset forgot the noise-control value, so Off counts as a change again and is logged a
    // second time.
    EXPECT_EQ(ChangedCount("anc"), 4u);
    EXPECT_EQ(log.Count("INF ANC updated: Off\n"), 2u);
}
