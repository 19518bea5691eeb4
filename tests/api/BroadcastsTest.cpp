// The broadcast listeners in process, on a registry over dbusmock's BlueZ and
// a real PulseAudio daemon: what they hold on every event, and that releasing
// them lets go of all of it.
#include "api/Broadcasts.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/SettingsService.h"
#include "devices/Device.h"
#include "registry/DevicesInfoFetcher.h"
#include "rigs/OutputCapture.h"
#include "rigs/ServiceSandbox.h"

using namespace HushwaverCore;
using namespace HushwaverRigs;

namespace
{
const std::string A = ServiceSandbox::HeadsetAddress;
const std::string B = ServiceSandbox::SecondHeadsetAddress;
const std::string AirPodsAddress = "00:1A:7D:DA:71:30";

// The listeners on a device's events: capability, connection, animation.
std::vector<size_t> Listeners(Device& device)
{
    auto* animation = device.kind.animationEvent ? device.kind.animationEvent(device) : nullptr;
    return {device.CapabilityChanged.ListenerCount(), device.ConnectedChanged.ListenerCount(),
            animation ? animation->ListenerCount() : 0};
}

std::vector<size_t> Plus(std::vector<size_t> counts, const std::vector<size_t>& more)
{
    for (size_t i = 0; i < counts.size(); ++i)
        counts[i] += more[i];
    return counts;
}

// Listeners until released: on every device, those that join later included,
// on the registry and on the settings; released, none is left, also when a
// device went before.
TEST(Broadcasts, ListenersStayUntilReleasedAndLeaveEveryEventThen)
{
    ServiceSandbox sandbox;
    sandbox.AddDevice(ServiceSandbox::AirPods(AirPodsAddress, "AirPods", false));
    const std::string pathA = sandbox.AddDevice(ServiceSandbox::Headset(A, "Headset A", false, std::nullopt));
    TempDir configDir;
    auto settings = std::make_shared<SettingsService>(configDir.Path() + "/config.toml");
    DevicesInfoFetcher registry(settings);
    WebSocketApp app;

    auto registryListeners = [&] {
        return std::vector<size_t>{registry.DeviceAdded.ListenerCount(), registry.ActiveDeviceChanged.ListenerCount(),
                                   registry.DefaultAdapterEnabledChanged.ListenerCount(),
                                   settings->SettingUpdated.ListenerCount()};
    };
    const auto airPods = registry.GetDevice(AirPodsAddress);
    std::weak_ptr<Device> headsetA = registry.GetDevice(A);
    ASSERT_TRUE(airPods);
    ASSERT_FALSE(headsetA.expired());
    const auto registryBefore = registryListeners();
    const auto airPodsBefore = Listeners(*airPods);
    const auto headsetBefore = Listeners(*headsetA.lock());

    Subscription broadcasts = SubscribeAndHandleBroadcastEvents(app, registry, *settings);
    EXPECT_EQ(registryListeners(), Plus(registryBefore, {1, 1, 1, 1}));
    EXPECT_EQ(Listeners(*airPods), Plus(airPodsBefore, {1, 1, 1}));
    EXPECT_EQ(Listeners(*headsetA.lock()), Plus(headsetBefore, {1, 1, 0}));

    // A headset that joins later gets them too; one that leaves takes its own.
    sandbox.AddDevice(ServiceSandbox::Headset(B, "Headset B", false, std::nullopt));
    // The device is in the registry a moment before its arrival is announced.
    ASSERT_TRUE(WaitUntil([&] {
        auto device = registry.GetDevice(B);
        return device && Listeners(*device) == Plus(headsetBefore, {1, 1, 0});
    })) << (registry.GetDevice(B) ? testing::PrintToString(Listeners(*registry.GetDevice(B))) : "no device");
    sandbox.bluez.RemoveDevice(pathA);
    ASSERT_TRUE(WaitUntil([&] { return headsetA.expired(); }));

    {
        OutputCapture capture(LogLevel::Info);
        settings->Set("probe", "value", int64_t{1});
        EXPECT_TRUE(capture.Contains("INF OnSettingUpdate Broadcast was triggered\n"));
    }

    broadcasts.Reset();
    EXPECT_EQ(registryListeners(), registryBefore);
    EXPECT_EQ(Listeners(*airPods), airPodsBefore);
    EXPECT_EQ(Listeners(*registry.GetDevice(B)), headsetBefore);
    OutputCapture capture(LogLevel::Info);
    settings->Set("probe", "value", int64_t{2});
    EXPECT_FALSE(capture.Contains("Broadcast was triggered"));
}
} // namespace
