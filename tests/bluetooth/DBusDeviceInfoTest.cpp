#include <dlfcn.h>
#include <systemd/sd-bus.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>

#include "bluetooth/BluezConnection.h"
#include "bluetooth/DBusProxyHandle.h"
#include "bluetooth/DBusService.h"
#include "rigs/BluezMock.h"
#include "rigs/DBusDaemon.h"
#include "rigs/EventRecorder.h"
#include "rigs/OutputCapture.h"
#include "rigs/OutputPipe.h"

using namespace HushwaverCore;
using namespace HushwaverRigs;
using ManufacturerData = DBusDeviceInfo::ManufacturerData;

namespace
{
const std::string Address = "AA:BB:CC:DD:EE:FF";

// The object whose "GetAll" cannot be sent, as on a connection with no room
// for another message; empty for none.
std::mutex unsendableMutex;
std::string unsendableGetAll;

bool IsUnsendableGetAll(sd_bus_message* message)
{
    // The test does not link the library that sends; it asks the one loaded.
    using Get = const char* (*)(sd_bus_message*);
    static const auto member = reinterpret_cast<Get>(dlsym(RTLD_DEFAULT, "sd_bus_message_get_member"));
    static const auto path = reinterpret_cast<Get>(dlsym(RTLD_DEFAULT, "sd_bus_message_get_path"));
    std::lock_guard lock(unsendableMutex);
    if (unsendableGetAll.empty() || member == nullptr || path == nullptr)
        return false;
    const char* memberName = member(message);
    const char* pathName = path(message);
    return memberName != nullptr && pathName != nullptr && std::strcmp(memberName, "GetAll") == 0 &&
           unsendableGetAll == pathName;
}

class DBusDeviceInfoTest : public ::testing::Test
{
protected:
    void SetUp() override { bluez.AddAdapter("hci0"); }

    // Adds the device to the mock and returns the object the service built for it.
    std::shared_ptr<DBusDeviceInfo> AddDevice(const BluezDevice& device)
    {
        path = bluez.AddDevice("hci0", device);
        std::shared_ptr<DBusDeviceInfo> info;
        WaitUntil([&] {
            auto devices = service->GetDevices();
            auto it = devices.find(path);
            if (it == devices.end())
                return false;
            info = it->second;
            return true;
        });
        // BlueZ announces the battery with the device object, and the object
        // fires its level once more after it is announced. All of it was
        // posted to the object's queue while the loop thread handled the
        // announcement: once the loop has passed it and the queue has run
        // it, the test's listeners come after it.
        if (info)
        {
            BluezConnection::Current()->Flush();
            info->Queue()->Drain();
        }
        return info;
    }

    static BluezDevice Headset()
    {
        BluezDevice device;
        device.address = Address;
        device.name = "Earbuds";
        device.uuids = {"0000111e-0000-1000-8000-00805f9b34fb", "0000110b-0000-1000-8000-00805f9b34fb"};
        device.modalias = "bluetooth:v004Cp2014d0A01";
        device.deviceClass = 0x240418;
        device.paired = true;
        device.connected = true;
        device.manufacturerData = {{0x004C, {0x07, 0x19, 0x01}}, {0x0006, {0x01}}};
        device.serviceData = {{"0000fe2c-0000-1000-8000-00805f9b34fb", {0x00, 0x42}}};
        device.rssi = -60;
        device.battery = 57;
        return device;
    }

    PrivateBuses buses;
    BluezMock bluez;
    std::unique_ptr<DBusService> service = std::make_unique<DBusService>();
    std::string path;
};
} // namespace

extern "C" int sd_bus_call_async(sd_bus* bus, sd_bus_slot** slot, sd_bus_message* message,
                                 sd_bus_message_handler_t callback, void* userdata, uint64_t usec)
{
    if (IsUnsendableGetAll(message))
        return -ENOBUFS;
    using Call = int (*)(sd_bus*, sd_bus_slot**, sd_bus_message*, sd_bus_message_handler_t, void*, uint64_t);
    static const auto real = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "sd_bus_call_async"));
    return real(bus, slot, message, callback, userdata, usec);
}

TEST(DBusDeviceInfoModalias, ParsesVendorAndProduct)
{
    struct Case
    {
        const char* text;
        uint16_t vendor;
        uint16_t product;
    };
    const Case cases[] = {
        {"bluetooth:v004Cp2014d0A01", 0x004C, 0x2014},
        {"bluetooth:v004cp200ed0100", 0x004C, 0x200E},
        {"usb:xyz bluetooth:v00E0p3003d0001", 0x00E0, 0x3003},
        {"", 0, 0},
        {"bluetooth:v04Cp2014d0100", 0, 0},
        {"bluetooth:vZZZZp2014d0100", 0, 0},
        {"bluetooth:vv004Cp2014d0100", 0x004C, 0x2014},
        {"v12345p2014 v00E0p3005", 0x00E0, 0x3005},
        {"bluetooth:v004Cp201", 0, 0},
        {"dev:v1 bluetooth:v004Cp2014d0100", 0x004C, 0x2014},
        {"bluetooth:v-04Cp2014d0100", 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DBusDeviceInfo::ParseModalias(c.text), std::make_pair(c.vendor, c.product)) << c.text;
}

TEST_F(DBusDeviceInfoTest, ReadsItsPropertiesAtCreation)
{
    auto info = AddDevice(Headset());
    ASSERT_TRUE(info);
    EXPECT_EQ(info->GetAddress(), Address);
    EXPECT_EQ(info->GetName(), "Earbuds");
    EXPECT_EQ(info->GetVendorId(), 0x004C);
    EXPECT_EQ(info->GetProductId(), 0x2014);
    EXPECT_EQ(info->GetUuids(), Headset().uuids);
    EXPECT_EQ(info->GetClass(), std::optional<uint32_t>(0x240418));
    EXPECT_TRUE(info->IsConnected());
    EXPECT_TRUE(info->IsPaired());
    EXPECT_EQ(info->GetBatteryLevel(), 57);
    EXPECT_EQ(info->GetManufacturerData(), Headset().manufacturerData);
    EXPECT_EQ(info->GetServiceData(), Headset().serviceData);
    EXPECT_EQ(info->GetRssi(), -60);
}

TEST_F(DBusDeviceInfoTest, MissingPropertiesKeepTheirDefaults)
{
    BluezDevice bare;
    bare.address = Address;
    bare.paired = false;
    auto info = AddDevice(bare);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->GetName(), Address);
    EXPECT_EQ(info->GetVendorId(), 0);
    EXPECT_EQ(info->GetProductId(), 0);
    EXPECT_FALSE(info->GetClass().has_value());
    EXPECT_EQ(info->GetBatteryLevel(), 100);
    EXPECT_EQ(info->GetRssi(), 0);
    EXPECT_TRUE(info->GetManufacturerData().empty());

    // Without "Address" and "Name" both are empty.
    auto noAddress = std::make_shared<DBusDeviceInfo>(
        sdbus::ObjectPath("/org/bluez/hci0/dev_00_00_00_00_00_01"),
        DBusDeviceInfo::Interfaces{{"org.bluez.Device1", {}}});
    EXPECT_EQ(noAddress->GetAddress(), "");
    EXPECT_EQ(noAddress->GetName(), "");
    EXPECT_THROW(std::make_shared<DBusDeviceInfo>(sdbus::ObjectPath("/org/bluez/hci0/dev_00_00_00_00_00_02"),
                                                  DBusDeviceInfo::Interfaces{{"org.bluez.Battery1", {}}}),
                 std::out_of_range);
}

TEST_F(DBusDeviceInfoTest, EveryReportedChangeIsStoredAndAnnounced)
{
    auto info = AddDevice(Headset());
    ASSERT_TRUE(info);
    EventRecorder<bool> connected(info->ConnectedChanged);
    EventRecorder<bool> paired(info->PairedChanged);
    EventRecorder<uint8_t> battery(info->BatteryLevelChanged);
    EventRecorder<ManufacturerData> manufacturer(info->ManufacturerDataChanged);
    EventRecorder<DBusDeviceInfo::ServiceData> service(info->ServiceDataChanged);
    EventRecorder<int16_t> rssi(info->RssiChanged);
    EventRecorder<std::string> identity(info->IdentityChanged, [](const DBusDeviceInfo::Identity& told) {
        std::string text = std::to_string(told.vendorId) + ":" + std::to_string(told.productId);
        for (const auto& uuid : told.uuids)
            text += " " + uuid;
        return text;
    });
    const std::string device1 = "org.bluez.Device1";

    // Repeated values fire again; maps are replaced whole. New values are
    // stored in BlueZ as well as reported, as BlueZ does: the re-read the
    // object sends once it follows its reports is answered on another
    // connection than these, in any order with them, and must find nothing
    // that differs from what was reported.
    bluez.EmitPropertiesChanged(path, device1, {{"Connected", sdbus::Variant(true)}});
    bluez.EmitPropertiesChanged(path, device1, {{"Connected", sdbus::Variant(true)}});
    bluez.SetProperties(path, device1,
                    {{"ManufacturerData", sdbus::Variant(std::map<uint16_t, sdbus::Variant>{
                                              {0x004C, sdbus::Variant(std::vector<uint8_t>{0x01})},
                                              {0x0006, sdbus::Variant(std::vector<uint8_t>{0x02})}})}});
    bluez.SetProperties(path, device1,
                    {{"ManufacturerData", sdbus::Variant(std::map<uint16_t, sdbus::Variant>{
                                              {0x004C, sdbus::Variant(std::vector<uint8_t>{0x03})}})}});
    bluez.SetProperties(path, device1,
                    {{"ServiceData", sdbus::Variant(std::map<std::string, sdbus::Variant>{
                                         {"fe2c", sdbus::Variant(std::vector<uint8_t>{0x09})}})},
                     {"Paired", sdbus::Variant(false)},
                     {"Modalias", sdbus::Variant(std::string("bluetooth:v00E0p3004d0001"))}});
    // Ignored: other interfaces, invalidations, and properties read only at
    // creation. The UUIDs found by a service search are followed.
    bluez.EmitPropertiesChanged(path, "org.bluez.MediaControl1", {{"Connected", sdbus::Variant(false)}});
    bluez.EmitPropertiesChanged(path, "org.bluez.MediaControl1",
                                {{"UUIDs", sdbus::Variant(std::vector<std::string>{"5678"})}});
    bluez.EmitPropertiesChanged(path, device1, {}, {"RSSI"});
    bluez.SetProperties(path, device1,
                        {{"Name", sdbus::Variant(std::string("Renamed"))},
                         {"UUIDs", sdbus::Variant(std::vector<std::string>{"1234"})},
                         {"Address", sdbus::Variant(std::string("11:22:33:44:55:66"))}});
    bluez.SetBattery(path, 42);
    bluez.SetProperties(path, device1, {{"RSSI", sdbus::Variant(int16_t{-42})}});
    ASSERT_TRUE(rssi.WaitForCount(1));

    EXPECT_EQ(connected.Values(), (std::vector<bool>{true, true}));
    EXPECT_EQ(manufacturer.Values(), (std::vector<ManufacturerData>{{{0x004C, {0x01}}, {0x0006, {0x02}}},
                                                                    {{0x004C, {0x03}}}}));
    EXPECT_EQ(info->GetManufacturerData(), (ManufacturerData{{0x004C, {0x03}}}));
    EXPECT_EQ(service.Values(), (std::vector<DBusDeviceInfo::ServiceData>{{{"fe2c", {0x09}}}}));
    EXPECT_EQ(paired.Values(), std::vector<bool>{false});
    EXPECT_FALSE(info->IsPaired());
    EXPECT_EQ(info->GetVendorId(), 0x00E0);
    EXPECT_EQ(info->GetProductId(), 0x3004);
    EXPECT_EQ(battery.Values(), std::vector<uint8_t>{42});
    EXPECT_EQ(info->GetBatteryLevel(), 42);
    EXPECT_EQ(rssi.Values(), std::vector<int16_t>{-42});
    EXPECT_EQ(info->GetName(), "Earbuds");
    EXPECT_EQ(info->GetAddress(), Address);
    EXPECT_EQ(info->GetUuids(), std::vector<std::string>{"1234"});
    // What tells the headset, once per report that changes it, whole.
    const std::string headsetUuids = " " + Headset().uuids[0] + " " + Headset().uuids[1];
    EXPECT_EQ(identity.Values(), (std::vector<std::string>{"224:12292" + headsetUuids, "224:12292 1234"}));
    EXPECT_TRUE(info->IsConnected());
    // Every event fired in the object's own work, never on the loop thread.
    EXPECT_NE(rssi.Threads()[0], std::this_thread::get_id());
    EXPECT_NE(connected.Threads()[0], std::this_thread::get_id());
}

// BlueZ reports what its service search found together with the pairing or
// the connection it came with: the object tells what the headset is once,
// with the report's "Modalias" and "UUIDs" both stored, before it tells of
// the report's connection and pairing, whatever their order in the report.
TEST_F(DBusDeviceInfoTest, WhatTellsTheHeadsetIsToldOnceBeforeTheConnectionAndPairingOfItsReport)
{
    BluezDevice unpaired = Headset();
    unpaired.paired = false;
    unpaired.connected = false;
    unpaired.uuids.clear();
    unpaired.modalias.reset();
    auto info = AddDevice(unpaired);
    ASSERT_TRUE(info);
    EventRecorder<std::string> heard;
    heard.Record(info->IdentityChanged, [&](const DBusDeviceInfo::Identity& told) {
        // Read as it is told: the whole of the report's identity is there.
        const bool whole = info->GetUuids() == told.uuids && info->GetProductId() == told.productId;
        return "identity " + std::to_string(told.productId) + " " + std::to_string(told.uuids.size()) +
               (whole ? "" : " (partly stored)");
    });
    heard.Record(info->ConnectedChanged, [](bool value) { return std::string("connected ") + (value ? "1" : "0"); });
    heard.Record(info->PairedChanged, [](bool value) { return std::string("paired ") + (value ? "1" : "0"); });
    bluez.SetProperties(path, "org.bluez.Device1",
                        {{"Paired", sdbus::Variant(true)},
                         {"UUIDs", sdbus::Variant(Headset().uuids)},
                         {"Connected", sdbus::Variant(true)},
                         {"Modalias", sdbus::Variant(*Headset().modalias)}});
    EXPECT_EQ(heard.Take(3), (std::vector<std::string>{"identity 8212 2", "connected 1", "paired 1"}));
    // UUIDs alone, with the connection.
    bluez.SetProperties(path, "org.bluez.Device1",
                        {{"Connected", sdbus::Variant(false)},
                         {"UUIDs", sdbus::Variant(std::vector<std::string>{Headset().uuids[0]})}});
    EXPECT_EQ(heard.Take(2), (std::vector<std::string>{"identity 8212 1", "connected 0"}));
}

// A member whose value is not of its type stops its report there: the
// members before it (in the order Modalias, UUIDs, Connected, Paired,
// ManufacturerData, ServiceData, RSSI) are applied, the rest not, and the
// error is logged. A report that cannot be read at all is logged too. The
// next report is applied whole.
TEST_F(DBusDeviceInfoTest, AMalformedMemberStopsItsReportButNotTheNext)
{
    auto info = AddDevice(Headset());
    ASSERT_TRUE(info);
    EventRecorder<bool> connected(info->ConnectedChanged);
    EventRecorder<ManufacturerData> manufacturer(info->ManufacturerDataChanged);
    EventRecorder<uint8_t> battery(info->BatteryLevelChanged);
    EventRecorder<int16_t> rssi(info->RssiChanged);
    OutputCapture output;
    using Properties = std::map<std::string, sdbus::Variant>;
    struct Case
    {
        const char* name;
        const char* interface;
        Properties report;
        std::vector<bool> connected; // every Connected event so far
        const char* misshapen = nullptr; // sent instead of the report: of another form than BlueZ's
    };
    const Case cases[] = {
        {"a member of another type",
         "org.bluez.Device1",
         {{"Modalias", sdbus::Variant(std::string("bluetooth:v0001p0002d0003"))},
          {"Connected", sdbus::Variant(std::string("yes"))},
          {"RSSI", sdbus::Variant(int16_t{-10})}},
         {false}},
        {"UUIDs that are not a list",
         "org.bluez.Device1",
         {{"Modalias", sdbus::Variant(std::string("bluetooth:v0003p0004d0005"))},
          {"UUIDs", sdbus::Variant(std::string("0000111e-0000-1000-8000-00805f9b34fb"))},
          {"Connected", sdbus::Variant(true)}},
         {false, false}},
        {"manufacturer data that is not bytes",
         "org.bluez.Device1",
         {{"Connected", sdbus::Variant(true)},
          {"ManufacturerData", sdbus::Variant(std::map<uint16_t, sdbus::Variant>{
                                   {0x004C, sdbus::Variant(std::string("bytes"))}})},
          {"RSSI", sdbus::Variant(int16_t{-11})}},
         {false, false, true, false}},
        {"a percentage of another type",
         "org.bluez.Battery1",
         {{"Percentage", sdbus::Variant(std::string("full"))}},
         {false, false, true, false, false}},
        {"a report of another form", "org.bluez.Device1", {}, {false, false, true, false, false, false}, "Connected"},
    };
    size_t row = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ++row;
        if (c.misshapen != nullptr)
            bluez.EmitMisshapenPropertiesChanged(path, c.interface, c.misshapen);
        else
            bluez.EmitPropertiesChanged(path, c.interface, c.report);
        const int16_t next = static_cast<int16_t>(-20 - static_cast<int>(row));
        bluez.EmitPropertiesChanged(path, "org.bluez.Device1",
                                    {{"Connected", sdbus::Variant(false)}, {"RSSI", sdbus::Variant(next)}});
        ASSERT_TRUE(rssi.WaitForCount(row));
        EXPECT_EQ(rssi.Values().back(), next);
        EXPECT_EQ(connected.Values(), c.connected);
        EXPECT_TRUE(WaitUntil([&] { return output.Count("ERR Failed to handle PropertiesChanged for " + path) == row; }))
            << output.Out();
    }
    EXPECT_EQ(rssi.Values(), (std::vector<int16_t>{-21, -22, -23, -24, -25}));
    EXPECT_EQ(info->GetVendorId(), 0x0003);
    EXPECT_EQ(info->GetProductId(), 0x0004);
    EXPECT_EQ(info->GetUuids(), Headset().uuids);
    EXPECT_TRUE(manufacturer.Values().empty());
    EXPECT_TRUE(battery.Values().empty());
    EXPECT_EQ(info->GetManufacturerData(), Headset().manufacturerData);
    EXPECT_EQ(info->GetBatteryLevel(), *Headset().battery);
}

// A report that nobody listens to is stored as it arrives, without waking a
// thread. A listener that subscribes while it is being stored, and reads the
// value from before, still hears the new one (as Device::Init subscribes,
// then reads). Here the listener comes once the report's first member is
// stored, while a large member after it is copied: it reads the RSSI from
// before, which is stored last.
TEST_F(DBusDeviceInfoTest, AListenerThatComesWhileAReportIsStoredHearsIt)
{
    auto info = AddDevice(Headset());
    ASSERT_TRUE(info);
    ASSERT_TRUE(info->IsConnected());
    std::map<uint16_t, sdbus::Variant> large;
    for (uint32_t company = 0; company < 8000; ++company)
        large[static_cast<uint16_t>(company)] = sdbus::Variant(std::vector<uint8_t>(16, static_cast<uint8_t>(company)));
    bluez.EmitPropertiesChanged(path, "org.bluez.Device1",
                                {{"Connected", sdbus::Variant(false)},
                                 {"ManufacturerData", sdbus::Variant(large)},
                                 {"RSSI", sdbus::Variant(int16_t{-5})}});
    // Watched closely: the moment matters, not the time it takes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (info->IsConnected() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    ASSERT_FALSE(info->IsConnected());
    EventRecorder<int16_t> rssi(info->RssiChanged);
    const int16_t read = info->GetRssi();
    if (read != -5)
    {
        ASSERT_TRUE(rssi.WaitForCount(1)) << "read " << read << " and heard nothing";
    }
    EXPECT_TRUE(WaitUntil([&] { return info->GetRssi() == -5; }));
    for (int16_t heard : rssi.Values())
        EXPECT_EQ(heard, -5);
}

TEST_F(DBusDeviceInfoTest, BatteryInterfaceAddedLater)
{
    BluezDevice device = Headset();
    device.battery.reset();
    auto info = AddDevice(device);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->GetBatteryLevel(), 100);
    EventRecorder<uint8_t> battery(info->BatteryLevelChanged);
    bluez.AddBattery(path, 80);
    ASSERT_TRUE(battery.WaitForCount(1));
    EXPECT_EQ(battery.Values(), std::vector<uint8_t>{80});
    bluez.SetBattery(path, 75);
    ASSERT_TRUE(battery.WaitForCount(2));
    EXPECT_EQ(info->GetBatteryLevel(), 75);
    // Removing the interface keeps the last level.
    bluez.RemoveBattery(path);
    bluez.EmitPropertiesChanged(path, "org.bluez.Device1", {{"RSSI", sdbus::Variant(int16_t{-1})}});
    ASSERT_TRUE(WaitUntil([&] { return info->GetRssi() == -1; }));
    EXPECT_EQ(info->GetBatteryLevel(), 75);
}

TEST_F(DBusDeviceInfoTest, ConnectAndDisconnectReachBlueZ)
{
    BluezDevice device = Headset();
    device.connected = false;
    auto info = AddDevice(device);
    ASSERT_TRUE(info);
    EventRecorder<bool> connected(info->ConnectedChanged);

    std::promise<std::pair<bool, std::thread::id>> connectDone;
    info->ConnectAsync([&](const sdbus::Error* error) {
        connectDone.set_value({error == nullptr, std::this_thread::get_id()});
    });
    auto connectResult = connectDone.get_future();
    ASSERT_EQ(connectResult.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto [success, thread] = connectResult.get();
    EXPECT_TRUE(success);
    EXPECT_NE(thread, std::this_thread::get_id());
    ASSERT_TRUE(connected.WaitForCount(1));
    EXPECT_EQ(connected.Values(), std::vector<bool>{true});

    std::promise<bool> disconnectDone;
    info->DisconnectAsync([&](const sdbus::Error* error) { disconnectDone.set_value(error == nullptr); });
    auto disconnectResult = disconnectDone.get_future();
    ASSERT_EQ(disconnectResult.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(disconnectResult.get());

    // The fire-and-forget forms.
    bluez.ClearCalls(path);
    info->Connect();
    ASSERT_TRUE(bluez.WaitForCall(path, "Connect"));
    info->Disconnect();
    ASSERT_TRUE(bluez.WaitForCall(path, "Disconnect"));
    EXPECT_EQ(bluez.Calls(path), (std::vector<std::string>{"Connect", "Disconnect"}));
}

TEST_F(DBusDeviceInfoTest, ConnectErrorsReachTheCallback)
{
    auto info = AddDevice(Headset());
    ASSERT_TRUE(info);
    bluez.FailMethod(path, "org.bluez.Device1", "Connect", "org.bluez.Error.Failed", "Page Timeout");
    std::promise<std::string> done;
    info->ConnectAsync([&](const sdbus::Error* error) {
        done.set_value(error != nullptr ? error->getName() + " " + error->getMessage() : "success");
    });
    auto result = done.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(result.get(), "org.bluez.Error.Failed Page Timeout");
}

TEST_F(DBusDeviceInfoTest, ConnectTimesOutAfterTenSeconds)
{
    auto info = AddDevice(Headset());
    ASSERT_TRUE(info);
    bluez.Freeze();
    auto started = std::chrono::steady_clock::now();
    std::promise<bool> done;
    info->ConnectAsync([&](const sdbus::Error* error) { done.set_value(error != nullptr); });
    auto result = done.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    EXPECT_TRUE(result.get());
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
    bluez.Thaw();
}

TEST_F(DBusDeviceInfoTest, ARemovedObjectAnswersCallsWithAnError)
{
    auto info = AddDevice(Headset());
    ASSERT_TRUE(info);
    EventRecorder<int16_t> rssi(info->RssiChanged);
    bluez.RemoveDevice(path);
    ASSERT_TRUE(WaitUntil([&] { return service->GetDevices().empty(); }));

    // The object keeps its last values and no longer changes.
    EXPECT_EQ(info->GetAddress(), Address);
    int calls = 0;
    std::string name;
    info->ConnectAsync([&](const sdbus::Error* error) {
        ++calls;
        name = error != nullptr ? error->getName() : "";
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(name, "org.bluez.Error.Failed");
    info->Connect(); // nothing to send to
    bluez.EmitPropertiesChanged(path, "org.bluez.Device1", {{"RSSI", sdbus::Variant(int16_t{-3})}});
    EXPECT_FALSE(rssi.WaitForCount(1, std::chrono::milliseconds(300)));
}

TEST_F(DBusDeviceInfoTest, APendingCallIsAnsweredWhenTheObjectGoes)
{
    auto info = AddDevice(Headset());
    ASSERT_TRUE(info);
    bluez.Freeze();
    // Answered on the object's queue, which the test waits for.
    Event<std::string> answered;
    EventRecorder<std::string> answers(answered);
    info->ConnectAsync([&answered](const sdbus::Error* error) { answered.Fire(error != nullptr ? error->getName() : ""); });
    info->ReleaseProxy();
    bluez.Thaw();
    info->Queue()->Drain();
    EXPECT_EQ(answers.Values(), std::vector<std::string>{"org.bluez.Error.Failed"});
}

TEST_F(DBusDeviceInfoTest, TheLastHolderMayLetGoInsideAnEvent)
{
    auto info = AddDevice(Headset());
    ASSERT_TRUE(info);
    // A listener that holds the object; the service drops its copy with the
    // device, so the listener's copy is the last one, released on the object's
    // own D-Bus thread.
    service.reset();
    std::atomic<bool> released{false};
    auto holder = std::make_shared<std::shared_ptr<DBusDeviceInfo>>(info);
    info->RssiChanged.Subscribe([holder, &released](unsigned long, int16_t) {
        holder->reset();
        released = true;
    });
    std::weak_ptr<DBusDeviceInfo> weak = info;
    info.reset();
    bluez.EmitPropertiesChanged(path, "org.bluez.Device1", {{"RSSI", sdbus::Variant(int16_t{-5})}});
    ASSERT_TRUE(WaitUntil([&] { return released.load(); }));
    EXPECT_TRUE(WaitUntil([&] { return weak.expired(); }));
    FlushDisposedDBusProxies();
}

// An object is made on the BlueZ loop thread, as the service makes it, and
// reads its values again once it follows their reports. A read that cannot
// be sent is told in the object's work, not on the loop thread, which must
// not wait: here standard output is full, and the loop would wait in front
// of it with the line.
TEST(DBusDeviceInfoOnTheLoop, AReadAgainThatCannotBeSentIsToldInTheObjectsWork)
{
    PrivateBuses buses;
    const sdbus::ObjectPath path("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF");
    {
        std::lock_guard lock(unsendableMutex);
        unsendableGetAll = path;
    }
    auto connection = BluezConnection::Get();
    std::shared_ptr<DBusDeviceInfo> info;
    bool made = false;
    std::string out;
    {
        OutputPipe output;
        output.Fill();
        auto making = std::async(std::launch::async, [&] {
            connection->Run([&] {
                info = std::make_shared<DBusDeviceInfo>(
                    path, DBusDeviceInfo::Interfaces{{"org.bluez.Device1", {{"Address", sdbus::Variant(Address)}}}});
            });
        });
        made = making.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        // Lets whatever waits in front of the output go on.
        out = output.DrainUntil("WRN Properties of ");
        making.get();
    }
    {
        std::lock_guard lock(unsendableMutex);
        unsendableGetAll.clear();
    }
    EXPECT_TRUE(made) << "the loop thread waited for the output";
    EXPECT_NE(out.find("WRN Properties of /org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF (org.bluez.Device1) not re-read: "),
              std::string::npos)
        << out;
    EXPECT_EQ(info->GetAddress(), Address);
}
