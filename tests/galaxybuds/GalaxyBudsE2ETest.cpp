// A pair of Galaxy Buds3 Pro end to end: BlueZ (dbusmock) reports them paired
// and connected, the service reaches the simulated earbuds over the RFCOMM
// stand-in, and a user interface on the WebSocket sees their batteries and
// noise control and changes the noise control on the earbuds.

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/ApiClient.h"
#include "rigs/ServiceSandbox.h"
#include "rigs/SimulatedGalaxyBuds.h"

using namespace HushwaverRigs;
using nlohmann::json;
namespace GalaxyBytes = HushwaverRigs::GalaxyBudsBytes;

namespace
{
constexpr const char* Address = "AA:BB:CC:DD:EE:10";

// The batteries of GalaxyBytes::ExtendedStatusBuds3Pro as the device JSON shows them.
const json ExpectedBattery = json::parse(R"({
    "case": {"battery": 0, "charging": false, "status": 1},
    "left": {"battery": 100, "charging": false, "status": 2},
    "readonly": true,
    "right": {"battery": 100, "charging": false, "status": 2},
    "single": {"battery": 0, "charging": false, "status": 0}})");

json Parse(const ApiClient::Message& message)
{
    return json::parse(message.payload, nullptr, false);
}

json Capabilities(const json& message)
{
    if (!message.contains("info") || !message["info"].is_object() || !message["info"].contains("capabilities"))
        return json();
    return message["info"]["capabilities"];
}

class GalaxyBudsE2E : public ::testing::Test
{
protected:
    void Start()
    {
        buds.SetGreeting({GalaxyBytes::ExtendedStatusBuds3Pro});
        devicePath = sandbox.AddDevice(ServiceSandbox::GalaxyBuds(Address, "Galaxy Buds3 Pro", false));
        sandbox.bluez.SetLinkLoss(Address, [this] { buds.LoseLink(); });
        service = &sandbox.StartService();
        api = std::make_unique<ApiClient>();
        // Connected only now, so that the user interface hears the first reports.
        SetConnected(true);
    }

    void SetConnected(bool connected)
    {
        sandbox.bluez.SetProperties(devicePath, "org.bluez.Device1", {{"Connected", sdbus::Variant(connected)}});
    }

    // The next message that satisfies the condition; null after the deadline.
    json WaitFor(const std::function<bool(const json&)>& condition)
    {
        auto message = api->WaitFor([&](const ApiClient::Message& m) { return condition(Parse(m)); });
        return message ? Parse(*message) : json();
    }

    // Sends a request and waits for the message that holds the member.
    json Reply(const json& request, const std::string& member)
    {
        EXPECT_TRUE(api->Send(request.dump()));
        return WaitFor([&](const json& m) { return m.contains(member); });
    }

    json SetAnc(int selected)
    {
        return {{"method", "SetCapabilities"},
                {"arguments", {{"address", Address}, {"capabilities", {{"anc", {{"selected", selected}}}}}}}};
    }

    void TearDown() override { sandbox.bluez.SetLinkLoss(Address, nullptr); }

    // The earbuds' object goes while they send report after report; the
    // service stays up and lists no headset.
    void GoesWhileTheEarbudsKeepTalking(const std::function<void()>& remove)
    {
        Start();
        ASSERT_FALSE(WaitFor([](const json& m) { return Capabilities(m).contains("anc"); }).is_null());

        std::atomic<bool> stop{false};
        std::atomic<int> sent{0};
        std::thread talker([&] {
            const Frame frames[] = {buds.ExtendedStatusFrame({.left = 60, .noiseControl = 2}),
                                    buds.ExtendedStatusFrame({.left = 50, .noiseControl = 1})};
            while (!stop)
                if (buds.Send(frames[sent % 2]))
                    ++sent;
        });
        EXPECT_TRUE(WaitUntil([&] { return sent > 20; }));
        remove();
        EXPECT_TRUE(buds.WaitForDisconnect());
        stop = true;
        talker.join();

        const json none = json::parse(R"({"headphones": []})");
        EXPECT_TRUE(WaitUntil([&] {
            return Reply({{"method", "GetDevices"}, {"arguments", json::object()}}, "headphones") == none;
        })) << service->Output();
        EXPECT_TRUE(service->Running());
    }

    ServiceSandbox sandbox;
    SimulatedGalaxyBuds buds{sandbox.EmulationDir(), 10, Address};
    std::string devicePath;
    ServiceProcess* service = nullptr;
    std::unique_ptr<ApiClient> api;
};
} // namespace

TEST_F(GalaxyBudsE2E, BatteriesAndNoiseControlReachTheUserInterfaceAndBack)
{
    Start();
    const json changed = WaitFor([](const json& m) {
        return Capabilities(m).contains("battery") && Capabilities(m).contains("anc");
    });
    ASSERT_FALSE(changed.is_null()) << service->Output();
    EXPECT_EQ(changed["info"]["address"], Address);
    EXPECT_EQ(changed["info"]["name"], "Galaxy Buds3 Pro");
    EXPECT_EQ(changed["info"]["model"], 10);
    EXPECT_EQ(Capabilities(changed)["battery"], ExpectedBattery);
    EXPECT_EQ(Capabilities(changed)["anc"], json::parse(R"({"options": 23, "readonly": false, "selected": 1})"));

    const json active = Reply({{"method", "GetActiveDeviceInfo"}, {"arguments", json::object()}}, "info");
    EXPECT_EQ(active, changed);
    const json devices = Reply({{"method", "GetDevices"}, {"arguments", json::object()}}, "headphones");
    ASSERT_EQ(devices["headphones"].size(), 1u) << devices.dump();
    EXPECT_EQ(devices["headphones"][0]["model"], 10);

    // Ambient sound: framed with the start and end bytes the earbuds use; the
    // earbuds confirm it and the user interface hears of it.
    ASSERT_TRUE(api->Send(SetAnc(2).dump()));
    ASSERT_TRUE(buds.WaitForFrame(GalaxyBytes::SetNoiseControlAmbientSound)) << service->Output();
    const json confirmed = WaitFor([](const json& m) { return Capabilities(m)["anc"]["selected"] == 2; });
    ASSERT_FALSE(confirmed.is_null());
    EXPECT_EQ(Capabilities(confirmed)["battery"], ExpectedBattery);
    EXPECT_EQ(buds.ReceivedFrames(), std::vector<Frame>{GalaxyBytes::SetNoiseControlAmbientSound});
}

TEST_F(GalaxyBudsE2E, ALostLinkComesBackAndADisconnectForgetsTheReports)
{
    Start();
    ASSERT_FALSE(WaitFor([](const json& m) { return Capabilities(m).contains("anc"); }).is_null());

    // The earbuds drop the link and come back in adaptive mode.
    buds.SetGreeting({buds.ExtendedStatusFrame({.left = 90, .right = 80, .caseLevel = 70, .noiseControl = 3})});
    buds.DropLink();
    ASSERT_TRUE(buds.WaitForConnectionCount(2, std::chrono::seconds(10)));
    const json back = WaitFor([](const json& m) { return Capabilities(m)["anc"]["selected"] == 4; });
    ASSERT_FALSE(back.is_null()) << service->Output();
    EXPECT_EQ(Capabilities(back)["battery"]["left"]["battery"], 90);

    // BlueZ reports them disconnected: no active device, and the link is closed.
    SetConnected(false);
    ASSERT_FALSE(WaitFor([](const json& m) { return m.contains("info") && m["info"].empty(); }).is_null());
    ASSERT_TRUE(service->WaitForOutput("_client stopped from PropertiesChanged"));
    ASSERT_TRUE(buds.WaitForDisconnect());

    // Connected again, the device comes back without the old reports until
    // the earbuds send new ones.
    buds.SetGreeting({});
    SetConnected(true);
    const json again = WaitFor([](const json& m) { return m.contains("info") && m["info"]["connected"] == true; });
    ASSERT_FALSE(again.is_null());
    EXPECT_FALSE(Capabilities(again).contains("battery")) << again.dump();
    EXPECT_FALSE(Capabilities(again).contains("anc")) << again.dump();
    ASSERT_TRUE(buds.WaitForConnectionCount(3));
    ASSERT_TRUE(buds.Send(GalaxyBytes::ExtendedStatusBuds3Pro));
    const json reported = WaitFor([](const json& m) {
        return Capabilities(m).contains("battery") && Capabilities(m).contains("anc");
    });
    ASSERT_FALSE(reported.is_null());
    EXPECT_EQ(Capabilities(reported)["battery"], ExpectedBattery);
}

// BlueZ forgets them: it disconnects them first.
TEST_F(GalaxyBudsE2E, RemovedWhileTheEarbudsKeepTalking)
{
    GoesWhileTheEarbudsKeepTalking([&] { sandbox.bluez.RemoveDevice(devicePath); });
}

// bluetoothd gone without its shutdown: the object goes while the link is
// up and reports still arrive, so the device's end meets them.
TEST_F(GalaxyBudsE2E, GoneWithBluetoothdWhileTheEarbudsKeepTalking)
{
    GoesWhileTheEarbudsKeepTalking([&] { sandbox.bluez.Stop(); });
}
