// The popup animation end to end: the service holds the earbuds' stored keys,
// scans for BLE advertisements, and BlueZ (dbusmock) creates device objects
// for the advertisers around it.

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "airpods/AirPodsE2ERig.h"
#include "rigs/Footprint.h"

using namespace HushwaverRigs;
using nlohmann::json;

namespace
{
// Proximity-pairing records of product 0x200f, colour 0x00.
// Show, swap bit set: left 100 charging, right 100 charging, case 70 not charging.
const Packet ShowCaseIdle = {0x07, 0x19, 0x01, 0x0f, 0x20, 0x75, 0xaa, 0xb7, 0x01, 0x00, 0x00, 0xfc, 0x5e, 0x18,
                             0x2d, 0x75, 0x02, 0xec, 0x13, 0x73, 0x32, 0x92, 0xd9, 0x33, 0x06, 0x1b, 0x3c};
// Show: left 100 charging, right 100 charging, case 70 charging.
const Packet ShowCaseCharging = {0x07, 0x19, 0x01, 0x0f, 0x20, 0x55, 0xaa, 0xf7, 0x01, 0x00, 0x04, 0x74, 0xa7, 0x09,
                                 0x31, 0xb2, 0x03, 0x72, 0x2f, 0xe2, 0xd4, 0x0d, 0xda, 0x81, 0xd0, 0xe6, 0x4c};
// Hide: left 100, right 90 charging, case 60.
const Packet Hide = {0x07, 0x19, 0x01, 0x0f, 0x20, 0x53, 0xa9, 0x96, 0x02, 0x00, 0x05, 0x01, 0x85, 0xc6,
                     0x5a, 0x0a, 0xff, 0x90, 0x97, 0x82, 0x6b, 0xd7, 0xc5, 0x42, 0xe1, 0xcc, 0x55};

// Resolvable private addresses of the stored identity key (AapBytes::IrkHex):
// prand 4b1234 and 5a6b7c, each followed by its hash under that key.
constexpr const char* OwnAdvertiser = "4B:12:34:2F:91:AC";
constexpr const char* OtherOwnAdvertiser = "5A:6B:7C:EA:74:03";
// One bit of the hash changed: not resolved by the key.
constexpr const char* StrangerAdvertiser = "4B:12:34:2F:91:AD";

json Part(int level, bool charging, int status = 2)
{
    return {{"battery", level}, {"charging", charging}, {"status", status}};
}

json Animation(bool show, bool connected, const json& left, const json& right, const json& kase)
{
    return {{"animation",
             {{"address", AirPodsAddress},
              {"name", "Test AirPods"},
              {"model", 0x200f},
              {"vendor", 76},
              {"connected", connected},
              {"color", 0},
              {"show", show},
              {"battery", {{"left", left}, {"right", right}, {"case", kase}, {"single", Part(0, false, 0)}}}}}};
}

const json ShownCaseIdle = Animation(true, false, Part(100, true), Part(100, true), Part(70, false));
const json ShownCaseCharging = Animation(true, false, Part(100, true), Part(100, true), Part(70, true));
const json Hidden = Animation(false, true, Part(100, false), Part(90, true), Part(60, false));

class AppAnimationE2E : public ::testing::Test
{
protected:
    // AirPods 2 with stored keys, unless the test says otherwise.
    void Start(AirPodsWorld::Options options = {.modalias = "bluetooth:v004Cp200Fd0A01",
                                                .configToml = std::string("[AA_BB_CC_DD_EE_FF]\nirk = '") +
                                                              AapBytes::IrkHex + "'\nenc = '" + AapBytes::EncHex +
                                                              "'\n"})
    {
        world = std::make_unique<AirPodsWorld>(options);
        ASSERT_TRUE(world->bluez.WaitForCall(BluezMock::AdapterPath("hci0"), "StartDiscovery"))
            << world->service->Output();
    }

    // A device object for an advertiser, created while the service scans. It
    // is reported paired (it becomes no device: it has no product id), so the
    // registry's log line tells when its first advertisement has been handled.
    std::string Advertise(const std::string& address, const Packet& record)
    {
        BluezDevice advertiser;
        advertiser.address = address;
        advertiser.paired = true;
        advertiser.rssi = -60;
        advertiser.manufacturerData = {{0x004c, record}};
        auto path = world->bluez.AddDevice("hci0", advertiser);
        EXPECT_TRUE(world->service->WaitForOutput("Device with address (add): " + address))
            << world->service->Output();
        return path;
    }

    void Readvertise(const std::string& path, const Packet& record)
    {
        std::map<uint16_t, sdbus::Variant> data{{0x004c, sdbus::Variant(record)}};
        // A report from BlueZ, as it sends one for every advertisement it sees.
        world->bluez.EmitPropertiesChanged(path, "org.bluez.Device1", {{"ManufacturerData", sdbus::Variant(data)}});
    }

    // The next popup event; every other message is skipped.
    json NextAnimation()
    {
        auto message = WaitForJson(*world->client, [](const json& m) { return m.contains("animation"); });
        EXPECT_TRUE(message.has_value()) << world->service->Output();
        return message.value_or(json());
    }

    std::unique_ptr<AirPodsWorld> world;
};

TEST_F(AppAnimationE2E, TheEarbudsOwnAdvertisementsShowUpdateAndHideThePopup)
{
    Start();
    // A resolvable address of another key is never looked at.
    Advertise(StrangerAdvertiser, ShowCaseCharging);

    // The first own advertisement with show set raises the popup and stores
    // the colour once.
    const std::string own = Advertise(OwnAdvertiser, ShowCaseIdle);
    EXPECT_EQ(NextAnimation(), ShownCaseIdle);
    EXPECT_TRUE(WaitUntil([&] { return world->Config().find("color = 0") != std::string::npos; }))
        << world->Config();
    EXPECT_TRUE(world->service->WaitForOutput(std::string(OwnAdvertiser) + "\nLeft: Connected: 100 *"))
        << world->service->Output();

    // The same record again changes nothing; a changed one from the same
    // address updates the popup.
    Readvertise(own, ShowCaseIdle);
    Readvertise(own, ShowCaseCharging);
    EXPECT_EQ(NextAnimation(), ShownCaseCharging);
    EXPECT_TRUE(world->service->WaitForOutput("Updating animation"));

    // Another own address is ignored while the popup is shown.
    Advertise(OtherOwnAdvertiser, ShowCaseIdle);

    // A connection change shows the cached popup again with the new state.
    world->SetConnected(true);
    json again = ShownCaseCharging;
    again["animation"]["connected"] = true;
    EXPECT_EQ(NextAnimation(), again);
    EXPECT_TRUE(world->service->WaitForOutput("Connection animation"));

    // Hiding returns to idle; a second hide does nothing, and the next show
    // is raised again.
    Readvertise(own, Hide);
    EXPECT_EQ(NextAnimation(), Hidden);
    EXPECT_TRUE(world->service->WaitForOutput("Waiting animation true"));
    Readvertise(own, Hide);
    Readvertise(own, ShowCaseIdle);
    json shownConnected = ShownCaseIdle;
    shownConnected["animation"]["connected"] = true;
    EXPECT_EQ(NextAnimation(), shownConnected);

    // The colour was written once only.
    EXPECT_EQ(world->Config().find("color = 0"), world->Config().rfind("color = 0"));
}

TEST_F(AppAnimationE2E, TurningTheAnimationSettingOffStopsTheAdvertisementService)
{
    Start();
    const std::string adapter = BluezMock::AdapterPath("hci0");
    world->bluez.ClearCalls(adapter);
    ASSERT_TRUE(world->client->SendText(
        json{{"method", "SetSetting"},
             {"arguments", {{"container", "hushwaver"}, {"setting", "animation"}, {"value", false}}}}
            .dump()));
    EXPECT_TRUE(world->bluez.WaitForCall(adapter, "StopDiscovery")) << world->service->Output();

    // No longer listening: a new advertiser raises nothing, and turning the
    // setting on again scans again.
    Advertise(OwnAdvertiser, ShowCaseIdle);
    ASSERT_TRUE(world->client->SendText(
        json{{"method", "SetSetting"},
             {"arguments", {{"container", "hushwaver"}, {"setting", "animation"}, {"value", true}}}}
            .dump()));
    EXPECT_TRUE(world->bluez.WaitForCall(adapter, "StartDiscovery")) << world->service->Output();
    std::vector<json> seen;
    WaitForJson(*world->client, [](const json& m) { return m.contains("settings") && m["settings"]["hushwaver"]["animation"] == true; }, 5000ms, &seen);
    for (const auto& m : seen)
        EXPECT_FALSE(m.contains("animation")) << m.dump();
}
TEST_F(AppAnimationE2E, KeysLearnedWhileTheSettingsCannotBeSavedStillWorkAndNeverEndTheService)
{
    Start({.modalias = "bluetooth:v004Cp2014d0A01"});
    // From now on every save fails: a directory stands where the file was.
    const std::string file = world->service->ConfigFile();
    ASSERT_EQ(RunCommand({"rm", "-f", file}), 0);
    ASSERT_EQ(RunCommand({"mkdir", "-p", file + "/blocked"}), 0);

    world->SetConnected(true);
    ASSERT_TRUE(world->peer.WaitForPacket(AapBytes::PrivateKeys, 1, 8000ms));
    ASSERT_TRUE(world->service->WaitForOutput("ERR Failed to save the device setting enc"))
        << world->service->Output();

    // The keys work from memory: an own advertisement of this product (the
    // show record above with product 0x2014 in bytes 3 and 4) raises the popup.
    Packet show = ShowCaseIdle;
    show[3] = 0x14;
    show[4] = 0x20;
    Advertise(OwnAdvertiser, show);
    json animation = NextAnimation();
    EXPECT_EQ(animation["animation"]["model"], 0x2014) << animation.dump();
    EXPECT_EQ(animation["animation"]["show"], true);
    EXPECT_TRUE(world->service->WaitForOutput("ERR Failed to save the device setting color"));

    // Still serving, and no key reached the log.
    json devices = Request(*world->client, {{"method", "GetDevices"}, {"arguments", json::object()}}, "headphones");
    EXPECT_EQ(devices["headphones"].size(), 1u) << devices.dump();
    EXPECT_TRUE(world->service->Running());
    EXPECT_TRUE(world->service->WaitForOutput(R"(INF Received: {"arguments":{},"method":"GetDevices"})"));
    const std::string output = world->service->Output();
    EXPECT_EQ(output.find(AapBytes::IrkHex), std::string::npos);
    EXPECT_EQ(output.find(AapBytes::EncHex), std::string::npos);
}
// A crowded room: hundreds of device objects nobody paired, a quarter of them
// advertising, around a service held to 1024 descriptors. What the service
// holds does not move; the popup, a new user interface, a saved setting and
// the earbuds work among them; and once they went, came back and went again,
// the service is where it was.
TEST_F(AppAnimationE2E, ACrowdOfStrangersCostsNothingAndChangesNothing)
{
    constexpr unsigned Crowd = 400;
    const std::string prefix = "F0:00:00:00";
    Start();
    const pid_t pid = world->service->GetProcess().Pid();
    rlimit limit{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit), 0);
    limit.rlim_cur = 1024;
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);
    const Footprint before = FootprintOf(pid);

    // Signals come in order: once a paired object added behind the crowd
    // is seen, so is every stranger.
    unsigned markers = 0;
    auto seenSoFar = [&] {
        BluezDevice marker;
        marker.address = "00:00:00:00:00:0" + std::to_string(++markers);
        marker.paired = true;
        world->bluez.AddDevice("hci0", marker);
        ASSERT_TRUE(world->service->WaitForOutput("Device with address (add): " + marker.address, 10000ms))
            << world->service->Output();
    };
    world->bluez.AddStrangers("hci0", prefix, Crowd, 4);
    seenSoFar();
    EXPECT_TRUE(HoldsNoMoreThan(pid, before));
    EXPECT_LE(FootprintOf(pid).poolThreads, PoolThreadsAtMost) << FootprintOf(pid);
    if (!SanitizedBuild)
    {
        // Once the burst of their arrival has settled.
        const long limit = static_cast<long>(Crowd) * 6 + PoolAllowanceKb;
        EXPECT_TRUE(WaitUntil([&] { return FootprintOf(pid).residentKb - before.residentKb < limit; }, 5s))
            << FootprintOf(pid) << " against " << before;
    }

    // The popup among them.
    Advertise(OwnAdvertiser, ShowCaseIdle);
    EXPECT_EQ(NextAnimation(), ShownCaseIdle);

    {
        WebSocketClient newcomer;
        auto init = newcomer.Receive();
        ASSERT_TRUE(init && init->payload.find("\"init\"") != std::string::npos) << world->service->Output();
        ASSERT_TRUE(newcomer.SendText(
            json{{"method", "SetSetting"}, {"arguments", {{"container", "test"}, {"setting", "crowd"}, {"value", 400}}}}
                .dump()));
        EXPECT_TRUE(WaitForJson(newcomer, [](const json& m) { return m.contains("settings"); }));
        EXPECT_NE(world->Config().find("crowd = 400"), std::string::npos) << world->Config();
    }

    // The earbuds connect and report while the crowd talks, then go.
    world->SetConnected(true);
    ASSERT_TRUE(world->peer.WaitForConnectionCount(1)) << world->service->Output();
    world->bluez.ChurnStrangers("hci0", prefix, Crowd, 2);
    ASSERT_TRUE(world->peer.Send(AapBytes::Battery));
    EXPECT_TRUE(WaitForJson(*world->client, [](const json& m) { return HasCapability(m, "battery"); }))
        << world->service->Output();
    world->SetConnected(false);
    EXPECT_TRUE(world->service->WaitForOutput("_client stopped from PropertiesChanged"));
    EXPECT_TRUE(WaitUntil([&] { return !world->peer.IsConnected(); }));

    // Gone, back, gone.
    world->bluez.RemoveStrangers("hci0", prefix, Crowd);
    seenSoFar();
    world->bluez.AddStrangers("hci0", prefix, Crowd, 4);
    seenSoFar();
    EXPECT_TRUE(HoldsNoMoreThan(pid, before));
    world->bluez.RemoveStrangers("hci0", prefix, Crowd);
    seenSoFar();
    EXPECT_TRUE(HoldsNoMoreThan(pid, before, 10000ms));
    EXPECT_TRUE(world->service->Running());
}
} // namespace
