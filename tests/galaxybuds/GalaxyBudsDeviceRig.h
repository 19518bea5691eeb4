#pragma once

// What the Galaxy Buds device and capability tests share: the device tests'
// BlueZ mock and stand-in directory, a pair of simulated Galaxy Buds of the
// chosen model behind it, and a GalaxyBudsDevice whose capability changes and
// log are recorded.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/MediaController.h"
#include "core/Disposer.h"
#include "devices/DeviceRig.h"
#include "galaxybuds/GalaxyBudsDevice.h"
#include "rigs/HexBytes.h"
#include "rigs/OutputCapture.h"
#include "rigs/SimulatedGalaxyBuds.h"

namespace HushwaverTests
{
using HushwaverCore::GalaxyBudsDevice;
using HushwaverRigs::Frame;
using HushwaverRigs::GalaxyBudsStatus;
using HushwaverRigs::SimulatedGalaxyBuds;
namespace GalaxyBytes = HushwaverRigs::GalaxyBudsBytes;

inline constexpr const char* GalaxyBudsAddress = "AA:BB:CC:DD:EE:03";

class GalaxyBudsDeviceTest : public testing::Test
{
protected:
    void TearDown() override { Destroy(); }

    // Drops the device and waits until it is gone: a BlueZ or reader thread
    // may still hold it for a moment, and what the reader lets go last is
    // finished on the disposer's thread.
    void Destroy()
    {
        changes.reset();
        std::weak_ptr<GalaxyBudsDevice> weak = device;
        device.reset();
        EXPECT_TRUE(WaitUntil([&] { return weak.expired(); }));
        HushwaverCore::Disposer::Flush();
    }

    // A device of the model with simulated earbuds of that model behind the
    // stand-in; BlueZ reports it disconnected until Connect.
    std::shared_ptr<GalaxyBudsDevice> Make(uint16_t model = 10,
                                           std::shared_ptr<HushwaverCore::MediaController> media = nullptr)
    {
        if (!buds || budsModel != model)
        {
            buds.reset();
            buds = std::make_unique<SimulatedGalaxyBuds>(rig.StandInDir(), model, GalaxyBudsAddress);
            budsModel = model;
        }
        TestHeadset headset;
        headset.address = GalaxyBudsAddress;
        headset.name = "Galaxy Buds3 Pro (A1B2)";
        headset.modalias = "bluetooth:v0075p0100d0001";
        headset.uuids = {HandsFreeUuid, "2e73a4ad-332d-41fc-90e2-16bef06523f2"};
        if (!info)
            info = rig.AddHeadset(headset);
        const HushwaverCore::DeviceServices services{cards, rig.settings, std::move(media), nullptr};
        changes.reset();
        device = GalaxyBudsDevice::Create(info, services, model);
        changes = std::make_unique<EventRecorder<std::string>>(
            device->CapabilityChanged, [](const HushwaverCore::Capability& capability) { return capability.name; });
        return device;
    }

    // BlueZ reports the earbuds connected (or not): the device starts (or stops) its client.
    void Connect() { rig.SetConnected(GalaxyBudsAddress, true); }
    void Disconnect() { rig.SetConnected(GalaxyBudsAddress, false); }

    // How often the device announced a change of the capability.
    size_t ChangedCount(const std::string& name) { return changes ? changes->Count(name) : 0; }

    bool WaitForChanged(const std::string& name, size_t count)
    {
        return WaitUntil([&] { return ChangedCount(name) >= count; });
    }

    // The capability's value in the device JSON, null while it is not there.
    nlohmann::json CapabilityJson(const std::string& name) { return CapabilityJsonOf(*device, name); }

    HushwaverRigs::OutputCapture log{HushwaverCore::LogLevel::Trace};
    DeviceRig rig;
    std::shared_ptr<FakeCards> cards = std::make_shared<FakeCards>();
    std::unique_ptr<SimulatedGalaxyBuds> buds;
    uint16_t budsModel = 0;
    std::shared_ptr<DBusDeviceInfo> info;
    std::shared_ptr<GalaxyBudsDevice> device;
    // The device's capability changes, by name; released before the device goes.
    std::unique_ptr<EventRecorder<std::string>> changes;
};
} // namespace HushwaverTests
