#pragma once

#include <cstdint>

#include "devices/Capability.h"
#include "devices/DeviceBatteryState.h"

namespace HushwaverCore
{
class BhfDevice;

// "battery" of a hands-free headset: the percentage BlueZ reports, shown as
// the single battery. Unavailable until the first report and after a disconnect.
class BhfBatteryCapability : public Capability
{
public:
    explicit BhfBatteryCapability(BhfDevice& device);
    ~BhfBatteryCapability() override;

    nlohmann::json GetValueJson() const override;
    void Reset() override;

    // One Single record: connected, not charging, the percentage capped at 100.
    void ApplyLevel(uint8_t percent);

private:
    DeviceBatteryState battery{true};
    size_t connectedListenerId = 0;
    size_t handsFreeBatteryListenerId = 0;
    size_t batteryChangedListenerId = 0;
    BhfDevice& device;
};
} // namespace HushwaverCore
