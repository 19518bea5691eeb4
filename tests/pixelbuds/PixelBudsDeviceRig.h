#pragma once

// What the Pixel Buds device and capability tests share: the device tests'
// BlueZ mock and stand-in directory, a pair of simulated Pixel Buds behind it,
// and a PixelBudsDevice whose packets, capability changes and log are recorded.

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devices/DeviceRig.h"
#include "pixelbuds/PixelBudsDevice.h"
#include "core/Disposer.h"
#include "core/Hex.h"
#include "rigs/HexBytes.h"
#include "rigs/OutputCapture.h"
#include "rigs/SimulatedPixelBuds.h"

namespace HushwaverTests
{
using HushwaverCore::PixelBudsDevice;
using HushwaverCore::PwRpcPacket;
using HushwaverRigs::SimulatedPixelBuds;
namespace PixelBytes = HushwaverRigs::PixelBytes;

inline const std::string PixelBudsUuid = "25e97ff7-24ce-4c4c-8951-f764a708f7b5";
inline constexpr const char* PixelBudsAddress = "AA:BB:CC:DD:EE:02";

class PixelBudsDeviceTest : public testing::Test
{
protected:
    void TearDown() override
    {
        Destroy();
        info.reset();
    }

    // Drops the device and waits until it is gone: a BlueZ thread may still
    // hold it while it sends its start data, and what the reader lets go last
    // is finished on the disposer's thread. The rigs below outlive all of it.
    void Destroy()
    {
        packets.reset();
        changes.reset();
        std::weak_ptr<PixelBudsDevice> weak = device;
        device.reset();
        EXPECT_TRUE(WaitUntil([&] { return weak.expired(); }));
        HushwaverCore::Disposer::Flush();
    }

    // A Pixel Buds device for the product, with its packets and capability
    // changes recorded. BlueZ reports it disconnected until Connect.
    std::shared_ptr<PixelBudsDevice> Make(uint16_t productId = 0x3005, const std::string& modalias = "")
    {
        TestHeadset headset;
        headset.address = PixelBudsAddress;
        headset.name = "Test Pixel Buds";
        char text[64];
        std::snprintf(text, sizeof text, "bluetooth:v00E0p%04Xd0001", productId);
        headset.modalias = modalias.empty() ? text : modalias;
        headset.uuids = {HandsFreeUuid, PixelBudsUuid};
        if (!info)
            info = rig.AddHeadset(headset);
        const HushwaverCore::DeviceServices services{cards, rig.settings, nullptr, nullptr};
        packets.reset();
        changes.reset();
        device = PixelBudsDevice::Create(info, services, productId);
        packets = std::make_unique<EventRecorder<PwRpcPacket>>(device->RpcPacketReceived);
        changes = std::make_unique<EventRecorder<std::string>>(
            device->CapabilityChanged, [](const HushwaverCore::Capability& capability) { return capability.name; });
        return device;
    }

    // BlueZ reports the earbuds connected: the device starts its client and probes.
    void Connect() { rig.SetConnected(PixelBudsAddress, true); }

    // The packets the device fired to its listeners.
    std::vector<PwRpcPacket> Fired() { return packets ? packets->Values() : std::vector<PwRpcPacket>{}; }

    // How often the device announced a change of the capability.
    size_t ChangedCount(const std::string& name) { return changes ? changes->Count(name) : 0; }

    bool WaitForFired(const std::function<bool(const PwRpcPacket&)>& match)
    {
        return WaitUntil([&] {
            for (const auto& packet : Fired())
                if (match(packet))
                    return true;
            return false;
        });
    }

    // The packets of a method the device sent, on one connection (0: any).
    std::vector<PixelBytes::Rpc> Sent(uint32_t method, int connection = 0)
    {
        return buds.ReceivedRpcs(method, connection);
    }

    // The capability's value in the device JSON, null while it is not there.
    nlohmann::json CapabilityJson(const std::string& name) { return CapabilityJsonOf(*device, name); }

    HushwaverRigs::OutputCapture log{HushwaverCore::LogLevel::Trace};
    DeviceRig rig;
    std::shared_ptr<FakeCards> cards = std::make_shared<FakeCards>();
    SimulatedPixelBuds buds{rig.StandInDir(), PixelBudsAddress};
    std::shared_ptr<DBusDeviceInfo> info;
    std::shared_ptr<PixelBudsDevice> device;
    // What the device fires; released before the device goes.
    std::unique_ptr<EventRecorder<PwRpcPacket>> packets;
    std::unique_ptr<EventRecorder<std::string>> changes;
};
} // namespace HushwaverTests
