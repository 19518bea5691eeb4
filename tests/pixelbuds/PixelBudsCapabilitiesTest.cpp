// The Pixel Buds battery and noise control against simulated earbuds: values
// per product, the two conversion tables, what a "capabilities" object sends,
// the log lines of bad input, requests while no channel is known, and the
// reset when the client stops.

#include <optional>

#include "PixelBudsDeviceRig.h"
#include "pixelbuds/capabilities/PixelBudsAncCapability.h"
#include "rigs/DeviceJson.h"

using namespace HushwaverTests;
using namespace PixelBytes;
using HushwaverCore::PixelBudsAncCapability;
using nlohmann::json;

namespace
{
class PixelBudsCapabilitiesTest : public PixelBudsDeviceTest
{
protected:
    // Connects and waits until the answers to the three first requests have
    // been announced (the JSON shows a value a moment before its announcement).
    void ConnectAndWaitForState(bool withAnc = true)
    {
        Connect();
        ASSERT_TRUE(WaitUntil([&] { return Sent(ReadSetting).size() == 1; }));
        ASSERT_TRUE(WaitUntil([&] { return ChangedCount("battery") == 1; }));
        if (withAnc)
        {
            ASSERT_TRUE(WaitUntil([&] { return ChangedCount("anc") == 1; }));
        }
    }

    // The noise-control writes the earbuds received so far.
    std::vector<Rpc> Writes() { return Sent(WriteSetting); }
};

TEST_F(PixelBudsCapabilitiesTest, ConversionTables)
{
    const std::vector<std::pair<int, int>> toFlag = {{0, 1}, {1, 1}, {2, 16}, {3, 2}, {4, 4}, {5, 1}, {255, 1}};
    for (auto [state, flag] : toFlag)
        EXPECT_EQ(PixelBudsAncCapability::AncStateToFlag(state), flag) << state;
    const std::vector<std::pair<int, int>> toState = {{0, 1},  {1, 1}, {2, 3},  {3, 1},  {4, 4},  {5, 1},
                                                      {8, 2},  {9, 1}, {15, 1}, {16, 2}, {17, 1}, {255, 1}};
    for (auto [flag, state] : toState)
        EXPECT_EQ(PixelBudsAncCapability::FlagToAncState(flag), state) << flag;
}

TEST_F(PixelBudsCapabilitiesTest, BatteryAndNoiseControlOfTheEarbuds)
{
    buds.AnswerProbesOn(18);
    buds.SetAncMode(4);
    Make(0x3005);
    ConnectAndWaitForState();

    EXPECT_EQ(CapabilityJson("battery"), json::parse(R"({
        "case": {"battery": 42, "charging": false, "status": 2},
        "left": {"battery": 95, "charging": true, "status": 2},
        "right": {"battery": 80, "charging": false, "status": 2},
        "single": {"battery": 0, "charging": false, "status": 0},
        "readonly": true})"));
    EXPECT_EQ(CapabilityJson("anc"), json::parse(R"({"options": 23, "readonly": false, "selected": 4})"));
    EXPECT_TRUE(log.Contains("INF ANC updated: Adaptive"));

    // The case goes out of reach: its last level stays, marked cached.
    const size_t batteryChanges = ChangedCount("battery");
    ASSERT_TRUE(buds.StreamBattery(BatteryNoCase));
    ASSERT_TRUE(WaitUntil([&] { return ChangedCount("battery") == batteryChanges + 1; }));
    const json battery = CapabilityJson("battery");
    EXPECT_EQ(battery["case"]["status"], 3);
    EXPECT_EQ(battery["case"]["battery"], 42);
    EXPECT_EQ(battery["left"], json::parse(R"({"battery": 100, "charging": false, "status": 2})"));
    EXPECT_EQ(battery["right"]["battery"], 35);
    EXPECT_EQ(ChangedCount("battery"), batteryChanges + 1);

    // The same report again changes nothing and fires nothing.
    ASSERT_TRUE(buds.StreamBattery(BatteryNoCase));
    ASSERT_TRUE(buds.StreamAnc(2));
    ASSERT_TRUE(WaitUntil([&] { return ChangedCount("anc") == 2; }));
    EXPECT_EQ(CapabilityJson("anc")["selected"], 16);
    EXPECT_EQ(ChangedCount("battery"), batteryChanges + 1);
    // Every announced change is logged after the holder's line, and only those.
    const std::string text = log.Out();
    EXPECT_EQ(log.Count("DBG PixelBudsBatteryCapability::GetBatteryChangedEvent\n"), batteryChanges + 1);
    EXPECT_LT(text.find("INF Battery updated: "), text.find("DBG PixelBudsBatteryCapability::GetBatteryChangedEvent\n"));
}

TEST_F(PixelBudsCapabilitiesTest, AReportedModeIsAnnouncedOnceUntilItChanges)
{
    buds.AnswerProbesOn(18);
    buds.SetAncMode(std::nullopt); // the earbuds report only what the test streams
    Make(0x3004);
    Connect();
    ASSERT_TRUE(WaitUntil([&] { return Sent(ReadSetting).size() == 1; }));

    ASSERT_TRUE(buds.StreamAnc(3));
    ASSERT_TRUE(WaitUntil([&] { return ChangedCount("anc") == 1; }));
    EXPECT_EQ(CapabilityJson("anc"), json::parse(R"({"options": 19, "readonly": false, "selected": 2})"));
    EXPECT_EQ(log.Count("INF ANC updated: Transparency"), 1u);

    // The same mode again, then a new one: only the new one is announced.
    ASSERT_TRUE(buds.StreamAnc(3));
    ASSERT_TRUE(buds.StreamAnc(1));
    ASSERT_TRUE(WaitUntil([&] { return ChangedCount("anc") == 2; }));
    EXPECT_EQ(CapabilityJson("anc")["selected"], 1);
    EXPECT_EQ(log.Count("INF ANC updated: Transparency"), 1u);
    EXPECT_EQ(log.Count("INF ANC updated: Off"), 1u);
}

TEST_F(PixelBudsCapabilitiesTest, OptionsPerProduct)
{
    buds.AnswerProbesOn(18);
    buds.SetAncMode(1);
    const std::vector<std::pair<uint16_t, int>> products = {{0x3004, 19}, {0x3005, 23}, {0x3006, 19}};
    for (auto [product, options] : products)
    {
        SCOPED_TRACE(product);
        // After the first product BlueZ still reports the earbuds connected:
        // the device connects inside Make, before anything is recorded.
        Make(product);
        Connect();
        ASSERT_TRUE(WaitUntil([&] { return CapabilityJson("anc").is_object(); }));
        EXPECT_EQ(CapabilityJson("anc"), json({{"options", options}, {"readonly", false}, {"selected", 1}}));
        Destroy();
    }
}

TEST_F(PixelBudsCapabilitiesTest, WithoutNoiseControlThereIsNoAnc)
{
    buds.AnswerProbesOn(18);
    buds.SetAncMode(3);
    Make(0x3003);
    ConnectAndWaitForState(false);
    // The earbuds answered the setting requests; the product has no noise control.
    ASSERT_TRUE(WaitForFired([](const PwRpcPacket& p) { return p.methodId == ReadSetting; }));
    EXPECT_FALSE(DeviceJson(*device)["capabilities"].contains("anc")) << DeviceJson(*device).dump();
    EXPECT_EQ(ChangedCount("anc"), 0u);
}

TEST_F(PixelBudsCapabilitiesTest, WhatARequestSends)
{
    buds.AnswerProbesOn(18);
    buds.SetAncMode(std::nullopt); // no echo: the shown value must not follow a request
    Make(0x3004);
    Connect();
    ASSERT_TRUE(WaitUntil([&] { return Sent(ReadSetting).size() == 1; }));

    struct Row
    {
        const char* name;
        const char* capabilities;
        std::optional<uint8_t> sent; // the mode the earbuds receive, none: nothing
        const char* line;            // the line logged
    };
    const std::vector<Row> rows = {
        {"transparency", R"({"anc": {"selected": 2}})", 3,
         "DBG PixelBudsAncCapability::SetFromJson set option to Aware"},
        {"wind cancellation", R"({"anc": {"selected": 8}})", 2,
         "DBG PixelBudsAncCapability::SetFromJson set option to Active"},
        {"noise cancellation", R"({"anc": {"selected": 16}})", 2,
         "DBG PixelBudsAncCapability::SetFromJson set option to Active"},
        {"off", R"({"anc": {"selected": 1}})", 1, "DBG PixelBudsAncCapability::SetFromJson set option to Off"},
        {"adaptive, not among the options", R"({"anc": {"selected": 4}, "battery": {"selected": 1}})", 4,
         "DBG PixelBudsAncCapability::SetFromJson set option to Adaptive"},
        {"low 8 bits of 260", R"({"anc": {"selected": 260}})", 4,
         "DBG PixelBudsAncCapability::SetFromJson set option to Adaptive"},
        {"low 8 bits of -255", R"({"anc": {"selected": -255}})", 1,
         "DBG PixelBudsAncCapability::SetFromJson set option to Off"},
        {"not an option", R"({"anc": {"selected": 5}})", std::nullopt,
         "INF Error: PixelBudsAncCapability::SetFromJson got unexpected option: 5"},
        {"zero", R"({"anc": {"selected": 0}})", std::nullopt,
         "INF Error: PixelBudsAncCapability::SetFromJson got unexpected option: 0"},
        {"boolean", R"({"anc": {"selected": true}})", std::nullopt,
         "INF Error: PixelBudsAncCapability::SetFromJson got no value or value is not an integer"},
        {"floating point", R"({"anc": {"selected": 4.0}})", std::nullopt,
         "INF Error: PixelBudsAncCapability::SetFromJson got no value or value is not an integer"},
        {"text", R"({"anc": {"selected": "2"}})", std::nullopt,
         "INF Error: PixelBudsAncCapability::SetFromJson got no value or value is not an integer"},
        {"array", R"({"anc": []})", std::nullopt,
         "INF Error: PixelBudsAncCapability::SetFromJson got no value or value is not an integer"},
        {"no selected", R"({"anc": {"value": 2}})", std::nullopt,
         "INF Error: PixelBudsAncCapability::SetFromJson got no value or value is not an integer"},
        {"another capability", R"({"battery": {"selected": 2}})", std::nullopt, nullptr},
        {"not an object", R"([{"anc": {"selected": 2}}])", std::nullopt, nullptr},
    };
    uint32_t callId = 4;
    for (const auto& row : rows)
    {
        const size_t writesBefore = Writes().size();
        const std::string before = log.Out();
        device->SetCapabilities(json::parse(row.capabilities));
        if (row.sent)
        {
            ASSERT_TRUE(WaitUntil([&] { return Writes().size() == writesBefore + 1; })) << row.name;
            EXPECT_EQ(Writes().back(), (Rpc{RequestType, 18, Maestro, WriteSetting, AncPayload(*row.sent), 0, callId++}))
                << row.name;
        }
        const std::string added = log.Out().substr(before.size());
        if (row.line)
            EXPECT_NE(added.find(std::string(row.line) + "\n"), std::string::npos) << row.name << ":\n" << added;
        else
            EXPECT_EQ(added.find("PixelBudsAncCapability"), std::string::npos) << row.name << ":\n" << added;
    }
    // Nothing else went out, and the shown value waits for the earbuds.
    EXPECT_EQ(Writes().size(), 7u);
    EXPECT_FALSE(CapabilityJson("anc").is_object());
}

TEST_F(PixelBudsCapabilitiesTest, ARequestBeforeTheChannelIsKnownIsDropped)
{
    buds.AnswerProbesOn(std::nullopt);
    Make(0x3005);
    Connect();
    ASSERT_TRUE(buds.WaitForRpcs(3, GetSoftwareInfo));
    device->SetCapabilities(json::parse(R"({"anc": {"selected": 16}})"));
    EXPECT_TRUE(log.Contains("DBG PixelBudsAncCapability::SetFromJson set option to Active"));
    EXPECT_TRUE(log.Contains("DBG Test Pixel Buds: rpc is not sent, maestro channel is unknown"));

    // Once the channel is known, the first request still has call id 1: the dropped one used none.
    ASSERT_TRUE(buds.SendRaw(Answer(ResponseType, 18, GetSoftwareInfo, {})));
    ASSERT_TRUE(WaitUntil([&] { return Sent(ReadSetting).size() == 1; }));
    EXPECT_EQ(Sent(BatteryState).at(0).callId, 1u);
    EXPECT_TRUE(Writes().empty());
}

TEST_F(PixelBudsCapabilitiesTest, AStoppedClientResetsBothCapabilities)
{
    buds.AnswerProbesOn(18);
    buds.SetAncMode(2);
    Make(0x3005);
    ConnectAndWaitForState();
    const size_t battery = ChangedCount("battery");
    const size_t anc = ChangedCount("anc");

    rig.SetConnected(PixelBudsAddress, false);
    ASSERT_TRUE(WaitUntil([&] { return ChangedCount("battery") == battery + 1 && ChangedCount("anc") == anc + 1; }));
    EXPECT_FALSE(CapabilityJson("battery").is_object());
    EXPECT_FALSE(CapabilityJson("anc").is_object());
    EXPECT_TRUE(log.Contains("DBG Capability: battery was reset"));

    // Back again, the same reports count as first reports.
    const size_t updates = log.Count("INF ANC updated: NoiseCancellation");
    Connect();
    ASSERT_TRUE(WaitUntil([&] { return log.Count("INF ANC updated: NoiseCancellation") == updates + 1; }));
    ASSERT_TRUE(WaitUntil([&] { return CapabilityJson("battery").is_object(); }));
    EXPECT_EQ(CapabilityJson("battery")["case"]["status"], 2);
}

TEST_F(PixelBudsCapabilitiesTest, AStopResetsCapabilitiesThatNeverHadAValue)
{
    buds.AnswerProbesOn(std::nullopt);
    Make(0x3003);
    Connect();
    ASSERT_TRUE(buds.WaitForRpcs(3, GetSoftwareInfo));
    rig.SetConnected(PixelBudsAddress, false);
    ASSERT_TRUE(WaitUntil([&] { return ChangedCount("battery") == 1 && ChangedCount("anc") == 1; }));
}
} // namespace
