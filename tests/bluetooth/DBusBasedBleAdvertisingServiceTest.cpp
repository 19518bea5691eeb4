#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>

#include "bluetooth/BluezConnection.h"
#include "bluetooth/DBusBasedBleAdvertisingService.h"
#include "bluetooth/DBusService.h"
#include "rigs/BluezMock.h"
#include "rigs/DBusDaemon.h"
#include "rigs/EventRecorder.h"
#include "rigs/Footprint.h"
#include "rigs/OutputCapture.h"
#include "rigs/OutputPipe.h"
#include "rigs/QueueHold.h"

using namespace HushwaverCore;
using namespace HushwaverRigs;
using ManufacturerData = std::map<uint16_t, std::vector<uint8_t>>;

namespace
{
const std::string Adapter = "/org/bluez/hci0";
const std::string A = "11:22:33:44:55:66";
const std::string B = "11:22:33:44:55:77";

// A published advertisement as "<address> <rssi> <company>:<bytes>..."
std::string Line(const BleAdertisingData& data)
{
    std::string line = data.address + " " + std::to_string(data.rssi);
    for (const auto& [company, bytes] : data.manufacturerData)
    {
        line += " " + std::to_string(company) + ":";
        for (uint8_t b : bytes)
            line += std::to_string(b) + ".";
    }
    return line;
}

BluezDevice Advertiser(const std::string& address, ManufacturerData data, int16_t rssi)
{
    BluezDevice device;
    device.address = address;
    device.paired = false;
    device.manufacturerData = std::move(data);
    device.rssi = rssi;
    return device;
}

sdbus::Variant DataVariant(const ManufacturerData& data)
{
    std::map<uint16_t, sdbus::Variant> map;
    for (const auto& [company, bytes] : data)
        map[company] = sdbus::Variant(bytes);
    return sdbus::Variant(map);
}

// The object exists and the service follows its data: changes from now on are seen.
bool WaitTracked(DBusService& service, const std::string& path)
{
    return WaitUntil([&] {
        auto devices = service.GetDevices();
        auto it = devices.find(path);
        return it != devices.end() && it->second->ManufacturerDataChanged.ListenerCount() > 0;
    });
}

// Advertisements of different objects come on different threads: compare them per address.
std::vector<std::string> Sorted(std::vector<std::string> lines)
{
    std::stable_sort(lines.begin(), lines.end(),
                     [](const std::string& a, const std::string& b) { return a.substr(0, 17) < b.substr(0, 17); });
    return lines;
}

class BleServiceTest : public ::testing::Test
{
protected:
    PrivateBuses buses;
    BluezMock bluez;
};
} // namespace

TEST_F(BleServiceTest, PublishesManufacturerDataOfNewDeviceObjects)
{
    bluez.AddAdapter("hci0");
    // Known before listening starts: never looked at.
    std::string old = bluez.AddDevice("hci0", Advertiser("11:22:33:44:55:00", {{0x004C, {0x01}}}, -50));
    DBusService service;
    DBusBasedBleAdvertisingService ble(service);
    EventRecorder<std::string> seen(ble.AdvertisingDataReceived, Line);
    ble.StartListening();
    ble.StartListening(); // twice: still one subscription
    ble.StartScan(true);
    EXPECT_EQ(bluez.Calls(Adapter), (std::vector<std::string>{"SetDiscoveryFilter", "StartDiscovery"}));
    auto filter = bluez.CallArguments(Adapter, "SetDiscoveryFilter").at(0).at(0).get<std::map<std::string, sdbus::Variant>>();
    EXPECT_EQ(filter.at("Transport").get<std::string>(), "le");
    EXPECT_TRUE(filter.at("DuplicateData").get<bool>());

    std::string a = bluez.AddDevice("hci0", Advertiser(A, {{0x004C, {0x07, 0x19}}, {0x0006, {0x02}}}, -300));
    ASSERT_TRUE(seen.WaitForCount(1));
    // An object without data publishes only once its data is set.
    std::string b = bluez.AddDevice("hci0", Advertiser(B, {}, -70));
    ASSERT_TRUE(WaitTracked(service, b));
    bluez.SetProperties(old, "org.bluez.Device1", {{"ManufacturerData", DataVariant({{0x004C, {0x09}}})}});
    bluez.SetProperties(a, "org.bluez.Device1", {{"RSSI", sdbus::Variant(int16_t{-40})}});
    bluez.SetProperties(a, "org.bluez.Device1", {{"ManufacturerData", DataVariant({{0x004C, {0x08}}})}});
    bluez.SetProperties(b, "org.bluez.Device1", {{"ManufacturerData", DataVariant({{0x0075, {0x42}}})}});
    ASSERT_TRUE(seen.WaitForCount(3));
    // -300 cut to 8 bits is -44.
    EXPECT_EQ(Sorted(seen.Values()),
              (std::vector<std::string>{A + " -44 6:2. 76:7.25.", A + " -40 76:8.", B + " -70 117:66."}));
}

TEST_F(BleServiceTest, ADeviceSeenAgainIsTrackedOnceWithTheNewObject)
{
    bluez.AddAdapter("hci0");
    DBusService service;
    DBusBasedBleAdvertisingService ble(service);
    EventRecorder<std::string> seen(ble.AdvertisingDataReceived, Line);
    ble.StartListening();
    ble.StartScan(true);
    std::string a = bluez.AddDevice("hci0", Advertiser(A, {{0x004C, {0x01}}}, -50));
    ASSERT_TRUE(seen.WaitForCount(1));
    bluez.RemoveDevice(a);
    ASSERT_TRUE(WaitUntil([&] { return service.GetDevices().empty(); }));
    bluez.AddDevice("hci0", Advertiser(A, {{0x004C, {0x02}}}, -51));
    ASSERT_TRUE(seen.WaitForCount(2));
    // A report of the same address through another object replaces the entry
    // too (the object re-reads what BlueZ holds, so BlueZ holds that report).
    bluez.SetProperties(a, "org.bluez.Device1", {{"ManufacturerData", DataVariant({{0x004C, {0x03}}})}});
    ASSERT_TRUE(seen.WaitForCount(3));
    // The object announced again stays the one tracked: only a report that
    // differs from what it holds is published.
    for (uint8_t data : {0x03, 0x04})
        bluez.EmitInterfacesAdded(a, {{"org.bluez.Device1",
                                       {{"Address", sdbus::Variant(A)},
                                        {"RSSI", sdbus::Variant(static_cast<int16_t>(-51))},
                                        {"ManufacturerData", DataVariant({{0x004C, {data}}})}}}});
    ASSERT_TRUE(seen.WaitForCount(4));
    ASSERT_TRUE(WaitTracked(service, a));
    bluez.SetProperties(a, "org.bluez.Device1", {{"ManufacturerData", DataVariant({{0x004C, {0x05}}})}});
    ASSERT_TRUE(seen.WaitForCount(5));
    // Give a duplicate publication the chance to show up before looking.
    bluez.AddDevice("hci0", Advertiser(B, {{0x004C, {0x06}}}, -1));
    ASSERT_TRUE(seen.WaitForCount(6));
    EXPECT_EQ(seen.Values(), (std::vector<std::string>{A + " -50 76:1.", A + " -51 76:2.", A + " -51 76:3.",
                                                       A + " -51 76:4.", A + " -51 76:5.", B + " -1 76:6."}));
}

// An address is tracked with the object that took it last. The removal of an
// object that was replaced, by a headset paired again while the old object's
// work is held up, or by its object on a second adapter, leaves the new
// object tracked: its data is still published.
TEST_F(BleServiceTest, TheRemovalOfAnObjectLeavesTheObjectThatTookItsPlace)
{
    bluez.AddAdapter("hci0");
    bluez.AddAdapter("hci1");
    DBusService service;
    DBusBasedBleAdvertisingService ble(service);
    EventRecorder<std::string> seen(ble.AdvertisingDataReceived, Line);
    ble.StartListening();
    ble.StartScan(true);
    auto published = [&](const std::string& line) { return WaitUntil([&] { return seen.Count(line) == 1; }); };
    // Every object of the case's headset is gone but the one whose path it returns.
    struct Case
    {
        const char* name;
        std::string address;
        std::function<std::string(const std::string& address)> replace;
    };
    const Case cases[] = {
        {"paired again while the old object's work is held up", A,
         [&](const std::string& address) {
             const std::string path = bluez.AddDevice("hci0", Advertiser(address, {{0x004C, {0x01}}}, -50));
             EXPECT_TRUE(published(address + " -50 76:1."));
             QueueHold hold(*service.GetDevices().at(path)->Queue());
             bluez.RemoveDevice(path);
             bluez.AddDevice("hci0", Advertiser(address, {{0x004C, {0x02}}}, -51));
             // Past another headset's announcement, the new object has had
             // its chance to be announced while the old one is held.
             bluez.AddDevice("hci0", Advertiser("11:22:33:44:55:99", {{0x004C, {0x09}}}, -9));
             EXPECT_TRUE(published("11:22:33:44:55:99 -9 76:9."));
             return path;
         }},
        {"seen on a second adapter, then gone from the first", B,
         [&](const std::string& address) {
             const std::string first = bluez.AddDevice("hci0", Advertiser(address, {{0x004C, {0x01}}}, -50));
             EXPECT_TRUE(published(address + " -50 76:1."));
             const std::string second = bluez.AddDevice("hci1", Advertiser(address, {{0x004C, {0x02}}}, -51));
             EXPECT_TRUE(published(address + " -51 76:2."));
             const auto firstObject = service.GetDevices().at(first);
             bluez.RemoveDevice(first);
             EXPECT_TRUE(WaitUntil([&] { return service.GetDevices().count(first) == 0; }));
             BluezConnection::Current()->Flush();
             firstObject->Queue()->Drain();
             return second;
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = c.replace(c.address);
        bluez.SetProperties(path, "org.bluez.Device1", {{"ManufacturerData", DataVariant({{0x004C, {0x05}}})}});
        EXPECT_TRUE(published(c.address + " -51 76:5.")) << ::testing::PrintToString(seen.Values());
    }
}

TEST_F(BleServiceTest, StopScanEndsPublishingAndDiscovery)
{
    bluez.AddAdapter("hci0");
    DBusService service;
    DBusBasedBleAdvertisingService ble(service);
    EventRecorder<std::string> seen(ble.AdvertisingDataReceived, Line);
    ble.StartListening();
    ble.StartScan(true);
    std::string a = bluez.AddDevice("hci0", Advertiser(A, {{0x004C, {0x01}}}, -50));
    ASSERT_TRUE(seen.WaitForCount(1));
    bluez.ClearCalls(Adapter);
    ble.StopScan();
    ASSERT_TRUE(bluez.WaitForCall(Adapter, "StopDiscovery"));
    bluez.SetProperties(a, "org.bluez.Device1", {{"ManufacturerData", DataVariant({{0x004C, {0x02}}})}});
    bluez.AddDevice("hci0", Advertiser(B, {{0x004C, {0x03}}}, -50));
    ASSERT_TRUE(WaitUntil([&] { return service.GetDevices().size() == 2; }));
    ASSERT_TRUE(WaitUntil([&] { return service.GetDevices().begin()->second->GetManufacturerData().at(0x004C)[0] == 2; }));
    EXPECT_EQ(seen.Values().size(), 1u);

    // Power changes while not scanning: only the power-off line.
    OutputCapture output;
    bluez.SetAdapterPowered("hci0", false);
    ASSERT_TRUE(output.WaitForOut("[DBus] Bluetooth adapter powered OFF, scanning stopped\n"));
    bluez.SetAdapterPowered("hci0", true);
    ASSERT_TRUE(WaitUntil([&] { return service.GetAdapter().IsPowered(); }));
    EXPECT_FALSE(output.WaitForOut("restarting", std::chrono::milliseconds(300)));
}

TEST_F(BleServiceTest, NotReadyWaitsForPowerAndRestartsAfterIt)
{
    bluez.AddAdapter("hci0", false);
    DBusService service;
    DBusBasedBleAdvertisingService ble(service);
    EventRecorder<std::string> seen(ble.AdvertisingDataReceived, Line);
    OutputCapture output;
    bluez.FailMethod(Adapter, "org.bluez.Adapter1", "StartDiscovery", "org.bluez.Error.NotReady", "Resource Not Ready");
    bluez.FailMethod(Adapter, "org.bluez.Adapter1", "SetDiscoveryFilter", "org.bluez.Error.Failed", "filter refused");
    ble.StartListening();
    EXPECT_NO_THROW(ble.StartScan(true));
    EXPECT_NE(output.Err().find("Warning: Bluetooth adapter is powered OFF. Waiting for adapter to be enabled...\n"),
              std::string::npos);
    EXPECT_NE(output.Out().find("Note: Could not set discovery filter (may already be set): filter refused\n"),
              std::string::npos);

    bluez.RestoreMethod(Adapter, "org.bluez.Adapter1", "StartDiscovery");
    bluez.RestoreMethod(Adapter, "org.bluez.Adapter1", "SetDiscoveryFilter");
    bluez.ClearCalls(Adapter);
    bluez.SetAdapterPowered("hci0", true);
    ASSERT_TRUE(output.WaitForOut("[DBus] Bluetooth adapter powered ON, restarting scan...\n"));
    ASSERT_TRUE(output.WaitForOut("[DBus] Scan successfully restarted\n"));
    EXPECT_EQ(bluez.Calls(Adapter), (std::vector<std::string>{"SetDiscoveryFilter", "StartDiscovery"}));
    // Listening restarted too: one subscription, one publication per change.
    bluez.AddDevice("hci0", Advertiser(A, {{0x004C, {0x01}}}, -50));
    ASSERT_TRUE(seen.WaitForCount(1));
    bluez.AddDevice("hci0", Advertiser(B, {{0x004C, {0x02}}}, -50));
    ASSERT_TRUE(seen.WaitForCount(2));
    EXPECT_EQ(seen.Values().size(), 2u);
}

TEST_F(BleServiceTest, InProgressJoinsAndOtherErrorsReachTheCaller)
{
    bluez.AddAdapter("hci0", true);
    DBusService service;
    {
        DBusBasedBleAdvertisingService ble(service);
        OutputCapture output;
        bluez.FailMethod(Adapter, "org.bluez.Adapter1", "StartDiscovery", "org.bluez.Error.InProgress", "busy");
        ble.StartScan(true);
        EXPECT_NE(output.Out().find("Note: Discovery already in progress (joining existing scan)\n"),
                  std::string::npos);
        // Scanning is set: a power cycle restarts it.
        bluez.SetAdapterPowered("hci0", false);
        bluez.SetAdapterPowered("hci0", true);
        ASSERT_TRUE(output.WaitForOut("[DBus] Bluetooth adapter powered ON, restarting scan...\n"));
        ASSERT_TRUE(output.WaitForOut("[DBus] Scan successfully restarted\n"));
    }
    {
        DBusBasedBleAdvertisingService ble(service);
        OutputCapture output;
        bluez.FailMethod(Adapter, "org.bluez.Adapter1", "StartDiscovery", "org.bluez.Error.Failed", "broken");
        try
        {
            ble.StartScan(true);
            ADD_FAILURE() << "no error";
        }
        catch (const sdbus::Error& e)
        {
            EXPECT_EQ(e.getName(), "org.bluez.Error.Failed");
        }
        // Not scanning: a power-on restarts nothing.
        bluez.SetAdapterPowered("hci0", false);
        ASSERT_TRUE(output.WaitForOut("[DBus] Bluetooth adapter powered OFF, scanning stopped\n"));
        bluez.SetAdapterPowered("hci0", true);
        ASSERT_TRUE(WaitUntil([&] { return service.GetAdapter().IsPowered(); }));
        EXPECT_FALSE(output.WaitForOut("restarting", std::chrono::milliseconds(300)));
    }
}

// A stop made once a power-on has set a restart going, before the restart's
// delay is over, wins: nothing is started again. The restart is held short of
// its delay (its line waits in front of a full standard output) until the
// stop is made, so the stop comes in time however slow the machine.
TEST_F(BleServiceTest, AStopDuringTheRestartDelayWins)
{
    bluez.AddAdapter("hci0", true);
    DBusService service;
    DBusBasedBleAdvertisingService ble(service);
    ble.StartListening();
    ble.StartScan(true);
    bool held = false;
    bool stopped = false;
    std::vector<std::string> calls;
    std::string out;
    {
        OutputPipe output;
        output.Fill();
        bluez.EmitPropertiesChanged(Adapter, "org.bluez.Adapter1", {{"Powered", sdbus::Variant(true)}});
        held = WaitUntil([] { return WaitsToWrite(::getpid(), STDOUT_FILENO); });
        ble.StopScan();
        stopped = bluez.WaitForCall(Adapter, "StopDiscovery");
        bluez.ClearCalls(Adapter);
        out = output.DrainUntil("[DBus] Bluetooth adapter powered ON, restarting scan...\n");
        // The restart's delay is 100 ms: a restart would be under way well
        // within this.
        out += output.DrainUntil("[DBus] Scan successfully restarted", 1000ms);
        calls = bluez.Calls(Adapter);
    }
    out.erase(0, out.find_first_not_of('x')); // what filled the pipe
    ASSERT_TRUE(held) << "the power-on's line was never written";
    ASSERT_TRUE(stopped);
    EXPECT_EQ(out.find("[DBus] Scan successfully restarted"), std::string::npos) << out;
    EXPECT_EQ(calls, std::vector<std::string>{});
}

TEST_F(BleServiceTest, WithoutAnAdapterTheScanWaitsForOne)
{
    DBusService service;
    DBusBasedBleAdvertisingService ble(service);
    EventRecorder<std::string> seen(ble.AdvertisingDataReceived, Line);
    OutputCapture output;
    ble.StartListening();
    ble.StartScan(true);
    EXPECT_EQ(output.Out(), "");
    EXPECT_EQ(output.Err(), "");
    ble.StopScan();
    EXPECT_NE(output.Out().find("Note: Could not stop discovery (may be used by other processes): No Bluetooth "
                                "adapter is available\n"),
              std::string::npos);

    ble.StartListening();
    ble.StartScan(true);
    bluez.AddAdapter("hci0", true);
    ASSERT_TRUE(output.WaitForOut("[DBus] Scan successfully restarted\n"));
    EXPECT_EQ(bluez.Calls(Adapter), (std::vector<std::string>{"SetDiscoveryFilter", "StartDiscovery"}));
    bluez.AddDevice("hci0", Advertiser(A, {{0x004C, {0x01}}}, -50));
    ASSERT_TRUE(seen.WaitForCount(1));
}

// Destroyed while a restart waits out its delay: the destructor stops
// discovery without waiting and no restart follows. The power-on's listener
// is held (its line waits in front of a full standard output) until the
// destruction waits for it, so the restart is set going with the
// destruction already under way, however slow the machine.
TEST_F(BleServiceTest, DestroyedWhileARestartWaits)
{
    bluez.AddAdapter("hci0", true);
    DBusService service;
    auto ble = std::make_unique<DBusBasedBleAdvertisingService>(service);
    ble->StartListening();
    ble->StartScan(true);
    Event<bool>& powered = service.GetAdapter().PoweredChanged;
    const size_t listeners = powered.ListenerCount();
    bool held = false;
    bool waiting = false;
    bool destroyed = false;
    std::string out;
    {
        OutputPipe output;
        output.Fill();
        bluez.EmitPropertiesChanged(Adapter, "org.bluez.Adapter1", {{"Powered", sdbus::Variant(true)}});
        held = WaitUntil([] { return WaitsToWrite(::getpid(), STDOUT_FILENO); });
        bluez.ClearCalls(Adapter);
        auto destruction = std::async(std::launch::async, [&ble] { ble.reset(); });
        // Its listener is gone from the event: the destructor waits for the call in progress.
        waiting = WaitUntil([&] { return powered.ListenerCount() == listeners - 1; });
        out = output.DrainUntil("[DBus] Bluetooth adapter powered ON, restarting scan...\n");
        // The destructor joins the restarts: whatever one did is done.
        destroyed = destruction.wait_for(Patience) == std::future_status::ready;
        out += output.Drain();
    }
    out.erase(0, out.find_first_not_of('x')); // what filled the pipe
    ASSERT_TRUE(held) << "the power-on's line was never written";
    ASSERT_TRUE(waiting) << "the destruction never began";
    ASSERT_TRUE(destroyed) << "the destructor waited for the restart";
    EXPECT_EQ(out.find("[DBus] Scan successfully restarted"), std::string::npos) << out;
    EXPECT_EQ(bluez.Calls(Adapter), std::vector<std::string>{"StopDiscovery"});
}

// A stop made on the BlueZ thread while a power-on restart waits for BlueZ's
// answer: the thread that delivers that answer must never wait for the
// restart, and the stop holds once the restart is over.
TEST_F(BleServiceTest, AStopOnTheBlueZThreadDuringARestartsCallWins)
{
    bluez.AddAdapter("hci0", true);
    DBusService service;
    DBusBasedBleAdvertisingService ble(service);
    ble.StartListening();
    ble.StartScan(true);
    // The restart's first call is held in BlueZ until the stop is made.
    bluez.HoldMethod(Adapter, "org.bluez.Adapter1", "SetDiscoveryFilter", "a{sv}");
    bluez.ClearCalls(Adapter);
    OutputCapture output;
    bluez.EmitPropertiesChanged(Adapter, "org.bluez.Adapter1", {{"Powered", sdbus::Variant(true)}});
    ASSERT_TRUE(bluez.WaitForHeldCall());

    auto stopped = std::make_shared<std::promise<void>>();
    std::future<void> done = stopped->get_future();
    BluezConnection::Current()->Post([&ble, stopped] {
        ble.StopScan();
        stopped->set_value();
    });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the BlueZ thread is stuck";
    bluez.ReleaseHeldCalls();
    // The restart saw the stop and stopped the discovery it had started.
    const std::vector<std::string> expected{"SetDiscoveryFilter", "StopDiscovery", "StartDiscovery", "StopDiscovery"};
    EXPECT_TRUE(WaitUntil([&] { return bluez.Calls(Adapter) == expected; })) << testing::PrintToString(bluez.Calls(Adapter));
    EXPECT_FALSE(output.WaitForOut("[DBus] Scan successfully restarted", std::chrono::milliseconds(300)));
}

// A stop and a new start (the popup animation switched off and on) while a
// restart after power-on waits for its discovery calls: the newer start
// stands, with its listeners and the scan on, in whatever order BlueZ's
// answers come. The restart's answers and the start's race, so the case is
// played a few times.
TEST_F(BleServiceTest, AStopAndAStartDuringARestartWinOverIt)
{
    bluez.AddAdapter("hci0", true);
    DBusService service;
    DBusBasedBleAdvertisingService ble(service);
    ble.StartListening();
    ble.StartScan(true);
    for (int round = 0; round < 5; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        OutputCapture output;
        // The restart's first call goes out 100 ms later and gets no answer
        // while BlueZ holds it.
        bluez.HoldMethod(Adapter, "org.bluez.Adapter1", "SetDiscoveryFilter", "a{sv}");
        bluez.ClearCalls(Adapter);
        bluez.EmitPropertiesChanged(Adapter, "org.bluez.Adapter1", {{"Powered", sdbus::Variant(true)}});
        ASSERT_TRUE(output.WaitForOut("[DBus] Bluetooth adapter powered ON, restarting scan...\n"));
        ASSERT_TRUE(bluez.WaitForHeldCall());
        ble.StopScan();
        ASSERT_EQ(service.DeviceInfoAdded.ListenerCount(), 0u);
        auto start = std::async(std::launch::async, [&] {
            ble.StartListening();
            ble.StartScan(true);
        });
        // Released once the start has begun (it listens first): a restart
        // answered before would end with the stop, and leave the scan to the
        // start. Its calls may reach BlueZ before or after the release.
        ASSERT_TRUE(WaitUntil([&] { return service.DeviceInfoAdded.ListenerCount() > 0; }));
        bluez.ReleaseHeldCalls();
        start.get();
        ASSERT_TRUE(WaitUntil([&] {
            auto calls = bluez.Calls(Adapter);
            return std::count(calls.begin(), calls.end(), "StartDiscovery") == 2;
        }));
        // The scan ends up running, as the restart says, and nothing undoes
        // the start afterwards.
        EXPECT_TRUE(output.WaitForOut("[DBus] Scan successfully restarted\n"));
        EXPECT_FALSE(WaitUntil([&] { return service.DeviceInfoAdded.ListenerCount() == 0; },
                               std::chrono::milliseconds(500)));
        const auto calls = bluez.Calls(Adapter);
        EXPECT_EQ(calls.back(), "StartDiscovery") << ::testing::PrintToString(calls);
    }
}
