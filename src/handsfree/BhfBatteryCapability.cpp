/*
 * Feeds the inherited battery state from the device's events. Each hands-free battery report
 * becomes one record. A disconnect resets it. A level already known when the capability is built
 * is applied at once, if the device is connected.
 */
#include "handsfree/BhfBatteryCapability.h"

#include <algorithm>

#include "bluetooth/DBusDeviceInfo.h"
#include "handsfree/BhfDevice.h"

namespace HushwaverCore
{
BhfBatteryCapability::BhfBatteryCapability(BhfDevice& device)
{
    ListenUntilEnd(
        device.HandsFreeBatteryChanged.SubscribeScoped([this](unsigned long, uint8_t percent) { ApplyLevel(percent); }));
    ListenUntilEnd(device.ConnectedChanged.SubscribeScoped([this](unsigned long, bool value) {
        if (!value)
            Reset();
    }));

    // Reads the current level, so a headset that is already connected does not have to wait for
    // the next change event.
    auto info = device.GetDeviceInfo();
    if (info && info->IsConnected())
        ApplyLevel(info->GetBatteryLevel());
}

void BhfBatteryCapability::ApplyLevel(uint8_t percent)
{
    // A report above 100, such as 255, is shown as 100.
    const int level = std::min<int>(percent, 100);
    UpdateBattery({DeviceBatteryData(DeviceBatteryType::Single, level, false, DeviceBatteryStatus::Connected)});
}
} // namespace HushwaverCore
