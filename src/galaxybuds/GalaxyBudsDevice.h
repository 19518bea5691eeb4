#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/Event.h"
#include "devices/Device.h"
#include "galaxybuds/GalaxyBudsPacket.h"

namespace HushwaverCore
{
// The device of Samsung Galaxy Buds: framed messages over RFCOMM. Every client
// read is taken as one frame and, when valid, handed to the capabilities as a
// message; requests go out framed with the start and end bytes last learned
// from the earbuds. Nothing is sent when the client starts: the earbuds report
// their state by themselves.
class GalaxyBudsDevice final : public Device
{
public:
    // Builds the device of a model (1 to 13) with its capabilities (codec,
    // battery, noise control) and its client, and initialises it.
    static std::shared_ptr<GalaxyBudsDevice> Create(const std::shared_ptr<DBusDeviceInfo>& deviceInfo,
                                                    const DeviceServices& services, uint16_t model);

    void OnDataReceived(const std::vector<uint8_t>& data) override;
    // The model number: the "model" of the device JSON.
    uint16_t GetProductId() override;

    // Frames the request and queues it on the client, connected or not.
    void SendRequest(const GalaxyBudsRequest& request);

    const uint16_t model;
    // Every valid message, on the client's reader thread.
    Event<const GalaxyBudsResponseData&> ResponseDataReceived;

private:
    friend class Device; // builds it through Device::MakeShared

    GalaxyBudsDevice(const std::shared_ptr<DBusDeviceInfo>& deviceInfo, const DeviceServices& services,
                     uint16_t model);

    GalaxyBudsPacket packet;
};
} // namespace HushwaverCore
