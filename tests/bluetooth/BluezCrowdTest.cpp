// A crowded room: hundreds of device objects nobody paired, as BlueZ's
// discovery announces them in an office or a train. What they cost the
// process (threads, descriptors, system-bus connections, memory) must not
// grow with their number, and they must go without a trace.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "bluetooth/DBusBasedBleAdvertisingService.h"
#include "bluetooth/DBusProxyHandle.h"
#include "bluetooth/DBusService.h"
#include "rigs/BluezMock.h"
#include "rigs/DBusDaemon.h"
#include "rigs/EventRecorder.h"
#include "rigs/Footprint.h"
#include "rigs/OutputCapture.h"

using namespace HushwaverCore;
using namespace HushwaverRigs;
using namespace std::chrono_literals;

namespace
{
constexpr unsigned Crowd = 400;
constexpr unsigned ManufacturerEvery = 4; // a quarter of them advertise manufacturer data
const std::string Prefix = "F0:00:00:00";

class BluezCrowd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        bluez.AddAdapter("hci0");
        service = std::make_unique<DBusService>();
        ble = std::make_unique<DBusBasedBleAdvertisingService>(*service);
        advertisements = std::make_unique<EventRecorder<std::string>>(
            ble->AdvertisingDataReceived, [](const BleAdertisingData& advertisement) { return advertisement.address; });
        ble->StartListening();
    }

    void TearDown() override
    {
        advertisements.reset();
        ble.reset();
        service.reset();
        FlushDisposedDBusProxies();
    }

    static Footprint Now() { return FootprintOf(::getpid()); }

    bool CountIs(size_t expected)
    {
        return WaitUntil([&] { return service->GetDevices().size() == expected; }, 60s);
    }

    PrivateBuses buses;
    BluezMock bluez;
    std::unique_ptr<DBusService> service;
    std::unique_ptr<DBusBasedBleAdvertisingService> ble;
    std::unique_ptr<EventRecorder<std::string>> advertisements; // the advertisers' addresses
};
} // namespace

// The crowd comes, talks, goes while it talks, comes back and goes again: the
// process keeps its threads, descriptors and bus connections all along, and
// grows by a few KB per object at most.
TEST_F(BluezCrowd, StrangersCostNoThreadDescriptorOrConnection)
{
    OutputCapture quiet; // the BLE service notes go to standard output
    const Footprint before = Now();

    bluez.AddStrangers("hci0", Prefix, Crowd, ManufacturerEvery);
    ASSERT_TRUE(CountIs(Crowd)) << service->GetDevices().size();
    // Each one that carries manufacturer data is published once.
    ASSERT_TRUE(advertisements->WaitForCount(Crowd / ManufacturerEvery, 30s));
    EXPECT_TRUE(HoldsNoMoreThan(::getpid(), before));
    EXPECT_LE(Now().poolThreads, PoolThreadsAtMost) << Now();
    if (!SanitizedBuild)
    {
        // Once the burst of their arrival has settled.
        const long limit = static_cast<long>(Crowd) * 6 + PoolAllowanceKb;
        long grown = 0;
        EXPECT_TRUE(WaitUntil([&] { return (grown = Now().residentKb - before.residentKb) < limit; }, 5s))
            << grown << " KB for " << Crowd << " objects";
    }

    // They talk: every report reaches its object, on the one BlueZ thread.
    const auto paths = service->GetDevices();
    auto first = paths.begin()->second;
    EventRecorder<int16_t> rssi(first->RssiChanged);
    bluez.ChurnStrangers("hci0", Prefix, Crowd, 2);
    ASSERT_TRUE(rssi.WaitForCount(2));
    EXPECT_TRUE(advertisements->WaitForCount(3 * Crowd / ManufacturerEvery, 30s));
    EXPECT_TRUE(HoldsNoMoreThan(::getpid(), before));

    // They go while they talk, come back and go again.
    bluez.RemoveStrangers("hci0", Prefix, Crowd);
    ASSERT_TRUE(CountIs(0));
    first.reset();
    bluez.AddStrangers("hci0", Prefix, Crowd, ManufacturerEvery);
    ASSERT_TRUE(CountIs(Crowd));
    bluez.RemoveStrangers("hci0", Prefix, Crowd);
    ASSERT_TRUE(CountIs(0));
    FlushDisposedDBusProxies();
    EXPECT_TRUE(HoldsNoMoreThan(::getpid(), before, 10s));

    // A paired headset among them is still followed.
    BluezDevice headset;
    headset.address = "00:1A:7D:DA:71:13";
    headset.paired = true;
    EventRecorder<std::shared_ptr<DBusDeviceInfo>> paired(service->PairedDeviceAdded);
    bluez.AddStrangers("hci0", Prefix, Crowd, ManufacturerEvery);
    std::string path = bluez.AddDevice("hci0", headset);
    ASSERT_TRUE(paired.WaitForCount(1));
    EventRecorder<bool> connected(paired.Values()[0]->ConnectedChanged);
    bluez.SetProperties(path, "org.bluez.Device1", {{"Connected", sdbus::Variant(true)}});
    ASSERT_TRUE(connected.WaitForCount(1));
    EXPECT_EQ(connected.Values(), std::vector<bool>{true});
}
