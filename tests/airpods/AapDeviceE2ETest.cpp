// A pair of AirPods end to end: BlueZ (dbusmock) says they are connected, the
// service reaches the simulated earbuds through the Bluetooth stand-in, and a
// user interface on the WebSocket sees what the earbuds report.

#include <algorithm>
#include <cctype>
#include <functional>
#include <ostream>
#include <sstream>

#include <gtest/gtest.h>

#include "airpods/AirPodsE2ERig.h"
#include "rigs/OutputCapture.h"

using namespace HushwaverRigs;
using nlohmann::json;

namespace
{
const std::vector<Packet> StartPackets2014 = {AapBytes::Init, AapBytes::NotificationsEf, AapBytes::NotificationsFf,
                                              AapBytes::InitExt, AapBytes::PrivateKeys};

std::string Upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// The battery of AapBytes::Battery as the device JSON shows it.
const json ExpectedBattery = json::parse(R"({
    "case": {"battery": 60, "charging": false, "status": 2},
    "left": {"battery": 100, "charging": false, "status": 2},
    "readonly": true,
    "right": {"battery": 90, "charging": true, "status": 2},
    "single": {"battery": 0, "charging": false, "status": 0}})");

std::string Describe(const std::vector<Packet>& packets)
{
    std::string text;
    for (const auto& p : packets)
        text += HexText(p) + "\n";
    return text;
}

class AapDeviceE2E : public ::testing::Test
{
protected:
    void Start(AirPodsWorld::Options options = {})
    {
        world = std::make_unique<AirPodsWorld>(options);
    }

    // Connects through BlueZ and waits for the whole start sequence.
    void ConnectAndWaitForStart(int connection, const std::vector<Packet>& expected)
    {
        world->SetConnected(true);
        ASSERT_TRUE(world->peer.WaitForConnectionCount(connection)) << world->service->Output();
        ASSERT_TRUE(world->peer.WaitForPacketCount(expected.size(), connection, 8000ms))
            << Describe(world->peer.ReceivedOn(connection));
        // The start sequence is over (nothing more will follow) once this is logged.
        if (connection == 1)
        {
            ASSERT_TRUE(world->service->WaitForOutput("_client started from PropertiesChanged", 8000ms));
        }
        EXPECT_EQ(world->peer.ReceivedOn(connection), expected)
            << "received:\n" << Describe(world->peer.ReceivedOn(connection));
    }

    std::unique_ptr<AirPodsWorld> world;
};

TEST_F(AapDeviceE2E, ConnectingSendsTheStartPacketsAndStoresTheKeysWhereNoOneSeesThem)
{
    Start({.configToml = "[hushwaver]\nlogLevel = 0\n"});
    ConnectAndWaitForStart(1, StartPackets2014);

    // The earbuds answered the key request; both keys land in the device's table.
    ASSERT_TRUE(WaitUntil([&] { return world->Config().find(AapBytes::EncHex) != std::string::npos; }, 5000ms))
        << world->Config();
    const std::string config = world->Config();
    EXPECT_NE(config.find("[AA_BB_CC_DD_EE_FF]"), std::string::npos) << config;
    EXPECT_NE(config.find(std::string("irk = '") + AapBytes::IrkHex + "'"), std::string::npos) << config;
    EXPECT_NE(config.find(std::string("enc = '") + AapBytes::EncHex + "'"), std::string::npos) << config;

    // Every socket heard of both stores, without the values.
    std::vector<json> seen;
    auto encUpdate = WaitForJson(*world->client, [](const json& m) {
        return m.contains("settings") && m["settings"].contains(AirPodsSection) &&
               m["settings"][AirPodsSection].contains("enc");
    }, 8000ms, &seen);
    ASSERT_TRUE(encUpdate.has_value());
    EXPECT_TRUE((*encUpdate)["settings"][AirPodsSection]["enc"].is_null()) << encUpdate->dump();

    // Settings replies leave them out.
    json all = Request(*world->client, {{"method", "GetSettingsAll"}, {"arguments", json::object()}}, "settings");
    json section = Request(*world->client,
                           {{"method", "GetSettings"}, {"arguments", {{"container", AirPodsSection}}}}, "settings");
    json irk = Request(*world->client,
                       {{"method", "GetSetting"}, {"arguments", {{"container", AirPodsSection}, {"setting", "irk"}}}},
                       "settings");
    EXPECT_TRUE(irk["settings"][AirPodsSection]["irk"].is_null()) << irk.dump();

    // Nothing that left the process carries either key, in any case.
    std::string leftTheProcess = all.dump() + section.dump() + irk.dump() + world->service->Output();
    for (const auto& m : seen)
        leftTheProcess += m.dump();
    for (const std::string key : {AapBytes::IrkHex, AapBytes::EncHex})
    {
        EXPECT_EQ(leftTheProcess.find(key), std::string::npos) << key;
        EXPECT_EQ(Upper(leftTheProcess).find(Upper(key)), std::string::npos) << key;
    }
}

TEST_F(AapDeviceE2E, BatteryAndFirmwareReachTheUserInterface)
{
    Start();
    ConnectAndWaitForStart(1, StartPackets2014);

    ASSERT_TRUE(world->peer.Send(AapBytes::Battery));
    auto changed = WaitForJson(*world->client, [](const json& m) { return HasCapability(m, "battery"); });
    ASSERT_TRUE(changed.has_value());
    EXPECT_EQ((*changed)["info"]["capabilities"]["battery"], ExpectedBattery) << changed->dump();
    EXPECT_EQ((*changed)["info"]["address"], AirPodsAddress);

    json active = Request(*world->client, {{"method", "GetActiveDeviceInfo"}, {"arguments", json::object()}}, "info");
    EXPECT_EQ(active["info"]["capabilities"]["battery"], ExpectedBattery) << active.dump();
    EXPECT_EQ(active["info"]["model"], 0x2014);
    EXPECT_EQ(active["info"]["vendor"], 76);

    // Firmware texts come from the earbuds: one of them is not UTF-8.
    ASSERT_TRUE(world->peer.Send(AapBytes::FirmwarePacket(
        {"Test AirPods", "A2084", "Apple Inc.", "SERIAL1", "6F21", "6F21", "1.0.0", "com.apple.accessory.updater",
         "LEFT\xff\xfe", "RIGHT1", "7A"})));
    auto firmware = WaitForJson(*world->client, [](const json& m) { return HasCapability(m, "firmwareInfo"); });
    ASSERT_TRUE(firmware.has_value());
    const json expected = {
        {"name", "Test AirPods"}, {"model", "A2084"}, {"manufacturer", "Apple Inc."}, {"serial", "SERIAL1"},
        {"ver1", "6F21"}, {"ver2", "6F21"}, {"hwRev", "1.0.0"}, {"updaterId", "com.apple.accessory.updater"},
        {"leftSerial", "LEFT\xef\xbf\xbd\xef\xbf\xbd"}, {"rightSerial", "RIGHT1"}, {"ver3", "7A"},
        {"readonly", true}};
    EXPECT_EQ((*firmware)["info"]["capabilities"]["firmwareInfo"], expected) << firmware->dump();
    // The battery is still there beside it.
    EXPECT_EQ((*firmware)["info"]["capabilities"]["battery"], ExpectedBattery);

    active = Request(*world->client, {{"method", "GetActiveDeviceInfo"}, {"arguments", json::object()}}, "info");
    EXPECT_EQ(active["info"]["capabilities"]["firmwareInfo"], expected) << active.dump();
    json all = Request(*world->client, {{"method", "GetAll"}, {"arguments", json::object()}}, "headphones");
    EXPECT_EQ(all["info"]["capabilities"]["firmwareInfo"], expected) << all.dump();
}

TEST_F(AapDeviceE2E, ALinkDroppedByTheEarbudsIsReconnectedWithTheStartPacketsAgain)
{
    Start();
    ConnectAndWaitForStart(1, StartPackets2014);
    ASSERT_TRUE(world->peer.Send(AapBytes::Battery));
    ASSERT_TRUE(WaitForJson(*world->client, [](const json& m) { return HasCapability(m, "battery"); }));

    world->peer.DropLink();
    ASSERT_TRUE(world->peer.WaitForConnectionCount(2, 8000ms)) << world->service->Output();
    ASSERT_TRUE(world->peer.WaitForPacketCount(StartPackets2014.size(), 2, 8000ms));
    EXPECT_EQ(world->peer.ReceivedOn(2), StartPackets2014) << Describe(world->peer.ReceivedOn(2));
    EXPECT_TRUE(world->service->WaitForOutput("client connection lost while still reported as connected"));

    // The new link works both ways.
    ASSERT_TRUE(world->peer.Send(AapBytes::Battery));
    json active = Request(*world->client, {{"method", "GetActiveDeviceInfo"}, {"arguments", json::object()}}, "info");
    EXPECT_TRUE(active["info"]["connected"].get<bool>());
}

TEST_F(AapDeviceE2E, DisconnectingRemovesBatteryAndFirmwareFromTheDevice)
{
    Start();
    ConnectAndWaitForStart(1, StartPackets2014);
    ASSERT_TRUE(world->peer.Send(AapBytes::Battery));
    ASSERT_TRUE(world->peer.Send(AapBytes::FirmwarePacket({"Test AirPods", "A2084"})));
    ASSERT_TRUE(WaitForJson(*world->client, [](const json& m) {
        return HasCapability(m, "battery") && HasCapability(m, "firmwareInfo");
    }));

    world->SetConnected(false);
    ASSERT_TRUE(WaitForJson(*world->client, [](const json& m) {
        return m.contains("info") && m["info"].empty();
    })) << "no OnActiveDeviceChanged with an empty device";
    ASSERT_TRUE(world->service->WaitForOutput("_client stopped from PropertiesChanged"));
    ASSERT_TRUE(WaitUntil([&] { return !world->peer.IsConnected(); }, 5000ms));

    // Connected again, the device comes back without the old reports: the
    // earbuds have sent nothing on the new link yet.
    world->SetConnected(true);
    auto active = WaitForJson(*world->client, [](const json& m) {
        return IsDeviceInfo(m) && m["info"]["connected"] == true;
    });
    ASSERT_TRUE(active.has_value());
    EXPECT_FALSE(HasCapability(*active, "battery")) << active->dump();
    EXPECT_FALSE(HasCapability(*active, "firmwareInfo")) << active->dump();

    // A report on the new link makes them available again, even an identical one.
    ASSERT_TRUE(world->peer.WaitForConnectionCount(2));
    ASSERT_TRUE(world->peer.WaitForPacketCount(StartPackets2014.size(), 2, 8000ms));
    ASSERT_TRUE(world->peer.Send(AapBytes::FirmwarePacket({"Test AirPods", "A2084"})));
    ASSERT_TRUE(WaitForJson(*world->client, [](const json& m) { return HasCapability(m, "firmwareInfo"); }));
}

// BlueZ reports the link gone and back while the start packets still go out:
// each report is followed in turn with the value it carried, so the client
// stops and starts again on a second link with start packets of its own.
// AirPods paired while the service runs, already connected, start from Init.
TEST_F(AapDeviceE2E, EveryConnectedReportIsFollowedInTurn)
{
    Start();
    const std::string started = "Test AirPods _client started from PropertiesChanged";
    const std::string stopped = "Test AirPods _client stopped from PropertiesChanged";
    const std::string fromInit = "Test AirPods _client started from Init";
    auto clientLines = [&] {
        Lines lines;
        std::istringstream output(world->service->Output());
        for (std::string line; std::getline(output, line);)
            if (const size_t at = line.find("Test AirPods _client "); at != std::string::npos)
                lines.push_back(line.substr(at));
        return lines;
    };

    world->SetConnected(true);
    ASSERT_TRUE(world->peer.WaitForConnectionCount(1)) << world->service->Output();
    // The first start packet has gone out; the rest follow 300 ms apart.
    ASSERT_TRUE(world->peer.WaitForPacketCount(1, 1));
    world->SetConnected(false);
    world->SetConnected(true);

    EXPECT_TRUE(world->peer.WaitForConnectionCount(2, 8000ms)) << "one link only";
    EXPECT_TRUE(WaitUntil([&] { return clientLines().size() >= 3; }, 8000ms));
    EXPECT_EQ(clientLines(), (Lines{started, stopped, started}));
    for (int connection : {1, 2})
    {
        world->peer.WaitForPacketCount(StartPackets2014.size(), connection, 8000ms);
        EXPECT_EQ(world->peer.ReceivedOn(connection), StartPackets2014)
            << "link " << connection << ":\n" << Describe(world->peer.ReceivedOn(connection));
    }

    // BlueZ forgets them (disconnecting them first) and they are paired
    // again, connected.
    const size_t before = clientLines().size();
    const int links = world->peer.ConnectionCount();
    world->bluez.RemoveDevice(world->devicePath);
    ASSERT_TRUE(WaitUntil([&] { return !world->peer.IsConnected(); }));
    world->sandbox.AddDevice(AirPodsWorld::AirPods({.connected = true}));
    EXPECT_TRUE(world->peer.WaitForConnectionCount(links + 1, 8000ms));
    EXPECT_TRUE(WaitUntil([&] { return clientLines().size() >= before + 2; }, 8000ms));
    const Lines lines = clientLines();
    EXPECT_EQ(Lines(lines.begin() + static_cast<std::ptrdiff_t>(std::min(before, lines.size())), lines.end()),
              (Lines{stopped, fromInit}));
}

TEST_F(AapDeviceE2E, StoredKeysLeaveOutTheKeyRequestAndAnOldProductGetsNoExtendedStart)
{
    Start({.modalias = "bluetooth:v004Cp200Fd0A01",
           .configToml = std::string("[AA_BB_CC_DD_EE_FF]\nirk = '") + AapBytes::IrkHex + "'\nenc = '" +
                         AapBytes::EncHex + "'\n"});
    ConnectAndWaitForStart(1, {AapBytes::Init, AapBytes::NotificationsEf, AapBytes::NotificationsFf});
}
} // namespace

namespace
{
// How BlueZ lets go of the AirPods' object and brings them back, connected.
struct ObjectReplacement
{
    const char* name;
    std::function<void(AirPodsWorld&)> replace;
};

const ObjectReplacement Replacements[] = {
    {"RePaired",
     [](AirPodsWorld& world) {
         world.bluez.RemoveDevice(world.devicePath);
         world.devicePath = world.sandbox.AddDevice(AirPodsWorld::AirPods({.connected = true}));
     }},
    {"BluetoothdRestarts",
     [](AirPodsWorld& world) {
         world.bluez.Stop();
         world.bluez.Start();
         world.bluez.AddAdapter(ServiceSandbox::Adapter, true, true);
         world.devicePath = world.sandbox.AddDevice(AirPodsWorld::AirPods({.connected = true}));
     }},
};

void PrintTo(const ObjectReplacement& replacement, std::ostream* out)
{
    *out << replacement.name;
}

class AapDeviceReplacedE2E : public AapDeviceE2E, public ::testing::WithParamInterface<ObjectReplacement>
{
};
} // namespace

// The earbuds drop their link while BlueZ still says connected, and while the
// service reconnects them (a second later, with the start packets) BlueZ lets
// go of their object and brings them back: the old link closes before the new
// object's opens, so the earbuds never hold two, and the new one gets the
// whole start.
TEST_P(AapDeviceReplacedE2E, DuringAReconnectTheEarbudsGetOneLinkAtATime)
{
    Start();
    world->peer.SetKeysReply({}); // the key request stays in every start, the longest one
    ConnectAndWaitForStart(1, StartPackets2014);
    world->peer.DropLink();
    ASSERT_TRUE(world->peer.WaitForConnectionCount(2, 8000ms)) << world->service->Output();

    GetParam().replace(*world);
    ASSERT_TRUE(world->peer.WaitForConnectionCount(3, 10000ms)) << world->service->Output();
    EXPECT_EQ(world->peer.OverlappingConnections(), 0) << world->service->Output();
    ASSERT_TRUE(world->peer.WaitForPacketCount(StartPackets2014.size(), 3, 8000ms));
    EXPECT_EQ(world->peer.ReceivedOn(3), StartPackets2014) << Describe(world->peer.ReceivedOn(3));

    // The user interface lists the headset, connected.
    const json devices = Request(*world->client, {{"method", "GetDevices"}}, "headphones");
    ASSERT_EQ(devices["headphones"].size(), 1u) << devices.dump();
    EXPECT_EQ(devices["headphones"][0]["address"], AirPodsAddress);
    EXPECT_TRUE(devices["headphones"][0]["connected"].get<bool>());
    EXPECT_EQ(world->peer.ConnectionCount(), 3);
}

// The same with the earbuds out of reach, so that the reconnect waits in its
// connection attempt (as while the kernel pages absent earbuds) when BlueZ
// lets go of their object, and the new object's device waits in its own:
// once the earbuds answer, only the new object's link reaches them, with its
// whole start, and the old attempt never completes.
TEST_P(AapDeviceReplacedE2E, EarbudsOutOfReachGetOnlyTheNewObjectsLink)
{
    Start();
    world->peer.SetKeysReply({}); // the key request stays in every start
    ConnectAndWaitForStart(1, StartPackets2014);
    ASSERT_TRUE(world->peer.OutOfReach());
    world->peer.DropLink();
    const auto attempts = [&] { return OutputCapture::Occurrences(world->service->Output(), "Attempt to connect."); };
    ASSERT_TRUE(WaitUntil([&] { return attempts() == 2; }, 8000ms)) << world->service->Output();

    GetParam().replace(*world);
    EXPECT_TRUE(WaitUntil([&] { return attempts() == 3; }, 10000ms)) << world->service->Output();
    world->peer.InReach();
    ASSERT_TRUE(world->peer.WaitForPacketCount(StartPackets2014.size(), 2, 8000ms)) << world->service->Output();
    EXPECT_EQ(world->peer.ReceivedOn(2), StartPackets2014) << Describe(world->peer.ReceivedOn(2));
    EXPECT_FALSE(world->peer.WaitForConnectionCount(3, 1500ms)) << "the old object's attempt reached the earbuds";
    EXPECT_EQ(world->peer.OverlappingConnections(), 0);
    EXPECT_EQ(world->service->Output().find("connect failed"), std::string::npos) << world->service->Output();
}

INSTANTIATE_TEST_SUITE_P(ObjectGoes, AapDeviceReplacedE2E, ::testing::ValuesIn(Replacements),
                         [](const ::testing::TestParamInfo<ObjectReplacement>& info) { return info.param.name; });

namespace
{
// How BlueZ lets go of the AirPods' object for good, and whether the
// AirPods are disconnected first: BlueZ disconnects a headset it forgets,
// while a bluetoothd gone without its shutdown (crashed, killed) leaves
// their link up as their object goes.
struct ObjectRemoval
{
    const char* name;
    std::function<void(AirPodsWorld&)> remove;
    bool disconnectedFirst;
};

const ObjectRemoval Removals[] = {
    {"Forgotten", [](AirPodsWorld& world) { world.bluez.RemoveDevice(world.devicePath); }, true},
    {"BluetoothdGone", [](AirPodsWorld& world) { world.bluez.Stop(); }, false},
};

void PrintTo(const ObjectRemoval& removal, std::ostream* out)
{
    *out << removal.name;
}

class AapDeviceRemovedE2E : public AapDeviceE2E, public ::testing::WithParamInterface<ObjectRemoval>
{
};
} // namespace

// Connected AirPods, the active device, lose their BlueZ object: clients
// hear the active device become none, and nothing more of the departing
// AirPods (no capability of theirs reset while they are still active, unless
// a disconnect came first, which is heard as any disconnect is); the
// earbuds' link closes.
TEST_P(AapDeviceRemovedE2E, ClientsHearOnlyTheActiveDeviceBecomeNone)
{
    Start();
    ConnectAndWaitForStart(1, StartPackets2014);
    ASSERT_TRUE(world->peer.Send(AapBytes::Battery));
    ASSERT_TRUE(WaitForJson(*world->client, [](const json& m) { return HasCapability(m, "battery"); }));

    GetParam().remove(*world);
    std::vector<json> heard;
    const auto none = WaitForJson(
        *world->client, [](const json& m) { return m.contains("info") && m["info"].empty(); }, 8000ms, &heard);
    ASSERT_TRUE(none) << world->service->Output();
    if (GetParam().disconnectedFirst)
        heard.clear();
    EXPECT_TRUE(WaitUntil([&] { return !world->peer.IsConnected(); })) << "the earbuds' link stayed open";
    // Anything still on its way after the link closed.
    WaitForJson(*world->client, [](const json&) { return false; }, 1000ms, &heard);
    for (const auto& message : heard)
        EXPECT_FALSE(IsDeviceInfo(message)) << "the departing AirPods were heard: " << message.dump();
}

INSTANTIATE_TEST_SUITE_P(ObjectGoes, AapDeviceRemovedE2E, ::testing::ValuesIn(Removals),
                         [](const ::testing::TestParamInfo<ObjectRemoval>& info) { return info.param.name; });
