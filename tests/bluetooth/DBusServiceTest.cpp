#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <utility>

#include "bluetooth/BluezConnection.h"
#include "bluetooth/DBusService.h"
#include "core/Logger.h"
#include "core/SerialQueue.h"
#include "rigs/BluezMock.h"
#include "rigs/DBusDaemon.h"
#include "rigs/EventRecorder.h"
#include "rigs/OutputCapture.h"
#include "rigs/QueueHold.h"

using namespace HushwaverCore;
using namespace HushwaverRigs;
using DevicePtr = std::shared_ptr<DBusDeviceInfo>;

namespace
{
BluezDevice Device(const std::string& address, bool paired)
{
    BluezDevice device;
    device.address = address;
    device.name = "Headset " + address;
    device.paired = paired;
    device.battery = 60;
    return device;
}

// The service's three events in the order they fired, as "<event> <address>".
class Announcements
{
public:
    explicit Announcements(DBusService& service)
    {
        recorder.Record(service.DeviceInfoAdded, As("added"));
        recorder.Record(service.PairedDeviceAdded, As("paired"));
        recorder.Record(service.DeviceRemoved, As("removed"));
    }
    std::vector<std::string> Lines()
    {
        std::vector<std::string> lines;
        for (const auto& [line, device] : recorder.Values())
            lines.push_back(line);
        return lines;
    }
    std::vector<DevicePtr> Devices()
    {
        std::vector<DevicePtr> devices;
        for (const auto& [line, device] : recorder.Values())
            devices.push_back(device);
        return devices;
    }
    bool WaitFor(size_t count, std::chrono::milliseconds timeout = Patience)
    {
        return recorder.WaitForCount(count, timeout);
    }

private:
    using Entry = std::pair<std::string, DevicePtr>;
    static std::function<Entry(const DevicePtr&)> As(const char* what)
    {
        return [what](const DevicePtr& device) { return Entry(std::string(what) + " " + device->GetAddress(), device); };
    }

    EventRecorder<Entry> recorder;
};

class DBusServiceTest : public ::testing::Test
{
protected:
    PrivateBuses buses;
    BluezMock bluez;
};

const std::string A = "00:1A:7D:DA:71:13";
const std::string B = "00:1A:7D:DA:71:14";
} // namespace

TEST(DBusServicePaths, OnlyDeviceObjectsMatch)
{
    const std::pair<const char*, bool> cases[] = {
        {"/org/bluez/hci0/dev_00_1A_7D_DA_71_13", true},
        {"/org/bluez/hci12/dev_AA_BB_CC_DD_EE_FF", true},
        {"/org/bluez/hci0/dev_00_1A_7D_DA_71_13/sep1", false},
        {"/org/bluez/hci0/dev_00_1a_7d_da_71_13", false},
        {"/org/bluez/hci0", false},
        {"/org/bluez/hciX/dev_00_1A_7D_DA_71_13", false},
        {"/org/bluez/hci0/dev_00_1A_7D_DA_71", false},
        {"/org/bluez/hci/dev_00_1A_7D_DA_71_13", false},
        {"/org/bluez/hci0/dev_00_1A_7D_DA_71_13_", false},
        {"/org/bluez/hci0/dev-00_1A_7D_DA_71_13", false},
        {"/org/bluez/hci0/dev_00_1G_7D_DA_71_13", false},
        {"/org/bluez/hci0/dev_00:1A_7D_DA_71_13", false},
        {"x/org/bluez/hci0/dev_00_1A_7D_DA_71_13", false},
        {"/org/bluez/hci0/dev_00_1A_7D_DA_71_13_14", false},
        {"/org/bluez/hci0/dev_00_1A_7D_DA_71_1G", false},
        {"/org/bluez/hci0dev_00_1A_7D_DA_71_13", false},
    };
    for (const auto& [path, expected] : cases)
        EXPECT_EQ(DBusService::IsDevicePath(path), expected) << path;
}

TEST_F(DBusServiceTest, EnumeratesWhatBlueZAlreadyKnows)
{
    bluez.AddAdapter("hci0");
    bluez.AddDevice("hci0", Device(A, true));
    bluez.AddDevice("hci0", Device(B, false));
    // A child object of a device is not a device.
    bluez.EmitInterfacesAdded("/org/bluez/hci0/dev_00_1A_7D_DA_71_13/sep1", {});
    DBusService service;
    auto devices = service.GetDevices();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices.begin()->first, "/org/bluez/hci0/dev_00_1A_7D_DA_71_13");
    EXPECT_EQ(devices.begin()->second->GetAddress(), A);
    auto paired = service.GetPairedDevices();
    ASSERT_EQ(paired.size(), 1u);
    EXPECT_EQ((*paired.begin())->GetAddress(), A);
    EXPECT_TRUE(service.GetAdapter().IsSelected("/org/bluez/hci0"));
}

TEST_F(DBusServiceTest, PairedDevicesAreAnnouncedExactlyOnce)
{
    bluez.AddAdapter("hci0");
    DBusService service;
    Announcements seen(service);

    bluez.AddDevice("hci0", Device(A, true));
    ASSERT_TRUE(seen.WaitFor(2));
    EXPECT_EQ(seen.Lines(), (std::vector<std::string>{"added " + A, "paired " + A}));

    std::string path = bluez.AddDevice("hci0", Device(B, false));
    ASSERT_TRUE(seen.WaitFor(3));
    bluez.SetProperties(path, "org.bluez.Device1", {{"Paired", sdbus::Variant(true)}});
    ASSERT_TRUE(seen.WaitFor(4));
    // A second true, then false: nothing more, and the object stays paired in the set.
    bluez.SetProperties(path, "org.bluez.Device1", {{"Paired", sdbus::Variant(true)}});
    bluez.SetProperties(path, "org.bluez.Device1", {{"Paired", sdbus::Variant(false)}});
    DevicePtr b = service.GetDevices().at(path);
    EventRecorder<bool> pairedReports(b->PairedChanged);
    bluez.SetProperties(path, "org.bluez.Device1", {{"Paired", sdbus::Variant(false)}});
    ASSERT_TRUE(pairedReports.WaitForCount(1));
    EXPECT_EQ(seen.Lines(), (std::vector<std::string>{"added " + A, "paired " + A, "added " + B, "paired " + B}));
    EXPECT_EQ(service.GetPairedDevices().size(), 2u);
    EXPECT_EQ(service.GetPairedDevices().count(b), 1u);
}

TEST_F(DBusServiceTest, PathsAndInterfacesThatAreNoDevice)
{
    bluez.AddAdapter("hci0");
    DBusService service;
    Announcements seen(service);
    std::map<std::string, BluezMock::Properties> device = {
        {"org.bluez.Device1", {{"Address", sdbus::Variant(A)}, {"Paired", sdbus::Variant(true)}}}};
    bluez.EmitInterfacesAdded("/org/bluez/hci0/dev_00_1A_7D_DA_71_13/sep1", device);
    bluez.EmitInterfacesAdded("/org/bluez/hci0/dev_00_1a_7d_da_71_13", device);
    bluez.EmitInterfacesAdded("/org/bluez/hci0/dev_00_1A_7D_DA_71_15", {{"org.bluez.Battery1", {}}});
    // A sentinel that is a device.
    bluez.EmitInterfacesAdded("/org/bluez/hci0/dev_00_1A_7D_DA_71_13", device);
    ASSERT_TRUE(seen.WaitFor(2));
    EXPECT_EQ(seen.Lines(), (std::vector<std::string>{"added " + A, "paired " + A}));
    EXPECT_EQ(service.GetDevices().size(), 1u);
}

TEST_F(DBusServiceTest, BatteryAddedToAKnownDeviceOnItsQueue)
{
    bluez.AddAdapter("hci0");
    BluezDevice device = Device(A, true);
    device.battery.reset();
    std::string path = bluez.AddDevice("hci0", device);
    DBusService service;
    DevicePtr info = service.GetDevices().at(path);
    EventRecorder<bool> connected(info->ConnectedChanged);
    EventRecorder<uint8_t> battery(info->BatteryLevelChanged);
    // Whether each event fired in the work of the object's own queue.
    EventRecorder<bool> onQueue;
    onQueue.Record(info->BatteryLevelChanged, [info](uint8_t) { return info->Queue()->InJob(); });
    onQueue.Record(info->ConnectedChanged, [info](bool) { return info->Queue()->InJob(); });
    bluez.AddBattery(path, 33);
    ASSERT_TRUE(battery.WaitForCount(1));
    EXPECT_EQ(battery.Values(), std::vector<uint8_t>{33});
    // The battery the object manager reports and the object's own reports
    // are both handled on the object's queue, never on the caller's thread.
    bluez.SetProperties(path, "org.bluez.Device1", {{"Connected", sdbus::Variant(true)}});
    ASSERT_TRUE(connected.WaitForCount(1));
    // Its listeners hear the report one after the other.
    ASSERT_TRUE(onQueue.WaitForCount(2));
    EXPECT_EQ(onQueue.Values(), (std::vector<bool>{true, true}));
    EXPECT_NE(battery.Threads()[0], std::this_thread::get_id());

    // Removing only the battery interface changes nothing.
    Announcements seen(service);
    bluez.RemoveBattery(path);
    bluez.AddDevice("hci0", Device(B, false));
    ASSERT_TRUE(seen.WaitFor(1));
    EXPECT_EQ(seen.Lines(), std::vector<std::string>{"added " + B});
    EXPECT_EQ(info->GetBatteryLevel(), 33);
    EXPECT_EQ(service.GetDevices().count(path), 1u);
}

TEST_F(DBusServiceTest, RemovalReleasesTheObjectBeforeAnnouncingIt)
{
    bluez.AddAdapter("hci0");
    std::string path = bluez.AddDevice("hci0", Device(A, true));
    DBusService service;
    DevicePtr info = service.GetDevices().at(path);
    std::vector<std::string> callResults;
    service.DeviceRemoved.Subscribe([&](unsigned long, DevicePtr removed) {
        // Released already: an asynchronous call is answered at once with an error.
        removed->ConnectAsync([&](const sdbus::Error* error) {
            callResults.push_back(error != nullptr ? error->getName() : "ok");
        });
    });
    Announcements seen(service);
    bluez.RemoveDevice(path);
    ASSERT_TRUE(seen.WaitFor(1));
    EXPECT_EQ(seen.Lines(), std::vector<std::string>{"removed " + A});
    EXPECT_EQ(seen.Devices()[0], info);
    EXPECT_EQ(callResults, std::vector<std::string>{"org.bluez.Error.Failed"});
    EXPECT_TRUE(WaitUntil([&] { return service.GetDevices().empty() && service.GetPairedDevices().empty(); }));
}

// BlueZ forgets a connected headset while its object's work is held up (a
// start packet's pause, a slow sound server): what BlueZ said of the object
// before the removal, its own reports and the object manager's share, up to
// the last "Connected" false, is heard in turn, and only then the removal.
TEST_F(DBusServiceTest, WhatBlueZSaidOfAnObjectBeforeItsRemovalIsHeardBeforeIt)
{
    struct Case
    {
        const char* name;
        std::function<void(BluezMock&, const std::string& path)> before; // then the removal
        std::vector<std::string> heard;
    };
    const Case cases[] = {
        {"only disconnected", [](BluezMock&, const std::string&) {}, {"connected 0", "removed"}},
        {"its battery reported", [](BluezMock& bluez, const std::string& path) { bluez.SetBattery(path, 40); },
         {"battery 40", "connected 0", "removed"}},
        {"announced again, nearer",
         [](BluezMock& bluez, const std::string& path) {
             bluez.EmitInterfacesAdded(path, {{"org.bluez.Device1", {{"RSSI", sdbus::Variant(int16_t{-40})}}}});
         },
         {"rssi -40", "connected 0", "removed"}},
    };
    bluez.AddAdapter("hci0");
    DBusService service;
    int headset = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        BluezDevice device = Device("00:1A:7D:DA:71:3" + std::to_string(headset++), true);
        device.connected = true;
        const std::string path = bluez.AddDevice("hci0", device);
        ASSERT_TRUE(WaitUntil([&] { return service.GetDevices().count(path) != 0; }));
        const DevicePtr info = service.GetDevices().at(path);
        EventRecorder<std::string> heard;
        heard.Record(info->ConnectedChanged, [](bool connected) { return "connected " + std::to_string(connected); });
        heard.Record(info->BatteryLevelChanged, [](uint8_t level) { return "battery " + std::to_string(level); });
        heard.Record(info->RssiChanged, [](int16_t rssi) { return "rssi " + std::to_string(rssi); });
        heard.Record(service.DeviceRemoved, [info](const DevicePtr& removed) {
            return removed == info ? std::string("removed") : "removed " + removed->GetAddress();
        });
        // A report that passes the object's queue after its announcements:
        // once it is heard, nothing from before is still on its way.
        bluez.SetProperties(path, "org.bluez.Device1", {{"RSSI", sdbus::Variant(int16_t{-60})}});
        ASSERT_TRUE(WaitUntil([&] { return heard.Count("rssi -60") != 0; }));
        heard.Take(0);
        {
            QueueHold hold(*info->Queue());
            ASSERT_TRUE(hold.WaitUntilHeld());
            c.before(bluez, path);
            bluez.RemoveDevice(path);
            // The loop thread has let go of the object: everything BlueZ
            // said before is on the object's queue.
            ASSERT_TRUE(WaitUntil([&] { return info->IsReleased(); }));
            EXPECT_EQ(heard.Values(), std::vector<std::string>{});
        }
        ASSERT_TRUE(WaitUntil([&] { return heard.Count("removed") != 0; }));
        info->Queue()->Drain();
        EXPECT_EQ(heard.Values(), c.heard);
        EXPECT_FALSE(info->IsConnected());
    }
}

// Headsets paired again while their old objects' work is held up (as a
// frozen sound server holds it): each new object's work waits for the old
// one's removal without holding a thread meanwhile, so more of them than
// the pool has threads to spare leave other work running at once; each is
// announced after its old object's removal.
TEST_F(DBusServiceTest, NewObjectsWaitingForTheirOldOnesHoldNoThread)
{
    bluez.AddAdapter("hci0");
    std::vector<std::string> addresses, paths;
    for (int i = 0; i < 7; ++i)
    {
        addresses.push_back("00:1A:7D:DA:71:2" + std::to_string(i));
        paths.push_back(bluez.AddDevice("hci0", Device(addresses.back(), true)));
    }
    DBusService service;
    Announcements seen(service);
    OutputCapture log;
    std::vector<std::unique_ptr<QueueHold>> holds;
    std::vector<DevicePtr> old;
    for (const auto& path : paths)
    {
        old.push_back(service.GetDevices().at(path));
        holds.push_back(std::make_unique<QueueHold>(*old.back()->Queue()));
    }
    for (size_t i = 0; i < paths.size(); ++i)
    {
        bluez.RemoveDevice(paths[i]);
        bluez.AddDevice("hci0", Device(addresses[i], true));
    }
    ASSERT_TRUE(WaitUntil([&] {
        const auto devices = service.GetDevices();
        return std::all_of(paths.begin(), paths.end(), [&](const std::string& path) {
            return devices.count(path) != 0 && std::find(old.begin(), old.end(), devices.at(path)) == old.end();
        });
    }));

    auto other = SerialQueue::Create("other work");
    std::promise<void> ran;
    other->Post([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "the waiting objects hold the pool's threads";
    EXPECT_EQ(seen.Lines(), std::vector<std::string>{}) << "announced before the old object's removal";

    holds.clear();
    ASSERT_TRUE(seen.WaitFor(3 * paths.size()));
    const auto lines = seen.Lines();
    for (const auto& address : addresses)
    {
        const auto removed = std::find(lines.begin(), lines.end(), "removed " + address);
        const auto added = std::find(lines.begin(), lines.end(), "added " + address);
        EXPECT_LT(removed, added) << address;
        EXPECT_NE(std::find(added, lines.end(), "paired " + address), lines.end()) << address;
    }
    EXPECT_FALSE(log.Contains("work queue threads are held"));
}

// A path announced again keeps its object (a second one would hold a
// connection and a thread of its own): nothing is announced as new, and only
// the values that differ from the kept ones are applied, with their events.
TEST_F(DBusServiceTest, ASecondReportKeepsTheObjectAndTakesItsValues)
{
    bluez.AddAdapter("hci0");
    std::string path = bluez.AddDevice("hci0", Device(A, false));
    DBusService service;
    DevicePtr first = service.GetDevices().at(path);
    Announcements seen(service);
    EventRecorder<bool> connected(first->ConnectedChanged);
    auto report = [&](bool isConnected) {
        bluez.EmitInterfacesAdded(path, {{"org.bluez.Device1",
                                          {{"Address", sdbus::Variant(A)},
                                           {"Paired", sdbus::Variant(true)},
                                           {"Connected", sdbus::Variant(isConnected)}}}});
    };
    report(false);
    report(false);
    report(true);
    ASSERT_TRUE(connected.WaitForCount(1));
    EXPECT_EQ(connected.Values(), std::vector<bool>{true});
    EXPECT_EQ(seen.Lines(), std::vector<std::string>{"paired " + A});
    EXPECT_EQ(service.GetDevices().at(path), first);
    EXPECT_EQ(service.GetPairedDevices(), std::set<DevicePtr>{first});
}

// What the object manager says about an object (its announcement again,
// "Battery1" added) and the object's own reports reach it by one road, in the
// order BlueZ sent them, whatever holds up the service's own work: an older
// value never overwrites a newer one.
TEST_F(DBusServiceTest, TheObjectManagersShareComesInOrderWithTheObjectsReports)
{
    using Interfaces = std::map<std::string, BluezMock::Properties>;
    struct Case
    {
        const char* name;
        Interfaces announced; // "InterfacesAdded" first
        const char* interface; // then "PropertiesChanged"
        BluezMock::Properties reported;
        std::vector<std::string> heard;
        std::function<std::string(const DBusDeviceInfo&)> kept;
        std::string keeps;
    };
    const Case cases[] = {
        {"battery added at 80, then 75",
         {{"org.bluez.Battery1", {{"Percentage", sdbus::Variant(uint8_t{80})}}}},
         "org.bluez.Battery1",
         {{"Percentage", sdbus::Variant(uint8_t{75})}},
         {"battery 80", "battery 75"},
         [](const DBusDeviceInfo& device) { return std::to_string(device.GetBatteryLevel()); },
         "75"},
        {"announced connected, then reported disconnected",
         {{"org.bluez.Device1", {{"Address", sdbus::Variant(A)}, {"Connected", sdbus::Variant(true)}}}},
         "org.bluez.Device1",
         {{"Connected", sdbus::Variant(false)}},
         {"connected 1", "connected 0"},
         [](const DBusDeviceInfo& device) { return std::to_string(device.IsConnected()); },
         "0"},
    };
    bluez.AddAdapter("hci0");
    BluezDevice device = Device(A, true);
    device.battery.reset();
    const std::string path = bluez.AddDevice("hci0", device);
    DBusService service;
    DevicePtr info = service.GetDevices().at(path);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EventRecorder<std::string> heard;
        heard.Record(info->BatteryLevelChanged, [](uint8_t level) { return "battery " + std::to_string(level); });
        heard.Record(info->ConnectedChanged, [](bool connected) { return "connected " + std::to_string(connected); });
        QueueHold hold(*service.Queue());
        bluez.EmitInterfacesAdded(path, c.announced);
        bluez.EmitPropertiesChanged(path, c.interface, c.reported);
        ASSERT_TRUE(heard.WaitForCount(1));
        hold.Release();
        ASSERT_TRUE(heard.WaitForCount(2));
        service.Queue()->Drain();
        info->Queue()->Drain();
        EXPECT_EQ(heard.Values(), c.heard);
        EXPECT_EQ(c.kept(*info), c.keeps);
    }
}

// At start-up the adapter is selected, and its power read, before anything of
// a device object happens: its lines come first, also before the line of an
// object that cannot be read.
TEST_F(DBusServiceTest, StartUpSelectsTheAdapterBeforeAnyDeviceObject)
{
    bluez.AddAdapter("hci0");
    bluez.AddDevice("hci0", Device(A, true));
    const std::string broken = bluez.AddDevice("hci0", Device(B, true));
    bluez.SetProperties(broken, "org.bluez.Device1", {{"Paired", sdbus::Variant(std::string("yes"))}});
    Logger::GetInstance().SetLevel(LogLevel::Trace);
    OutputCapture output;
    {
        DBusService service;
        EXPECT_TRUE(service.GetAdapter().IsSelected("/org/bluez/hci0"));
        EXPECT_EQ(service.GetDevices().size(), 1u);
    }
    Logger::GetInstance().SetLevel(LogLevel::Debug);
    const std::string log = output.Out();
    const size_t adapter = log.find("INF Using Bluetooth adapter: /org/bluez/hci0\n");
    const size_t battery = log.find("Battery level init: 60\n");
    const size_t failed = log.find("ERR Failed to enumerate BlueZ objects: ");
    ASSERT_NE(adapter, std::string::npos) << log;
    ASSERT_NE(battery, std::string::npos) << log;
    ASSERT_NE(failed, std::string::npos) << log;
    EXPECT_LT(adapter, battery) << log;
    EXPECT_LT(adapter, failed) << log;
}

TEST_F(DBusServiceTest, MalformedObjectsAreLoggedAndSkipped)
{
    bluez.AddAdapter("hci0");
    DBusService service;
    Announcements seen(service);
    OutputCapture output;
    const std::string bad = "/org/bluez/hci0/dev_00_1A_7D_DA_71_13";
    bluez.EmitInterfacesAdded(bad, {{"org.bluez.Device1", {{"Paired", sdbus::Variant(std::string("yes"))}}}});
    bluez.AddDevice("hci0", Device(B, false));
    ASSERT_TRUE(seen.WaitFor(1));
    EXPECT_EQ(seen.Lines(), std::vector<std::string>{"added " + B});
    EXPECT_TRUE(output.WaitForOut("ERR Failed to handle BlueZ InterfacesAdded for " + bad + ": ")) << output.Out();
}

// A headset paired again whose new object is first announced with a property
// of another type (no object is made of that): the well-formed announcement
// after it still waits for the old object's removal, here held up.
TEST_F(DBusServiceTest, AMalformedAnnouncementDoesNotLetTheNextObjectOvertakeTheOldOnesRemoval)
{
    bluez.AddAdapter("hci0");
    const std::string path = bluez.AddDevice("hci0", Device(A, true));
    DBusService service;
    const DevicePtr old = service.GetDevices().at(path);
    Announcements seen(service);
    OutputCapture log;
    {
        QueueHold hold(*old->Queue());
        bluez.RemoveDevice(path);
        bluez.EmitInterfacesAdded(path, {{"org.bluez.Device1",
                                          {{"Address", sdbus::Variant(A)}, {"Paired", sdbus::Variant(std::string("yes"))}}}});
        bluez.AddDevice("hci0", Device(A, true));
        ASSERT_TRUE(WaitUntil([&] {
            const auto devices = service.GetDevices();
            return devices.count(path) != 0 && devices.at(path) != old;
        }));
        EXPECT_FALSE(seen.WaitFor(1, std::chrono::seconds(1))) << "announced before the old object's removal";
    }
    ASSERT_TRUE(seen.WaitFor(3));
    EXPECT_EQ(seen.Lines(), (std::vector<std::string>{"removed " + A, "added " + A, "paired " + A}));
    EXPECT_TRUE(log.WaitForOut("ERR Failed to handle BlueZ InterfacesAdded for " + path + ": ")) << log.Out();
}

TEST(DBusServiceWithoutBlueZ, EnumerationFailsAndLaterObjectsStillCount)
{
    PrivateBuses buses;
    std::unique_ptr<DBusService> service;
    {
        OutputCapture output;
        service = std::make_unique<DBusService>();
        EXPECT_NE(output.Out().find("ERR Failed to enumerate BlueZ objects: [org.freedesktop.DBus.Error.ServiceUnknown]"),
                  std::string::npos)
            << output.Out();
    }
    EXPECT_TRUE(service->GetDevices().empty());
    EXPECT_FALSE(service->GetAdapter().IsPowered());

    BluezMock bluez;
    Announcements seen(*service);
    bluez.AddAdapter("hci0");
    bluez.AddDevice("hci0", Device(A, true));
    ASSERT_TRUE(seen.WaitFor(2));
    EXPECT_TRUE(service->GetAdapter().IsSelected("/org/bluez/hci0"));
}

// BlueZ reports "Paired" right after the object appears, before the new
// object's own proxy follows its reports: the pairing must still be announced,
// exactly once. Several objects, so the report falls on both sides of the
// moment the object starts following.
TEST_F(DBusServiceTest, PairedReportedRightAfterTheObjectAppearsIsAnnouncedOnce)
{
    bluez.AddAdapter("hci0");
    DBusService service;
    Announcements seen(service);

    const std::vector<std::string> addresses = {"00:1A:7D:DA:72:01", "00:1A:7D:DA:72:02", "00:1A:7D:DA:72:03",
                                                "00:1A:7D:DA:72:04"};
    std::vector<std::string> expected;
    for (const auto& address : addresses)
    {
        std::string path = bluez.AddDevice("hci0", Device(address, false));
        bluez.SetProperties(path, "org.bluez.Device1", {{"Paired", sdbus::Variant(true)}});
        ASSERT_TRUE(seen.WaitFor(expected.size() + 2)) << address;
        expected.push_back("added " + address);
        expected.push_back("paired " + address);

        // A later report passes the object's thread after the re-read's answer:
        // once it is seen, nothing about this object is still on its way.
        DevicePtr device = service.GetDevices().at(path);
        EventRecorder<bool> connected(device->ConnectedChanged);
        bluez.SetProperties(path, "org.bluez.Device1", {{"Connected", sdbus::Variant(true)}});
        ASSERT_TRUE(connected.WaitForCount(1));
        EXPECT_TRUE(device->IsPaired());
        EXPECT_EQ(seen.Lines(), expected);
    }
    EXPECT_EQ(service.GetPairedDevices().size(), addresses.size());
}

// bluetoothd stops and starts again. Its leaving counts as the removal of
// every object: devices first, each released before it is announced, then the
// adapter, whose power reads off. Once it is back its objects are known again,
// read from the object manager or announced while that read is on its way
// (the loop thread is held meanwhile, so both orders are certain), and each
// path gets one object.
TEST_F(DBusServiceTest, BlueZRestartingRemovesEverythingAndReadsItAgain)
{
    for (bool announce : {false, true})
    {
        SCOPED_TRACE(announce ? "objects announced while read" : "objects only read");
        bluez.AddAdapter("hci0");
        const std::string pathA = bluez.AddDevice("hci0", Device(A, true));
        const std::string pathB = bluez.AddDevice("hci0", Device(B, false));
        DBusService service;
        const DevicePtr oldA = service.GetDevices().at(pathA);
        Announcements seen(service);
        EventRecorder<bool> powered(service.GetAdapter().PoweredChanged);
        // Whether every object of the BlueZ that went was let go of as each
        // removal is heard: a removal's work that looks for another object
        // of its headset finds none of those going with it.
        const auto before = service.GetDevices();
        EventRecorder<bool> allReleased(service.DeviceRemoved, [&before](const DevicePtr&) {
            return std::all_of(before.begin(), before.end(), [](const auto& entry) { return entry.second->IsReleased(); });
        });

        bluez.Stop();
        ASSERT_TRUE(seen.WaitFor(2));
        ASSERT_TRUE(allReleased.WaitForCount(2));
        EXPECT_EQ(allReleased.Values(), (std::vector<bool>{true, true}));
        // Holds the loop thread, after the removals, until released.
        QueueHold hold(*BluezConnection::Current());
        ASSERT_TRUE(hold.WaitUntilHeld());
        std::vector<std::string> callResults;
        oldA->ConnectAsync([&](const sdbus::Error* error) { callResults.push_back(error ? error->getName() : "ok"); });
        EXPECT_EQ(callResults, std::vector<std::string>{"org.bluez.Error.Failed"});

        bluez.Start();
        bluez.AddAdapter("hci0", true, announce);
        BluezDevice connectedA = Device(A, true);
        connectedA.connected = true;
        bluez.AddDevice("hci0", connectedA, announce);
        bluez.AddDevice("hci0", Device(B, false), announce);
        hold.Release();

        ASSERT_TRUE(seen.WaitFor(5));
        ASSERT_TRUE(powered.WaitForCount(2));
        // Passes the service's thread after the answer to its reading.
        DevicePtr newB = service.GetDevices().at(pathB);
        EventRecorder<uint8_t> battery(newB->BatteryLevelChanged);
        bluez.EmitInterfacesAdded(pathB, {{"org.bluez.Battery1", {{"Percentage", sdbus::Variant(uint8_t(33))}}}});
        ASSERT_TRUE(battery.WaitForCount(1));

        // Each object's announcements come in order on its own queue; the
        // objects among themselves in any order.
        const auto lines = seen.Lines();
        const auto announced = seen.Devices();
        auto at = [&](const std::string& line) {
            return std::find(lines.begin(), lines.end(), line) - lines.begin();
        };
        ASSERT_EQ(lines.size(), 5u);
        EXPECT_EQ(std::set<std::string>(lines.begin(), lines.begin() + 2),
                  (std::set<std::string>{"removed " + A, "removed " + B}));
        EXPECT_EQ(std::set<std::string>(lines.begin() + 2, lines.end()),
                  (std::set<std::string>{"added " + A, "paired " + A, "added " + B}));
        EXPECT_LT(at("added " + A), at("paired " + A));
        EXPECT_EQ(powered.Values(), (std::vector<bool>{false, true}));
        const auto devices = service.GetDevices();
        ASSERT_EQ(devices.size(), 2u);
        EXPECT_EQ(devices.at(pathA), announced[at("added " + A)]);
        EXPECT_EQ(devices.at(pathB), announced[at("added " + B)]);
        EXPECT_NE(devices.at(pathA), oldA);
        EXPECT_TRUE(devices.at(pathA)->IsConnected());
        EXPECT_EQ(service.GetPairedDevices(), std::set<DevicePtr>{devices.at(pathA)});
        EXPECT_TRUE(service.GetAdapter().IsSelected("/org/bluez/hci0"));
        EXPECT_TRUE(service.GetAdapter().IsPowered());
        bluez.Stop();
        bluez.Start();
    }
}

// An unpaired object reports itself paired while its work is held up, and
// BlueZ removes it and announces a new, unpaired object at the same path: the
// report, followed in turn once the object is gone, pairs neither.
TEST_F(DBusServiceTest, APairedReportOfAGoneObjectPairsNotItsSuccessor)
{
    bluez.AddAdapter("hci0");
    DBusService service;
    BluezDevice device = Device("00:1A:7D:DA:71:50", false);
    const std::string path = bluez.AddDevice("hci0", device);
    ASSERT_TRUE(WaitUntil([&] { return service.GetDevices().count(path) != 0; }));
    const DevicePtr old = service.GetDevices().at(path);
    old->Queue()->Drain();
    EventRecorder<std::string> paired(service.PairedDeviceAdded, [old](const DevicePtr& d) {
        return d == old ? std::string("old") : std::string(d->IsPaired() ? "new paired" : "new unpaired");
    });
    {
        QueueHold hold(*old->Queue());
        ASSERT_TRUE(hold.WaitUntilHeld());
        bluez.SetProperties(path, "org.bluez.Device1", {{"Paired", sdbus::Variant(true)}});
        bluez.RemoveDevice(path);
        bluez.AddDevice("hci0", device);
        ASSERT_TRUE(WaitUntil([&] {
            auto all = service.GetDevices();
            return all.count(path) != 0 && all.at(path) != old;
        }));
    }
    old->Queue()->Drain();
    const DevicePtr now = service.GetDevices().at(path);
    now->Queue()->Drain();
    EXPECT_FALSE(now->IsPaired());
    EXPECT_EQ(paired.Values(), std::vector<std::string>{});
    EXPECT_EQ(service.GetPairedDevices().count(now), 0u);
}
