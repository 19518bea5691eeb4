/*
 * Builds the generic hands-free device. Create makes it through MakeShared, appends the battery
 * and codec capabilities, and calls Init after both are in place. Received data is ignored.
 */
#include "handsfree/BhfDevice.h"

#include "devices/CmnBluetoothCodecCapability.h"
#include "handsfree/BhfBatteryCapability.h"
#include "handsfree/HandsFreeKind.h"

namespace HushwaverCore
{
std::shared_ptr<BhfDevice> BhfDevice::Create(const std::shared_ptr<DBusDeviceInfo>& deviceInfo,
                                             const DeviceServices& services)
{
    // The constructor is private, so it is reached through MakeShared under the friend
    // declaration.
    auto device = MakeShared<BhfDevice>(deviceInfo, services);
    device->capabilities.push_back(std::make_unique<BhfBatteryCapability>(*device));
    device->capabilities.push_back(std::make_unique<CmnBluetoothCodecCapability>(*device));
    device->Init();
    return device;
}

BhfDevice::BhfDevice(const std::shared_ptr<DBusDeviceInfo>& deviceInfo, const DeviceServices& services)
    : Device(HandsFreeKind, deviceInfo, services)
{
}

void BhfDevice::OnDataReceived(const std::vector<uint8_t>&)
{
}
} // namespace HushwaverCore
