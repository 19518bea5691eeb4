// A hands-free headset end to end below the API: BlueZ's battery percentage
// becomes the device's "battery", follows every report and goes on disconnect.

#include <gtest/gtest.h>

#include <type_traits>

#include "core/JsonText.h"
#include "devices/DeviceRig.h"
#include "handsfree/BhfDevice.h"
#include "rigs/DeviceJson.h"
#include "rigs/OutputCapture.h"

using namespace HushwaverTests;
using HushwaverRigs::OutputCapture;
using HushwaverCore::BhfDevice;
using HushwaverCore::Capability;
using nlohmann::json;

// Only the kind's Create makes a device: the constructor is out of reach.
static_assert(!std::is_constructible_v<BhfDevice, const std::shared_ptr<HushwaverCore::DBusDeviceInfo>&,
                                       const HushwaverCore::DeviceServices&>);

namespace
{
// Each test sets the fields of headset before calling Make, because Make registers the headset
// with the rig as it stands at that moment; changes counts battery announcements only, and log
// holds the output that one test searches for a BlueZ property line.
class HandsFreeDevice : public testing::Test
{
protected:
    std::shared_ptr<BhfDevice> Make()
    {
        // The device gets a fresh FakeCards and the rig's settings; the last two services are
        // null.
        auto device = BhfDevice::Create(
            rig.AddHeadset(headset), {std::make_shared<FakeCards>(), rig.settings, nullptr, nullptr});
        // The handler can run on another thread, which is why changes is atomic and the tests poll
        // it with WaitUntil instead of reading it once.
        device->CapabilityChanged.Subscribe([this](unsigned long, const Capability& c) {
            if (c.name == "battery")
                ++changes;
        });
        return device;
    }

    // Gives the battery capability as JSON text, or "none" when the device JSON has no battery
    // entry, so tests can compare a missing capability as a plain string.
    static std::string Battery(BhfDevice& device)
    {
        const json capabilities = DeviceJson(device)["capabilities"];
        return capabilities.contains("battery") ? HushwaverCore::ToJsonText(capabilities["battery"]) : "none";
    }

    // A headset reports one level: only single carries it, with status 2, while case, left and
    // right stay at zero with status 0; Expected(55) puts 55 in single.battery.
    static std::string Expected(int level)
    {
        return R"({"case":{"battery":0,"charging":false,"status":0},"left":{"battery":0,"charging":false,"status":0},)"
               R"("readonly":true,"right":{"battery":0,"charging":false,"status":0},"single":{"battery":)" +
               std::to_string(level) + R"(,"charging":false,"status":2}})";
    }

    OutputCapture log;
    DeviceRig rig;
    TestHeadset headset;
    std::atomic<int> changes{0};
};
} // namespace

TEST_F(HandsFreeDevice, BatteryFollowsBlueZAndIsGoneAfterADisconnect)
{
    headset.connected = true;
    headset.battery = 80;
    auto device = Make();
    EXPECT_EQ(Battery(*device), Expected(80));

    std::vector<std::string> names;
    for (const auto& capability : device->capabilities)
        names.push_back(capability->name);
    // Only these two capabilities, in this order.
    EXPECT_EQ(names, (std::vector<std::string>{"battery", "bluetoothCodec"})) << "no sendHex";
    EXPECT_EQ(device->GetClientState(), ClientState::Stopped) << "no client, ever";

    rig.SetBattery(headset.address, 55);
    // The report arrives asynchronously, so the count is polled before the JSON is read.
    ASSERT_TRUE(WaitUntil([&] { return changes == 1; }));
    EXPECT_EQ(Battery(*device), Expected(55));
    EXPECT_NE(log.Out().find("DBG Test Headset: PropertiesChanged:HandsFreeBattery 55"), std::string::npos);

    // A repeated percentage changes nothing: the next report is the next change.
    rig.SetBattery(headset.address, 55);
    // The repeated 55 announced nothing, so this 150 is what moves the count from 1 to 2, and it
    // is shown as 100.
    rig.SetBattery(headset.address, 150);
    ASSERT_TRUE(WaitUntil([&] { return changes == 2; }));
    EXPECT_EQ(Battery(*device), Expected(100)) << "capped at 100";

    rig.SetConnected(headset.address, false);
    ASSERT_TRUE(WaitUntil([&] { return Battery(*device) == "none"; }));
    // The capability is gone, yet the counter did not move.
    EXPECT_EQ(changes, 2) << "a disconnect resets without announcing";
    EXPECT_EQ(device->GetClientState(), ClientState::Stopped);

    // The stored entries were reset, so even the earlier percentage counts again.
    rig.SetBattery(headset.address, 150);
    // The count reaching 3 shows that the reset also forgot the stored 100, which the new report
    // equals.
    ASSERT_TRUE(WaitUntil([&] { return changes == 3; }));
    EXPECT_EQ(Battery(*device), Expected(100));
}

TEST_F(HandsFreeDevice, AConnectedHeadsetWithoutABatteryReportShowsBlueZsStartingLevel)
{
    headset.connected = true;
    auto device = Make();
    // headset.battery is left at its default, and the device shows 100.
    EXPECT_EQ(Battery(*device), Expected(100));
}

TEST_F(HandsFreeDevice, ADisconnectedHeadsetShowsNoBatteryUntilAReport)
{
    headset.battery = 40;
    auto device = Make();
    // Because the headset is disconnected when created, it shows no battery even though
    // headset.battery is 40; only the later report makes the battery appear.
    EXPECT_EQ(Battery(*device), "none");
    rig.SetBattery(headset.address, 40);
    ASSERT_TRUE(WaitUntil([&] { return changes == 1; }));
    EXPECT_EQ(Battery(*device), Expected(40));
}
