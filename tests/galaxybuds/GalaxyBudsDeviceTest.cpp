// GalaxyBudsDevice against simulated Galaxy Buds behind the Bluetooth
// stand-in: what it is made of, where it connects, how it frames its requests
// with what it learned from the earbuds, and destruction while the earbuds
// keep talking (run under AddressSanitizer by the test script).

#include <atomic>
#include <thread>
#include <type_traits>

#include "GalaxyBudsDeviceRig.h"
#include "rigs/DeviceJson.h"

using namespace HushwaverTests;
using HushwaverCore::DeviceServices;
using nlohmann::json;

// Only the kind's Create makes a device: the constructor is out of reach.
static_assert(!std::is_constructible_v<GalaxyBudsDevice, const std::shared_ptr<DBusDeviceInfo>&,
                                       const DeviceServices&, uint16_t>);

TEST_F(GalaxyBudsDeviceTest, IsMadeOfCodecBatteryAndNoiseControlAndShowsItsModel)
{
    Make(10);
    std::vector<std::string> names;
    for (const auto& capability : device->capabilities)
        names.push_back(capability->name);
    EXPECT_EQ(names, (std::vector<std::string>{"bluetoothCodec", "battery", "anc"}));
    EXPECT_TRUE(device->startData.empty());
    EXPECT_EQ(device->GetProductId(), 10);
    EXPECT_EQ(DeviceJson(*device)["model"], 10);
    EXPECT_STREQ(device->kind.name, "Galaxy Buds");
}

TEST_F(GalaxyBudsDeviceTest, ConnectsToTheServiceOfItsModelAndSendsNothingByItself)
{
    // The simulated earbuds of each model listen where that model's service is.
    for (uint16_t model : {1, 3, 9})
    {
        SCOPED_TRACE(model);
        Make(model);
        buds->SetGreeting({buds->StatusFrame({})});
        const size_t before = ChangedCount("battery");
        Connect();
        ASSERT_TRUE(buds->WaitForConnectionCount(1));
        ASSERT_TRUE(WaitForChanged("battery", before + 1));
        EXPECT_TRUE(buds->ReceivedFrames().empty());
        Disconnect();
        ASSERT_TRUE(WaitForChanged("battery", before + 2)); // the reset of a stopped client
        Destroy();
    }
}

TEST_F(GalaxyBudsDeviceTest, RequestsCarryTheStartAndEndBytesLearnedFromTheEarbuds)
{
    Make(10);
    buds->SetConfirmNoiseControl(false);
    Connect();
    ASSERT_TRUE(buds->WaitForConnectionCount(1));

    // Nothing learned yet: 00 at both ends.
    device->SetCapabilities(json::parse(R"({"anc": {"selected": 1}})"));
    ASSERT_TRUE(buds->WaitForFrame(GalaxyBytes::SetNoiseControlOffUnlearned));

    // The earbuds frame with FD and DD.
    ASSERT_TRUE(buds->Send(GalaxyBytes::NoiseControlNoiseReduction));
    ASSERT_TRUE(WaitForChanged("anc", 1));
    device->SetCapabilities(json::parse(R"({"anc": {"selected": 2}})"));
    ASSERT_TRUE(buds->WaitForFrame(GalaxyBytes::SetNoiseControlAmbientSound));

    // A frame with a bad checksum is no message, yet its ends are learned.
    ASSERT_TRUE(buds->Send(HushwaverTests::Hex("c1 0a 40 77 02 11 01 00 0d 0d 01 1e 2c c2")));
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("Invalid checksum\n"); }));
    device->SetCapabilities(json::parse(R"({"anc": {"selected": 4}})"));
    ASSERT_TRUE(buds->WaitForFrame(HushwaverTests::Hex("c1 04 00 78 03 93 b1 c2")));
    EXPECT_EQ(CapabilityJson("anc")["selected"], 16);
    EXPECT_EQ(ChangedCount("anc"), 1u);
    EXPECT_EQ(buds->ReceivedFrames().size(), 3u);
}

TEST_F(GalaxyBudsDeviceTest, ReconnectsWhenTheEarbudsDropTheLink)
{
    Make(10);
    buds->SetGreeting({GalaxyBytes::ExtendedStatusBuds3Pro});
    Connect();
    ASSERT_TRUE(WaitForChanged("anc", 1));

    // The earbuds come back in another mode; the new link's greeting is read like the first.
    buds->SetGreeting({buds->ExtendedStatusFrame({.noiseControl = 2})});
    buds->DropLink();
    ASSERT_TRUE(buds->WaitForConnectionCount(2, std::chrono::seconds(10)));
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("ANC updated: Transparency"); }));
    EXPECT_EQ(device->GetClientState(), ClientState::Connected);
    EXPECT_EQ(CapabilityJson("anc")["selected"], 2);
}

TEST_F(GalaxyBudsDeviceTest, GoesAwayWhileTheEarbudsKeepTalking)
{
    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE(round);
        Make(10);
        Connect();
        ASSERT_TRUE(buds->WaitForConnectionCount(round + 1));

        std::atomic<bool> stop{false};
        std::atomic<int> sent{0};
        std::thread talker([&] {
            const Frame frames[] = {buds->ExtendedStatusFrame({.left = 80, .noiseControl = 2}),
                                    buds->ExtendedStatusFrame({.left = 70, .noiseControl = 1})};
            while (!stop)
                if (buds->Send(frames[sent % 2]))
                    ++sent;
        });
        EXPECT_TRUE(WaitUntil([&] { return sent > 20; }));
        Destroy();
        stop = true;
        talker.join();
        Disconnect();
    }
}

// A device's end ends its capabilities while the link is still up: what the
// earbuds report in that window, before the link closes, reaches none of
// them, so a departing headset shows and logs nothing new.
TEST_F(GalaxyBudsDeviceTest, AnEndedCapabilityTakesNoMoreReports)
{
    Make(10);
    buds->SetGreeting({GalaxyBytes::ExtendedStatusBuds3Pro});
    Connect();
    ASSERT_TRUE(WaitForChanged("anc", 1));
    ASSERT_TRUE(WaitForChanged("battery", 1));

    for (const auto& capability : device->capabilities)
        capability->End();
    const size_t received = log.Count("TRC r:");
    ASSERT_TRUE(buds->Send(buds->ExtendedStatusFrame({.left = 40, .noiseControl = 2})));
    ASSERT_TRUE(WaitUntil([&] { return log.Count("TRC r:") > received; }));
    // The reader handles one read before it takes the next: once this one
    // is traced, the report before it has been handled.
    ASSERT_TRUE(buds->Send(GalaxyBytes::NoiseControlNoiseReduction));
    ASSERT_TRUE(WaitUntil([&] { return log.Count("TRC r:") > received + 1; }));

    EXPECT_EQ(log.Count("ANC updated"), 1u);
    for (const auto& capability : device->capabilities)
        EXPECT_FALSE(capability->available) << capability->name;
    EXPECT_EQ(ChangedCount("anc"), 1u);
    EXPECT_EQ(device->GetClientState(), ClientState::Connected);
}
