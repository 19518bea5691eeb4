#pragma once

#include <cstdint>

#include "core/Event.h"
#include "devices/BatteryCapability.h"

namespace HushwaverCore
{
class BhfDevice;

// "battery" of a hands-free headset: the percentage BlueZ reports, shown as
// the single battery. Unavailable until the first report and after a disconnect.
class BhfBatteryCapability : public BatteryCapability<>
{
public:
    explicit BhfBatteryCapability(BhfDevice& device);

    // One Single record: connected, not charging, the percentage capped at 100.
    void ApplyLevel(uint8_t percent);
};
} // namespace HushwaverCore
