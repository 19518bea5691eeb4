// Headsets, the adapter and the broadcasts they cause, end to end: the real
// binary over real WebSockets, against dbusmock's BlueZ and a real PulseAudio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/ApiClient.h"
#include "rigs/ServiceSandbox.h"

using namespace HushwaverRigs;
using namespace std::chrono_literals;
using Message = ApiClient::Message;

namespace
{
const std::string A = ServiceSandbox::HeadsetAddress;       // sorts first
const std::string B = ServiceSandbox::SecondHeadsetAddress; // sorts last

const std::string EmptyBattery = R"({"battery":0,"charging":false,"status":0})";

std::string DeviceJson(const std::string& address, const std::string& name, bool connected)
{
    return R"({"address":")" + address + R"(","color":0,"connected":)" + (connected ? "true" : "false") +
           R"(,"model":1,"name":")" + name + R"(","vendor":2578})";
}

// {"info": ...} of a connected hands-free headset; "battery" only once BlueZ
// has reported it since the connection.
std::string InfoJson(const std::string& address, const std::string& name, std::optional<int> battery)
{
    std::string capabilities = "{}";
    if (battery)
        capabilities = R"({"battery":{"case":)" + EmptyBattery + R"(,"left":)" + EmptyBattery +
                       R"(,"readonly":true,"right":)" + EmptyBattery + R"(,"single":{"battery":)" +
                       std::to_string(*battery) + R"(,"charging":false,"status":2}}})";
    return R"({"info":{"address":")" + address + R"(","capabilities":)" + capabilities +
           R"(,"color":0,"connected":true,"model":1,"name":")" + name + R"(","vendor":2578}})";
}

bool IsText(const Message& message)
{
    return message.opcode == WebSocketClient::Text;
}

class Devices : public ::testing::Test
{
protected:
    void TearDown() override
    {
        if (HasFailure() && sandbox.HasService())
            std::printf("--- service output ---\n%s\n", sandbox.Service().Output().c_str());
    }

    ServiceSandbox sandbox;
};

std::string ConnectRequest(const std::string& method, const std::string& address)
{
    return R"({"method":")" + method + R"(","arguments":{"address":")" + address + "\"}}";
}

// Connections move the active device: the first headset to connect becomes
// active and keeps its place while others connect; when it goes, the choice
// moves on, announced before the connection change. Replies that wait for
// BlueZ come after BlueZ has answered, with the request's opcode.
TEST_F(Devices, ConnectionsMoveTheActiveDeviceAndEverySocketHearsIt)
{
    const std::string pathA = sandbox.AddDevice(ServiceSandbox::Headset(A, "Headset A", false, 70));
    const std::string pathB = sandbox.AddDevice(ServiceSandbox::Headset(B, "Headset B", false, 60));
    sandbox.AddDevice(ServiceSandbox::Keyboard());
    sandbox.StartService();

    ApiClient requester;
    ApiClient listener;
    EXPECT_EQ(requester.Call(R"({"method":"GetActiveDeviceInfo"})"), R"({"info":{}})");

    auto list = [&](bool aConnected, bool bConnected) {
        return R"({"headphones":[)" + DeviceJson(A, "Headset A", aConnected) + "," +
               DeviceJson(B, "Headset B", bConnected) + "]}";
    };
    // Sends a binary request that waits for BlueZ and checks what both
    // sockets hear, in order, and the requester's own binary reply.
    auto expectChange = [&](const std::string& request, std::optional<std::string> activeChange,
                            const std::string& devices) {
        SCOPED_TRACE(request);
        ASSERT_TRUE(requester.Send(request, WebSocketClient::Binary));
        for (ApiClient* client : {&listener, &requester})
        {
            if (activeChange)
            {
                auto active = client->WaitFor(IsText);
                ASSERT_TRUE(active);
                EXPECT_EQ(active->payload, *activeChange);
            }
            auto connected = client->WaitFor(IsText);
            ASSERT_TRUE(connected);
            EXPECT_EQ(connected->payload, devices);
        }
        auto reply = requester.WaitFor([](const Message& m) { return m.opcode == WebSocketClient::Binary; });
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->payload, devices);
        // Nothing else came: each socket's next message answers its next request.
        EXPECT_EQ(requester.Skipped().size(), 0u);
        EXPECT_EQ(listener.Skipped().size(), 0u);
    };

    expectChange(ConnectRequest("ConnectDevice", A), InfoJson(A, "Headset A", std::nullopt), list(true, false));
    EXPECT_EQ(sandbox.bluez.Calls(pathA), std::vector<std::string>{"Connect"});

    // BlueZ reports the battery of the connected headset: everyone hears it.
    sandbox.bluez.SetBattery(pathA, 55);
    EXPECT_EQ(listener.NextPayload(), InfoJson(A, "Headset A", 55));
    EXPECT_EQ(requester.NextPayload(), InfoJson(A, "Headset A", 55));

    // B connects while A stays connected: only the connection change.
    expectChange(ConnectRequest("ConnectDevice", B), std::nullopt, list(true, true));
    // B is not the active device: its battery is not broadcast.
    sandbox.bluez.SetBattery(pathB, 40);
    sandbox.bluez.SetBattery(pathA, 54);
    EXPECT_EQ(listener.NextPayload(), InfoJson(A, "Headset A", 54));
    EXPECT_EQ(listener.Call(R"({"method":"GetActiveDeviceInfo"})"), InfoJson(A, "Headset A", 54));
    EXPECT_EQ(requester.NextPayload(), InfoJson(A, "Headset A", 54));

    // Already connected, or unknown: answered at once, nothing sent to BlueZ.
    sandbox.bluez.ClearCalls(pathA);
    EXPECT_EQ(requester.Call(ConnectRequest("ConnectDevice", A)), list(true, true));
    EXPECT_EQ(requester.Call(ConnectRequest("ConnectDevice", "AA:BB:CC:DD:EE:FF")), list(true, true));
    EXPECT_EQ(requester.Call(ConnectRequest("ConnectDevice", ServiceSandbox::KeyboardAddress)), list(true, true));
    EXPECT_TRUE(sandbox.bluez.Calls(pathA).empty());

    // A goes: B, the connected device left, becomes active.
    expectChange(ConnectRequest("DisconnectDevice", A), InfoJson(B, "Headset B", 40), list(false, true));
    // The last one goes: no active device.
    expectChange(ConnectRequest("DisconnectDevice", B), std::string(R"({"info":{}})"), list(false, false));
    EXPECT_EQ(requester.Call(ConnectRequest("DisconnectDevice", B)), list(false, false));
    EXPECT_EQ(sandbox.bluez.Calls(pathB), (std::vector<std::string>{"Connect", "Disconnect"}));
}

// The adapter is switched through BlueZ; the reply waits for BlueZ and goes to
// the very connection that asked, and only while it is open: a connection
// opened after the asking one closed never gets its reply.
TEST_F(Devices, RepliesThatWaitForBlueZReachOnlyTheConnectionThatAsked)
{
    sandbox.AddDevice(ServiceSandbox::Headset(A, "Headset A", false, std::nullopt));
    sandbox.StartService();

    ApiClient requester;
    ApiClient listener;
    const std::string off = R"({"defaultbluetooth":{"enabled":false}})";
    const std::string on = R"({"defaultbluetooth":{"enabled":true}})";

    ASSERT_TRUE(requester.Send(R"({"method":"DisableDefaultBluetoothAdapter"})", WebSocketClient::Binary));
    EXPECT_EQ(listener.NextPayload(), off);
    auto reply = requester.WaitFor([](const Message& m) { return m.opcode == WebSocketClient::Binary; });
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, off);
    ASSERT_EQ(requester.Skipped().size(), 1u);
    EXPECT_EQ(requester.Skipped()[0].payload, off);
    EXPECT_EQ(listener.Call(R"({"method":"GetDefaultBluetoothAdapter"})"), off);

    ASSERT_TRUE(requester.Send(R"({"method":"EnableDefaultBluetoothAdapter"})"));
    EXPECT_EQ(listener.NextPayload(), on);
    EXPECT_EQ(requester.NextPayload(), on);
    EXPECT_EQ(requester.NextPayload(), on);

    // BlueZ holds the answer while the asking connection goes away and a new
    // one comes.
    sandbox.bluez.Freeze();
    {
        ApiClient leaving;
        ASSERT_TRUE(leaving.Send(ConnectRequest("ConnectDevice", A), WebSocketClient::Binary));
        ASSERT_TRUE(leaving.Send(R"({"method":"DisableDefaultBluetoothAdapter"})", WebSocketClient::Binary));
        leaving.Raw().SendClose();
        EXPECT_TRUE(leaving.Raw().WaitForClose(5s));
    }
    ApiClient newcomer;
    sandbox.bluez.Thaw();
    // The broadcasts come to everyone (the adapter's and the headset's in
    // either order); the two replies to no one.
    bool sawDevices = false;
    bool sawAdapter = false;
    EXPECT_TRUE(newcomer.WaitFor([&](const Message& m) {
        sawDevices = sawDevices || m.payload.rfind(R"({"headphones")", 0) == 0;
        sawAdapter = sawAdapter || m.payload == off;
        return sawDevices && sawAdapter;
    }));
    EXPECT_EQ(newcomer.Call(R"({"method":"GetDevices"})", WebSocketClient::Binary),
              R"({"headphones":[)" + DeviceJson(A, "Headset A", true) + "]}");
    EXPECT_EQ(newcomer.Call(R"({"method":"GetDefaultBluetoothAdapter"})", WebSocketClient::Binary), off);
    for (const auto& message : newcomer.Skipped())
        EXPECT_EQ(message.opcode, WebSocketClient::Text) << message.payload;
}

// A headset paired while the service runs gets a device and the same
// broadcasts as those found at start; a removed one leaves.
TEST_F(Devices, HeadsetPairedAfterStartIsServedLikeTheOthers)
{
    sandbox.StartService();
    ApiClient client;
    EXPECT_EQ(client.Call(R"({"method":"GetDevices"})"), R"({"headphones":[]})");

    // Added unpaired, then paired: a device from then on.
    BluezDevice headset = ServiceSandbox::Headset(A, "Headset A", false, std::nullopt);
    headset.paired = false;
    const std::string path = sandbox.AddDevice(headset);
    EXPECT_EQ(client.Call(R"({"method":"GetDevices"})"), R"({"headphones":[]})");
    // The service may still be subscribing to the new object when BlueZ
    // reports the pairing; BlueZ repeats "Paired" until the device appears.
    const std::string listed = R"({"headphones":[)" + DeviceJson(A, "Headset A", false) + "]}";
    EXPECT_TRUE(WaitUntil([&] {
        sandbox.bluez.SetProperties(path, "org.bluez.Device1", {{"Paired", sdbus::Variant(true)}});
        return client.Call(R"({"method":"GetDevices"})") == listed;
    }));

    // It connects by itself (BlueZ's notification) and reports its battery.
    sandbox.bluez.SetProperties(path, "org.bluez.Device1", {{"Connected", sdbus::Variant(true)}});
    EXPECT_EQ(client.NextPayload(), InfoJson(A, "Headset A", std::nullopt));
    EXPECT_EQ(client.NextPayload(), R"({"headphones":[)" + DeviceJson(A, "Headset A", true) + "]}");
    sandbox.bluez.AddBattery(path, 90);
    EXPECT_EQ(client.NextPayload(), InfoJson(A, "Headset A", 90));

    // BlueZ forgets the headset, disconnecting it first: it is heard
    // disconnected and the active device becomes none, in either order; then
    // it leaves. The list of the disconnect is read as it goes out, so on a
    // busy machine it may already be without the headset.
    sandbox.bluez.RemoveDevice(path);
    std::vector<std::string> heard = {client.NextPayload(), client.NextPayload()};
    std::sort(heard.begin(), heard.end());
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_TRUE(heard[0] == R"({"headphones":[)" + DeviceJson(A, "Headset A", false) + "]}" ||
                heard[0] == R"({"headphones":[]})")
        << heard[0];
    EXPECT_EQ(heard[1], R"({"info":{}})");
    EXPECT_TRUE(WaitUntil([&] { return client.Call(R"({"method":"GetDevices"})") == R"({"headphones":[]})"; }));
}
// BlueZ connects a headset to pair it, so a headset paired while the service
// runs is connected as it becomes a device. Clients hear it follow the
// active device's rule: alone, it becomes the active device, and its battery
// reaches them; beside a connected, active headset, that one keeps the place.
class DevicesPairing : public Devices, public ::testing::WithParamInterface<bool>
{
};

TEST_P(DevicesPairing, AHeadsetPairedWhileTheServiceRunsFollowsTheActiveDeviceRule)
{
    const bool besideAnActiveHeadset = GetParam();
    std::string pathA;
    if (besideAnActiveHeadset)
        pathA = sandbox.AddDevice(ServiceSandbox::Headset(A, "Headset A", true, 50));
    sandbox.StartService();
    ApiClient requester;
    ApiClient listener;

    // Connected before it is paired; BlueZ repeats "Paired" until the device
    // appears, as the service may still be subscribing to the new object.
    BluezDevice pairing = ServiceSandbox::Headset(B, "Headset B", true, std::nullopt);
    pairing.paired = false;
    const std::string pathB = sandbox.AddDevice(pairing);
    std::string listed = R"({"headphones":[)" + DeviceJson(B, "Headset B", true) + "]}";
    if (besideAnActiveHeadset)
        listed = R"({"headphones":[)" + DeviceJson(A, "Headset A", true) + "," + DeviceJson(B, "Headset B", true) + "]}";
    EXPECT_TRUE(WaitUntil([&] {
        sandbox.bluez.SetProperties(pathB, "org.bluez.Device1", {{"Paired", sdbus::Variant(true)}});
        requester.Send(R"({"method":"GetDevices"})");
        const auto reply = requester.WaitFor([](const Message& m) { return m.payload.starts_with(R"({"headphones")"); });
        return reply && reply->payload == listed;
    }));

    const auto namesB = [](const Message& m) { return m.payload.find(B) != std::string::npos; };
    if (!besideAnActiveHeadset)
    {
        const auto active = listener.WaitFor([](const Message& m) { return m.payload.starts_with(R"({"info")"); });
        ASSERT_TRUE(active) << "no active device was announced";
        EXPECT_TRUE(active->payload.starts_with(R"({"info":{"address":")" + B)) << active->payload;
        sandbox.bluez.AddBattery(pathB, 90);
        const auto battery = listener.WaitFor([](const Message& m) { return m.payload.starts_with(R"({"info")"); });
        ASSERT_TRUE(battery) << "the battery was not heard";
        EXPECT_EQ(battery->payload, InfoJson(B, "Headset B", 90));
        EXPECT_EQ(requester.Call(R"({"method":"GetActiveDeviceInfo"})"), InfoJson(B, "Headset B", 90));
        return;
    }
    // B is not the active device: its battery is not broadcast, A's is.
    sandbox.bluez.AddBattery(pathB, 20);
    sandbox.bluez.SetBattery(pathA, 40);
    const auto battery = listener.WaitFor([](const Message& m) { return m.payload.starts_with(R"({"info")"); });
    ASSERT_TRUE(battery);
    EXPECT_EQ(battery->payload, InfoJson(A, "Headset A", 40));
    EXPECT_EQ(listener.Call(R"({"method":"GetActiveDeviceInfo"})"), InfoJson(A, "Headset A", 40));
    for (const auto& message : listener.Skipped())
        EXPECT_FALSE(message.payload.starts_with(R"({"info")") && namesB(message)) << message.payload;
}

INSTANTIATE_TEST_SUITE_P(Pairing, DevicesPairing, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "BesideAnActiveHeadset" : "Alone");
});

// A sound server that hangs holds up only what asks it: while a headset paired
// and connected meanwhile waits for its card, the headset in use still has its
// battery heard, and a request is answered, within a fraction of a second.
TEST_F(Devices, AFrozenSoundServerStallsNoOtherHeadsetAndNoRequest)
{
    const std::string pathA = sandbox.AddDevice(ServiceSandbox::Headset(A, "Headset A", true, 80));
    sandbox.StartService();
    ApiClient client;
    ASSERT_EQ(client.Call(R"({"method":"GetActiveDeviceInfo"})").find(R"({"info":{"address":")" + A + "\""), 0u);

    sandbox.pulse.Freeze();
    ASSERT_EQ(sandbox.pulse.WaitingClients(), 0u);
    sandbox.AddDevice(ServiceSandbox::Headset(B, "Headset B", true, std::nullopt));
    // Setting B up asks the sound server for B's card, and waits.
    ASSERT_TRUE(WaitUntil([&] { return sandbox.pulse.WaitingClients() > 0; }, 5s));

    // One after the other: the info a battery change publishes is read when
    // it is sent, so a disconnection handled first would leave no battery of
    // A to hear.
    auto since = [](std::chrono::steady_clock::time_point start) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    };
    auto start = std::chrono::steady_clock::now();
    sandbox.bluez.SetBattery(pathA, 55);
    std::optional<std::chrono::milliseconds> battery;
    client.WaitFor([&](const Message& m) {
        if (m.payload == InfoJson(A, "Headset A", 55))
            battery = since(start);
        return battery.has_value();
    }, 15s);
    ASSERT_TRUE(battery) << "the battery of A never came";

    start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.Send(ConnectRequest("DisconnectDevice", A), WebSocketClient::Binary));
    std::optional<std::chrono::milliseconds> reply;
    std::string replied;
    client.WaitFor([&](const Message& m) {
        if (m.opcode == WebSocketClient::Binary)
        {
            reply = since(start);
            replied = m.payload;
        }
        return reply.has_value();
    }, 15s);
    ASSERT_TRUE(reply) << "DisconnectDevice was never answered";
    // B still waits for the sound server: both were heard during the stall.
    EXPECT_GT(sandbox.pulse.WaitingClients(), 0u);
    EXPECT_LT(battery->count(), 1000) << "the battery of A came after " << battery->count() << " ms";
    EXPECT_LT(reply->count(), 1000) << "DisconnectDevice was answered after " << reply->count() << " ms";
    EXPECT_NE(replied.find(DeviceJson(A, "Headset A", false)), std::string::npos) << replied;
}

// The "animation" setting switches the BLE advertisement service while an
// AirPods device exists; a discovery error stays inside the service and the
// setting change is still announced.
TEST_F(Devices, AnimationSettingSwitchesTheBleService)
{
    BluezDevice airpods;
    airpods.address = "AA:BB:CC:DD:EE:01";
    airpods.name = "AirPods Pro";
    airpods.uuids = {"0000111e-0000-1000-8000-00805f9b34fb"};
    airpods.modalias = "bluetooth:v004Cp2014d0A01";
    sandbox.AddDevice(airpods);
    const std::string adapter = BluezMock::AdapterPath(ServiceSandbox::Adapter);
    ServiceProcess& service = sandbox.StartService("[hushwaver]\nlogLevel = 10\nanimation = true\n");
    auto count = [&](const std::string& line) {
        const std::string output = service.Output();
        size_t n = 0;
        for (size_t at = output.find(line); at != std::string::npos; at = output.find(line, at + 1))
            ++n;
        return n;
    };

    // On at start: an AirPods device is there and "animation" is true.
    EXPECT_TRUE(service.WaitForOutput("DBG Ble service started"));
    EXPECT_TRUE(sandbox.bluez.WaitForCall(adapter, "StartDiscovery"));

    ApiClient client;
    auto setAnimation = [&](const std::string& value) {
        SCOPED_TRACE(value);
        ASSERT_TRUE(client.Send(R"({"method":"SetSetting","arguments":{"container":"hushwaver",)"
                                R"("setting":"animation","value":)" + value + "}}"));
        EXPECT_EQ(client.NextPayload(), R"({"settings":{"hushwaver":{"animation":)" + value + "}}}");
    };

    sandbox.bluez.ClearCalls(adapter);
    setAnimation("false");
    EXPECT_TRUE(service.WaitForOutput("DBG Ble service stopped"));
    EXPECT_TRUE(sandbox.bluez.WaitForCall(adapter, "StopDiscovery"));
    setAnimation("false"); // already off: nothing to do
    EXPECT_EQ(client.Call(R"({"method":"GetDefaultBluetoothAdapter"})"), R"({"defaultbluetooth":{"enabled":true}})");
    EXPECT_EQ(count("Ble service stopped"), 1u);

    // BlueZ refuses discovery: logged, not fatal, and the service is off so the next change tries again.
    sandbox.bluez.FailMethod(adapter, "org.bluez.Adapter1", "StartDiscovery", "org.bluez.Error.Failed", "no radio");
    setAnimation("true");
    EXPECT_TRUE(service.WaitForOutput("ERR Failed to switch the BLE service: [org.bluez.Error.Failed] no radio"));
    setAnimation("true");
    EXPECT_TRUE(WaitUntil([&] { return count("ERR Failed to switch the BLE service") == 2; }));
    EXPECT_EQ(count("Ble service started"), 1u);
    EXPECT_EQ(client.Call(R"({"method":"GetSetting","arguments":{"container":"hushwaver","setting":"animation"}})"),
              R"({"settings":{"hushwaver":{"animation":true}}})");
    EXPECT_TRUE(service.Running());
}
} // namespace
