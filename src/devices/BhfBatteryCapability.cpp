/*
 * Turns the hands-free battery percentage the device reports into one record in a caching
 * DeviceBatteryState. When that state reports a change, the capability becomes available and fires
 * Changed; a disconnect resets it. The constructor takes three listener ids, and the destructor
 * releases all three.
 */
#include "devices/BhfBatteryCapability.h"

#include <algorithm>

#include "bluetooth/DBusDeviceInfo.h"
#include "devices/BhfDevice.h"

namespace HushwaverCore
{
BhfBatteryCapability::BhfBatteryCapability(BhfDevice& device) : Capability("battery", true), device(device)
{
    handsFreeBatteryListenerId =
        device.HandsFreeBatteryChanged.Subscribe([this](unsigned long, uint8_t percent) { ApplyLevel(percent); });
    connectedListenerId = device.ConnectedChanged.Subscribe([this](unsigned long, bool value) {
        if (!value)
            Reset();
    });
    batteryChangedListenerId =
        battery.BatteryChanged.Subscribe([this](unsigned long, const std::vector<DeviceBatteryData>&) {
            available = true;
            Changed.Fire(*this);
        });

    // Starts from the level BlueZ already holds, as no event may come for a level known before
    // this was built.
    auto info = device.GetDeviceInfo();
    if (info && info->IsConnected())
        ApplyLevel(info->GetBatteryLevel());
}

BhfBatteryCapability::~BhfBatteryCapability()
{
    battery.BatteryChanged.Unsubscribe(batteryChangedListenerId);
    device.HandsFreeBatteryChanged.Unsubscribe(handsFreeBatteryListenerId);
    device.ConnectedChanged.Unsubscribe(connectedListenerId);
}

nlohmann::json BhfBatteryCapability::GetValueJson() const
{
    return battery.GetAsJson();
}

void BhfBatteryCapability::Reset()
{
    battery.Reset();
    Capability::Reset();
}

void BhfBatteryCapability::ApplyLevel(uint8_t percent)
{
    // A report above 100 is capped: 150 shows as 100.
    const int level = std::min<int>(percent, 100);
    battery.Update({DeviceBatteryData(DeviceBatteryType::Single, level, false, DeviceBatteryStatus::Connected)});
}
} // namespace HushwaverCore
