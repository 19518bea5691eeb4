#pragma once

#include "airpods/AapCapability.h"
#include "airpods/AapStatusWatchers.h"
#include "core/Event.h"
#include "devices/BatteryCapability.h"

namespace HushwaverCore
{
// "battery": the earbuds' battery report, kept with caching on.
class AapBatteryCapability : public BatteryCapability<AapCapability>
{
public:
    explicit AapBatteryCapability(AapDevice& device);

    void OnAapData(const std::vector<uint8_t>& packet) override;

private:
    AapBatteryWatcher watcher;
    Subscription reports;
};
} // namespace HushwaverCore
