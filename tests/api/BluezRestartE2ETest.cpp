// bluetoothd stopping and starting again under the running service, end to
// end: the real binary, dbusmock's BlueZ stopped and started again on the same
// private system bus, and real WebSocket clients.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "api/ApiClient.h"
#include "rigs/Footprint.h"
#include "rigs/ServiceSandbox.h"

using namespace HushwaverRigs;
using namespace std::chrono_literals;
using Message = ApiClient::Message;

namespace
{
const std::string A = ServiceSandbox::HeadsetAddress;
const std::string B = ServiceSandbox::SecondHeadsetAddress;
const std::string GetDevices = R"({"method":"GetDevices"})";
const std::string NoDevices = R"({"headphones":[]})";

std::string DeviceJson(const std::string& address, const std::string& name, bool connected)
{
    return R"({"address":")" + address + R"(","color":0,"connected":)" + (connected ? "true" : "false") +
           R"(,"model":1,"name":")" + name + R"(","vendor":2578})";
}

const std::string Listed = R"({"headphones":[)" + DeviceJson(A, "Headset A", true) + "," +
                           DeviceJson(B, "Headset B", false) + "]}";

bool Says(const Message& message, const std::string& text)
{
    return message.payload == text;
}

class BluezRestart : public ::testing::Test
{
protected:
    void SetUp() override { AddObjects(); }

    void TearDown() override
    {
        if (HasFailure() && sandbox.HasService())
            std::printf("--- service output ---\n%s\n", sandbox.Service().Output().c_str());
    }

    // What BlueZ knows: the adapter, headset A connected, headset B and a
    // keyboard paired.
    void AddObjects(bool withAdapter = false)
    {
        if (withAdapter)
            sandbox.bluez.AddAdapter(ServiceSandbox::Adapter, true);
        pathA = sandbox.AddDevice(ServiceSandbox::Headset(A, "Headset A", true, 80));
        sandbox.AddDevice(ServiceSandbox::Headset(B, "Headset B", false, std::nullopt));
        sandbox.AddDevice(ServiceSandbox::Keyboard());
    }

    // Polls with requests until the reply is the expected one; broadcasts
    // on the way are passed over.
    bool WaitForDevices(ApiClient& client, const std::string& expected)
    {
        return WaitUntil([&] { return client.Ask(GetDevices) == expected; }, 10s);
    }

    void RestartBlueZ(ApiClient& client)
    {
        sandbox.bluez.Stop();
        EXPECT_TRUE(WaitForDevices(client, NoDevices));
        sandbox.bluez.Start();
        AddObjects(true);
        EXPECT_TRUE(WaitForDevices(client, Listed));
    }

    ServiceSandbox sandbox;
    std::string pathA;
};

} // namespace

// When BlueZ leaves the bus its adapter and headsets go as if it had removed
// them, and every client hears it; when it is back they are there again, the
// headset that reappears connected included, and serve as before.
TEST_F(BluezRestart, ClientsHearBlueZGoAndComeBack)
{
    sandbox.StartService();
    ApiClient client;
    ASSERT_EQ(client.Ask(GetDevices), Listed);
    ASSERT_EQ(client.Ask(R"({"method":"GetActiveDeviceInfo"})").find(R"({"info":{"address":")" + A), 0u);

    sandbox.bluez.Stop();
    EXPECT_TRUE(client.WaitFor([](const Message& m) { return Says(m, R"({"info":{}})"); }));
    EXPECT_TRUE(client.WaitFor(
        [](const Message& m) { return Says(m, R"({"defaultbluetooth":{"enabled":false}})"); }));
    EXPECT_EQ(client.Ask(GetDevices), NoDevices);
    EXPECT_EQ(client.Ask(R"({"method":"GetDefaultBluetoothAdapter"})"), R"({"defaultbluetooth":{"enabled":false}})");
    EXPECT_EQ(client.Ask(R"({"method":"GetActiveDeviceInfo"})"), R"({"info":{}})");

    sandbox.bluez.Start();
    AddObjects(true);
    EXPECT_TRUE(client.WaitFor(
        [](const Message& m) { return Says(m, R"({"defaultbluetooth":{"enabled":true}})"); }));
    EXPECT_TRUE(WaitForDevices(client, Listed));

    // The headsets follow BlueZ again: a connection change of A is heard,
    // and makes it the active device.
    sandbox.bluez.SetProperties(pathA, "org.bluez.Device1", {{"Connected", sdbus::Variant(false)}});
    const std::string disconnected = R"({"headphones":[)" + DeviceJson(A, "Headset A", false) + "," +
                                     DeviceJson(B, "Headset B", false) + "]}";
    EXPECT_TRUE(client.WaitFor([&](const Message& m) { return Says(m, disconnected); }));
    sandbox.bluez.SetProperties(pathA, "org.bluez.Device1", {{"Connected", sdbus::Variant(true)}});
    EXPECT_TRUE(client.WaitFor([](const Message& m) { return m.payload.starts_with(R"({"info":{"address":")" + A); }));
}

// Every restart of BlueZ releases the connections and threads of the objects
// it had: after three of them the service holds as many threads and
// descriptors as before.
TEST_F(BluezRestart, RestartsLeaveNoThreadsOrDescriptorsBehind)
{
    auto& service = sandbox.StartService();
    const pid_t pid = service.GetProcess().Pid();
    ApiClient client;
    ASSERT_EQ(client.Ask(GetDevices), Listed);
    // A first restart starts what is started once (the thread that closes
    // released connections).
    RestartBlueZ(client);
    const Footprint before = FootprintOf(pid);
    ASSERT_GT(before.threads, 0u);

    for (int restart = 0; restart < 3; ++restart)
        RestartBlueZ(client);
    // Released connections close on a thread of their own, a moment later.
    EXPECT_TRUE(HoldsNoMoreThan(pid, before, 10s));
    EXPECT_EQ(client.Ask(GetDevices), Listed);
}
