// The service on the Bluetooth socket path it takes on a machine with
// Bluetooth (no socket stand-in of its own): AF_BLUETOOTH sockets, the SDP
// search for the RFCOMM kinds, with only the kernel's socket calls stood in
// (rigs/kernel, preloaded into the service). Each kind of earbuds that speaks
// over a socket connects, gets its start packets, and its batteries reach a
// user interface; a link lost as a command goes out comes back.

#include <cerrno>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "rigs/HeadsetWorld.h"
#include "rigs/OutputCapture.h"
#include "rigs/ServiceSandbox.h"

using namespace HushwaverRigs;
using nlohmann::json;

namespace
{
// One kind of earbuds in the sandbox: adds them, and then tells whether they
// received their start packets (waiting for them) and whether their SDP
// server was searched, waits for their links, and loses the current one.
struct Earbuds
{
    std::string address;
    std::function<bool()> startPacketsReceived;
    SimulatedSdpServer* sdp = nullptr;
    std::function<bool(int)> linked; // waits until there have been that many links
    std::function<bool()> unlinked;  // waits until no link is up
    std::function<void(int, BluetoothKernel::Loss)> loseLink;
    std::shared_ptr<void> keep; // the simulated headset, while the test runs
};

struct Kind
{
    const char* name;
    std::function<Earbuds(ServiceSandbox&)> add;
};

template <typename Earbuds_t>
Earbuds Keep(SimulatedHeadset<Earbuds_t> headset, ServiceSandbox& sandbox,
             std::function<bool(Earbuds_t&)> startPacketsReceived)
{
    sandbox.AddDevice(headset.device);
    auto kept = std::make_shared<SimulatedHeadset<Earbuds_t>>(std::move(headset));
    return {kept->device.address,
            [kept, startPacketsReceived] { return startPacketsReceived(*kept->earbuds); },
            kept->sdp.get(),
            [kept](int count) { return kept->earbuds->WaitForConnectionCount(count, std::chrono::seconds(10)); },
            [kept] { return WaitUntil([&] { return !kept->earbuds->IsConnected(); }); },
            [kept](int error, BluetoothKernel::Loss when) { kept->earbuds->LoseLink(error, when); },
            kept};
}

const Kind Kinds[] = {
    {"AirPods",
     [](ServiceSandbox& sandbox) {
         return Keep<SimulatedAirPods>(sandbox.ConnectedAirPods("AA:BB:CC:DD:EE:40", "AirPods", {"S", "L", "R"}),
                                       sandbox, [](SimulatedAirPods& earbuds) {
                                           return earbuds.WaitForPacket(AapBytes::Init, 1, std::chrono::seconds(8));
                                       });
     }},
    {"GalaxyBuds",
     [](ServiceSandbox& sandbox) {
         // They report first; the service sends nothing until asked to.
         return Keep<SimulatedGalaxyBuds>(
             sandbox.ConnectedGalaxyBuds("AA:BB:CC:DD:EE:41", "Galaxy Buds3 Pro", {.left = 90, .right = 85}), sandbox,
             [](SimulatedGalaxyBuds& earbuds) { return earbuds.WaitForConnectionCount(1, std::chrono::seconds(8)); });
     }},
    {"PixelBuds",
     [](ServiceSandbox& sandbox) {
         return Keep<SimulatedPixelBuds>(
             sandbox.ConnectedPixelBuds("AA:BB:CC:DD:EE:42", "Pixel Buds Pro"), sandbox,
             [](SimulatedPixelBuds& earbuds) { return earbuds.WaitForRpcs(1, 0, 1, std::chrono::seconds(8)); });
     }},
};

// Waits until the earbuds are the active device with a battery level; their
// batteries then, null when they never were.
json ShownBattery(WebSocketClient& client, const std::string& address)
{
    json battery;
    const bool shown = WaitUntil(
        [&] {
            const json active =
                Request(client, {{"method", "GetActiveDeviceInfo"}, {"arguments", json::object()}}, "info");
            if (!HasCapability(active, "battery") || active["info"]["address"] != address)
                return false;
            battery = active["info"]["capabilities"]["battery"];
            return battery["left"]["battery"].is_number() && battery["left"]["battery"] != 0;
        },
        std::chrono::seconds(10));
    return shown ? battery : json();
}

void PrintTo(const Kind& kind, std::ostream* out)
{
    *out << kind.name;
}

// The service on the kernel's path with one kind of earbuds, and a user
// interface.
class BluetoothSocketE2E : public ::testing::TestWithParam<Kind>
{
protected:
    // Waits until the earbuds have had their start packets and the user
    // interface shows their batteries; those, null when that never came.
    json Connected()
    {
        return earbuds.startPacketsReceived() ? ShownBattery(client, earbuds.address) : json();
    }

    ServiceSandbox sandbox{BluetoothSockets::Kernel};
    Earbuds earbuds = GetParam().add(sandbox);
    ServiceProcess& service = sandbox.StartService();
    WebSocketClient client;
};
} // namespace

TEST_P(BluetoothSocketE2E, EarbudsConnectAndTheirBatteriesReachTheUserInterface)
{
    const json battery = Connected();
    ASSERT_FALSE(battery.is_null()) << service.Output();
    EXPECT_TRUE(battery["right"]["battery"].is_number()) << battery.dump();

    const std::string log = service.Output();
    if (earbuds.sdp != nullptr)
    {
        EXPECT_GE(earbuds.sdp->Requests(), 1u) << "the channel was not searched for";
    }
    EXPECT_EQ(log.find("SDP "), std::string::npos) << log;
    EXPECT_EQ(log.find("Connect to socket is failed."), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Kinds, BluetoothSocketE2E, ::testing::ValuesIn(Kinds),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

namespace
{
class LinkLossE2E : public BluetoothSocketE2E
{
};
} // namespace

// The link lost without a disconnect (out of range) just as a noise-control
// change goes out, so that the service's writer meets the loss, while BlueZ
// still reports the headset connected: the service notices and links again,
// as its reconnect policy says (a second later).
TEST_P(LinkLossE2E, ALinkLostAsACommandGoesOutIsLinkedAgain)
{
    ASSERT_FALSE(Connected().is_null()) << service.Output();

    earbuds.loseLink(ETIMEDOUT, BluetoothKernel::Loss::AtNextSend);
    const json change = {{"method", "SetCapabilities"},
                         {"arguments", {{"address", earbuds.address}, {"capabilities", {{"anc", {{"selected", 2}}}}}}}};
    ASSERT_TRUE(client.SendText(change.dump()));
    EXPECT_TRUE(earbuds.linked(2)) << service.Output();
    const std::string log = service.Output();
    EXPECT_NE(log.find("the link ended while sending: Connection timed out"), std::string::npos) << log;
    // Told once; why, as the reader read it: the writer may not have said
    // yet when the reader meets the hung-up link.
    EXPECT_EQ(OutputCapture::Occurrences(log, "Connection lost: "), 1u) << log;
    EXPECT_TRUE(service.Running());
}

// The adapter powered off: the kernel loses the earbuds' link before
// bluetoothd reports the headset disconnected. The service lets the headset
// go: its client stops, and the loss is told once at most (not at all when
// BlueZ's report came first).
TEST_P(LinkLossE2E, TheAdapterPoweredOffLosesTheLinkBeforeTheHeadsetIsReportedDisconnected)
{
    ASSERT_FALSE(Connected().is_null()) << service.Output();
    sandbox.bluez.SetAdapterPowered(ServiceSandbox::Adapter, false);
    EXPECT_TRUE(earbuds.unlinked());
    ASSERT_TRUE(service.WaitForOutput("_client stopped from PropertiesChanged")) << service.Output();
    EXPECT_LE(OutputCapture::Occurrences(service.Output(), "Connection lost: "), 1u) << service.Output();
    EXPECT_TRUE(service.Running());
}

INSTANTIATE_TEST_SUITE_P(Kinds, LinkLossE2E, ::testing::Values(Kinds[0], Kinds[1]),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });
