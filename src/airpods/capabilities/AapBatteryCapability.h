#pragma once

#include "airpods/AapCapability.h"
#include "airpods/AapStatusWatchers.h"
#include "devices/DeviceBatteryState.h"

namespace HushwaverCore
{
// "battery": the earbuds' battery report, kept with caching on.
class AapBatteryCapability : public AapCapability
{
public:
    explicit AapBatteryCapability(AapDevice& device);
    ~AapBatteryCapability() override;

    nlohmann::json GetValueJson() const override;
    void Reset() override;
    void SetFromJson(const nlohmann::json& capabilities) override;
    void OnAapData(const std::vector<uint8_t>& packet) override;

private:
    DeviceBatteryState batteryState{true};
    unsigned long batteryListenerId = 0;
    AapBatteryWatcher watcher;
    unsigned long watcherListenerId = 0;
};
} // namespace HushwaverCore
