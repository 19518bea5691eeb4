// Headsets, the adapter and the broadcasts they cause, end to end: the real
// binary over real WebSockets, against dbusmock's BlueZ and a real PulseAudio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
// broadcasts as those found at start; a removed one leaves. Clients hear the
// list each time it changes, and the last list they heard is the one the
// service answers with.
TEST_F(Devices, HeadsetPairedAfterStartIsServedLikeTheOthers)
{
    sandbox.StartService();
    ApiClient requester;
    ApiClient listener;
    EXPECT_EQ(requester.Ask(R"({"method":"GetDevices"})"), R"({"headphones":[]})");

    // Added unpaired, then paired: a device from then on, heard of at once.
    BluezDevice headset = ServiceSandbox::Headset(A, "Headset A", false, std::nullopt);
    headset.paired = false;
    const std::string path = sandbox.AddDevice(headset);
    EXPECT_EQ(requester.Ask(R"({"method":"GetDevices"})"), R"({"headphones":[]})");
    // The service may still be subscribing to the new object when BlueZ
    // reports the pairing; BlueZ repeats "Paired" until the device appears.
    const std::string listed = R"({"headphones":[)" + DeviceJson(A, "Headset A", false) + "]}";
    EXPECT_TRUE(WaitUntil([&] {
        sandbox.bluez.SetProperties(path, "org.bluez.Device1", {{"Paired", sdbus::Variant(true)}});
        return requester.Ask(R"({"method":"GetDevices"})") == listed;
    }));
    EXPECT_EQ(listener.NextPayload(), listed);

    // It connects by itself (BlueZ's notification) and reports its battery.
    sandbox.bluez.SetProperties(path, "org.bluez.Device1", {{"Connected", sdbus::Variant(true)}});
    EXPECT_EQ(listener.NextPayload(), InfoJson(A, "Headset A", std::nullopt));
    EXPECT_EQ(listener.NextPayload(), R"({"headphones":[)" + DeviceJson(A, "Headset A", true) + "]}");
    sandbox.bluez.AddBattery(path, 90);
    EXPECT_EQ(listener.NextPayload(), InfoJson(A, "Headset A", 90));

    // BlueZ forgets the headset, disconnecting it first: it is heard
    // disconnected and the active device becomes none, in either order; then
    // it leaves, and the list without it goes out last. The list of the
    // disconnect is read as it goes out, so on a busy machine it may already
    // be without the headset.
    sandbox.bluez.RemoveDevice(path);
    std::vector<std::string> heard = {listener.NextPayload(), listener.NextPayload()};
    const std::string left = listener.NextPayload();
    std::sort(heard.begin(), heard.end());
    EXPECT_TRUE(heard[0] == R"({"headphones":[)" + DeviceJson(A, "Headset A", false) + "]}" ||
                heard[0] == R"({"headphones":[]})")
        << heard[0];
    EXPECT_EQ(heard[1], R"({"info":{}})");
    EXPECT_EQ(left, R"({"headphones":[]})");
    EXPECT_EQ(requester.Ask(R"({"method":"GetDevices"})"), left);
}

// Clients keep their list of headsets from what they hear: it follows
// headsets that leave it and join it, not only their connections. Each
// time, the last list heard is the one the service answers with.
TEST_F(Devices, EveryClientsListFollowsHeadsetsThatComeAndGo)
{
    sandbox.AddDevice(ServiceSandbox::Headset(A, "Headset A", true, 50));
    const std::string pathB = sandbox.AddDevice(ServiceSandbox::Headset(B, "Headset B", false, std::nullopt));
    sandbox.StartService();
    ApiClient requester;
    ApiClient listener;
    const auto isList = [](const Message& m) { return m.payload.starts_with(R"({"headphones")"); };
    const auto expectHeard = [&](const std::string& list) {
        const auto heard = listener.WaitFor(isList);
        ASSERT_TRUE(heard) << "no list was heard; expected " << list;
        EXPECT_EQ(heard->payload, list);
        EXPECT_EQ(requester.Ask(R"({"method":"GetDevices"})"), heard->payload);
    };

    // B, not connected, is unpaired.
    sandbox.bluez.RemoveDevice(pathB);
    ASSERT_NO_FATAL_FAILURE(expectHeard(R"({"headphones":[)" + DeviceJson(A, "Headset A", true) + "]}"));
    // bluetoothd goes with A connected.
    sandbox.bluez.Stop();
    ASSERT_NO_FATAL_FAILURE(expectHeard(R"({"headphones":[]})"));
    // bluetoothd is back, with A paired and not connected.
    sandbox.bluez.Start();
    sandbox.bluez.AddAdapter(ServiceSandbox::Adapter, true);
    sandbox.AddDevice(ServiceSandbox::Headset(A, "Headset A", false, std::nullopt));
    ASSERT_NO_FATAL_FAILURE(expectHeard(R"({"headphones":[)" + DeviceJson(A, "Headset A", false) + "]}"));
    for (const auto& message : listener.Skipped())
        EXPECT_FALSE(isList(message)) << "a list heard on the way: " << message.payload;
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
        return requester.Ask(R"({"method":"GetDevices"})") == listed;
    }));

    if (!besideAnActiveHeadset)
    {
        // The active device changes before the list goes out, as with a
        // connection.
        const std::string active = listener.NextPayload();
        EXPECT_TRUE(active.starts_with(R"({"info":{"address":")" + B)) << "no active device was announced: " << active;
        EXPECT_EQ(listener.NextPayload(), listed);
        sandbox.bluez.AddBattery(pathB, 90);
        const auto battery = listener.WaitFor([](const Message& m) { return m.payload.starts_with(R"({"info")"); });
        ASSERT_TRUE(battery) << "the battery was not heard";
        EXPECT_EQ(battery->payload, InfoJson(B, "Headset B", 90));
        EXPECT_EQ(requester.Ask(R"({"method":"GetActiveDeviceInfo"})"), InfoJson(B, "Headset B", 90));
        return;
    }
    EXPECT_EQ(listener.NextPayload(), listed);
    // B is not the active device: its battery is not broadcast, A's is.
    sandbox.bluez.AddBattery(pathB, 20);
    sandbox.bluez.SetBattery(pathA, 40);
    EXPECT_EQ(listener.NextPayload(), InfoJson(A, "Headset A", 40));
    EXPECT_EQ(requester.Ask(R"({"method":"GetActiveDeviceInfo"})"), InfoJson(A, "Headset A", 40));
}

INSTANTIATE_TEST_SUITE_P(Pairing, DevicesPairing, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "BesideAnActiveHeadset" : "Alone");
});

// BlueZ pairs a headset as it does: the object is added unpaired with what
// the headset told in its inquiry response (the hands-free service),
// connected, then paired, and only then does BlueZ search its services and
// report its UUIDs and Modalias. Told then what the headset is, the service
// makes its device again as that: the earbuds get one link, with the whole
// start, their batteries reach clients, and the list clients heard last is
// the one the service answers with, of the headset's own model.
struct LateIdentity
{
    const char* name;
    bool galaxyBuds; // else AirPods
};

class DevicesLearningWhatAHeadsetIs : public Devices, public ::testing::WithParamInterface<LateIdentity>
{
};

TEST_P(DevicesLearningWhatAHeadsetIs, AHeadsetToldWhatItIsAfterThePairingLinksAndReports)
{
    std::optional<SimulatedHeadset<SimulatedAirPods>> airpods;
    std::optional<SimulatedHeadset<SimulatedGalaxyBuds>> galaxy;
    const BluezDevice headset =
        GetParam().galaxyBuds
            ? galaxy.emplace(sandbox.ConnectedGalaxyBuds(A, "Galaxy Buds3 Pro", {.left = 90, .right = 85})).device
            : airpods.emplace(sandbox.ConnectedAirPods(A, "Test AirPods", {"S", "L", "R"})).device;
    sandbox.StartService();
    ApiClient requester;
    ApiClient listener;

    BluezDevice inquired = headset;
    inquired.paired = false;
    inquired.connected = false;
    inquired.uuids = {"0000111e-0000-1000-8000-00805f9b34fb"};
    inquired.modalias.reset();
    const std::string path = sandbox.AddDevice(inquired);
    sandbox.bluez.SetProperties(path, "org.bluez.Device1", {{"Connected", sdbus::Variant(true)}});
    // BlueZ repeats "Paired" until the device appears, as the service may
    // still be subscribing to the new object.
    EXPECT_TRUE(WaitUntil([&] {
        sandbox.bluez.SetProperties(path, "org.bluez.Device1", {{"Paired", sdbus::Variant(true)}});
        return requester.Ask(R"({"method":"GetDevices"})").find(A) != std::string::npos;
    }));
    sandbox.bluez.SetProperties(path, "org.bluez.Device1",
                                {{"UUIDs", sdbus::Variant(headset.uuids)},
                                 {"Modalias", sdbus::Variant(*headset.modalias)},
                                 {"ServicesResolved", sdbus::Variant(true)}});

    // The earbuds' own batteries (the hands-free device had BlueZ's one).
    const auto battery = listener.WaitFor([](const Message& m) {
        const auto json = nlohmann::json::parse(m.payload, nullptr, false);
        const auto left = nlohmann::json::json_pointer("/info/capabilities/battery/left/battery");
        return json.is_object() && json.contains(left) && json[left] != 0;
    });
    ASSERT_TRUE(battery) << "the earbuds' batteries were not heard";
    const auto info = nlohmann::json::parse(battery->payload)["info"];
    if (airpods)
    {
        EXPECT_TRUE(airpods->earbuds->WaitForPacket(AapBytes::PrivateKeys, 1));
        EXPECT_EQ(airpods->earbuds->ConnectionCount(), 1);
        EXPECT_EQ(info["capabilities"]["battery"]["left"]["battery"], 100) << info.dump();
        EXPECT_EQ(info["model"], 0x2014);
        EXPECT_EQ(info["vendor"], 0x004C);
    }
    else
    {
        EXPECT_EQ(galaxy->earbuds->ConnectionCount(), 1);
        EXPECT_EQ(info["capabilities"]["battery"]["left"]["battery"], 90) << info.dump();
        EXPECT_NE(info["model"], 0x0100) << "the model is the PnP product id";
    }

    // The list heard last, once everything the change led to has gone out.
    std::vector<Message> heard = listener.Skipped();
    heard.push_back(*battery);
    const std::string listed = requester.Ask(R"({"method":"GetDevices"})");
    EXPECT_TRUE(WaitUntil([&] {
        if (auto next = listener.Next(std::chrono::milliseconds(0)))
            heard.push_back(*next);
        const auto last = std::find_if(heard.rbegin(), heard.rend(),
                                       [](const Message& m) { return m.payload.starts_with(R"({"headphones")"); });
        return last != heard.rend() && last->payload == listed;
    })) << "the list heard last is not " << listed;
    // The list with the paired headset, without it as its device is made
    // again, and with the new device: once each.
    std::vector<std::string> lists;
    for (const auto& message : heard)
        if (message.payload.starts_with(R"({"headphones")"))
            lists.push_back(message.payload);
    ASSERT_EQ(lists.size(), 3u) << ::testing::PrintToString(lists);
    EXPECT_NE(lists[0].find(A), std::string::npos) << lists[0];
    EXPECT_EQ(lists[1], R"({"headphones":[]})");
    const auto device = nlohmann::json::parse(listed)["headphones"][0];
    EXPECT_EQ(device["model"], info["model"]);
    EXPECT_EQ(device["vendor"], info["vendor"]);
    EXPECT_TRUE(device["connected"].get<bool>());
}

const LateIdentity LateIdentities[] = {{"AirPods", false}, {"GalaxyBuds", true}};

void PrintTo(const LateIdentity& row, std::ostream* out)
{
    *out << row.name;
}

INSTANTIATE_TEST_SUITE_P(AfterThePairing, DevicesLearningWhatAHeadsetIs, ::testing::ValuesIn(LateIdentities),
                         [](const ::testing::TestParamInfo<LateIdentity>& info) { return info.param.name; });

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
