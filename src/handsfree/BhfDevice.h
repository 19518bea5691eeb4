#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "devices/Device.h"

namespace HushwaverCore
{
// Any paired headset that offers the hands-free profile and speaks none of the
// protocols the service knows. No client and no start packets: its battery
// comes from BlueZ, its codec from PulseAudio.
class BhfDevice : public Device
{
public:
    // Builds the device with "battery" and "bluetoothCodec", in that order, then Init.
    static std::shared_ptr<BhfDevice> Create(const std::shared_ptr<DBusDeviceInfo>& deviceInfo,
                                             const DeviceServices& services);

    // There is no client, so nothing ever arrives here.
    void OnDataReceived(const std::vector<uint8_t>& data) override;

private:
    friend class Device; // builds it through Device::MakeShared

    BhfDevice(const std::shared_ptr<DBusDeviceInfo>& deviceInfo, const DeviceServices& services);
};
} // namespace HushwaverCore
