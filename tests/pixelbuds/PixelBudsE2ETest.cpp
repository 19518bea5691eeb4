// A pair of Pixel Buds end to end: BlueZ (dbusmock) reports them with Google's
// vendor id, a Pixel Buds product and the Pixel Buds service; the service
// reaches the simulated earbuds through the Bluetooth stand-in, finds their
// Maestro channel, and a user interface on the WebSocket sees and changes
// what they report.

#include <gtest/gtest.h>

#include "rigs/HeadsetWorld.h"
#include "rigs/SimulatedPixelBuds.h"

using namespace HushwaverRigs;
using namespace HushwaverRigs::PixelBytes;
using nlohmann::json;

namespace
{
constexpr const char* Address = "AA:BB:CC:DD:EE:02";

// The battery of PixelBytes::BatteryFull as the device JSON shows it.
const json ExpectedBattery = json::parse(R"({
    "case": {"battery": 42, "charging": false, "status": 2},
    "left": {"battery": 95, "charging": true, "status": 2},
    "readonly": true,
    "right": {"battery": 80, "charging": false, "status": 2},
    "single": {"battery": 0, "charging": false, "status": 0}})");

bool HasBoth(const json& message)
{
    return HasCapability(message, "battery") && HasCapability(message, "anc");
}

class PixelBudsE2E : public ::testing::Test
{
protected:
    PixelBudsE2E()
    {
        buds.AnswerProbesOn(23);
        buds.SetAncMode(2); // noise cancellation
        buds.SetWrites(SimulatedPixelBuds::Writes::Joined);
    }

    HeadsetWorld<SimulatedPixelBuds> world{ServiceSandbox::PixelBuds(Address, "Test Pixel Buds", false),
                                           "[hushwaver]\nlogLevel = 10\n"};
    SimulatedPixelBuds& buds = world.peer;
    ServiceProcess* service = world.service;
    WebSocketClient* client = world.client.get();
};

TEST_F(PixelBudsE2E, BatteryAndNoiseControlReachTheUserInterfaceAndAChangeReachesTheEarbuds)
{
    world.SetConnected(true);
    ASSERT_TRUE(buds.WaitForConnectionCount(1)) << service->Output();
    auto changed = WaitForJson(*client, HasBoth);
    ASSERT_TRUE(changed.has_value()) << service->Output();
    EXPECT_EQ((*changed)["info"]["address"], Address);
    EXPECT_EQ((*changed)["info"]["capabilities"]["battery"], ExpectedBattery) << changed->dump();
    EXPECT_EQ((*changed)["info"]["capabilities"]["anc"], json::parse(R"({"options": 23, "readonly": false, "selected": 16})"));
    EXPECT_TRUE(service->WaitForOutput("Test Pixel Buds: maestro channel resolved: 23"));

    json active = world.ActiveDevice();
    EXPECT_EQ(active["info"]["model"], 0x3005);
    EXPECT_EQ(active["info"]["vendor"], 224);
    EXPECT_EQ(active["info"]["capabilities"]["battery"], ExpectedBattery) << active.dump();
    EXPECT_EQ(active["info"]["capabilities"]["anc"]["selected"], 16);

    // The three first requests carried call ids 1 to 3: the change is the fourth.
    ASSERT_TRUE(buds.WaitForRpcs(3, 0, 1));
    ASSERT_TRUE(client->SendText(
        json({{"method", "SetCapabilities"},
              {"arguments", {{"address", Address}, {"capabilities", {{"anc", {{"selected", 2}}}}}}}})
            .dump()));
    ASSERT_TRUE(buds.WaitForRpcs(1, WriteSetting));
    EXPECT_EQ(buds.ReceivedRpcs(WriteSetting).at(0), (Rpc{RequestType, 23, Maestro, WriteSetting, AncPayload(3), 0, 4}));
    // The earbuds take transparency and report it back.
    auto switched = WaitForJson(*client, [](const json& m) {
        return HasCapability(m, "anc") && m["info"]["capabilities"]["anc"]["selected"] == 2;
    });
    ASSERT_TRUE(switched.has_value());
}

TEST_F(PixelBudsE2E, ALinkDroppedByTheEarbudsIsFoundAgain)
{
    world.SetConnected(true);
    ASSERT_TRUE(WaitForJson(*client, HasBoth)) << service->Output();

    // Frames split across writes this time.
    buds.SetWrites(SimulatedPixelBuds::Writes::Split);
    buds.SetBattery(BatteryNoCase);
    buds.DropLink();
    ASSERT_TRUE(buds.WaitForConnectionCount(2, 8000ms)) << service->Output();
    EXPECT_TRUE(service->WaitForOutput("client connection lost while still reported as connected"));
    ASSERT_TRUE(buds.WaitForRpcs(1, ReadSetting, 2, 8000ms)) << service->Output();
    EXPECT_EQ(buds.ReceivedRpcs(BatteryState, 2).at(0).callId, 1u);

    // The case went out of reach while the earbuds were away: cached.
    auto battery = WaitForJson(*client, [](const json& m) {
        return HasCapability(m, "battery") && m["info"]["capabilities"]["battery"]["right"]["battery"] == 35;
    });
    ASSERT_TRUE(battery.has_value()) << service->Output();
    EXPECT_EQ((*battery)["info"]["capabilities"]["battery"]["case"]["status"], 3);

    ASSERT_TRUE(buds.StreamAnc(1));
    ASSERT_TRUE(WaitForJson(*client, [](const json& m) {
        return HasCapability(m, "anc") && m["info"]["capabilities"]["anc"]["selected"] == 1;
    }));
    json active = world.ActiveDevice();
    EXPECT_TRUE(active["info"]["connected"].get<bool>());
}
} // namespace
