#pragma once

#include "core/Event.h"
#include "devices/BatteryCapability.h"
#include "galaxybuds/GalaxyBudsWatchers.h"
#include "galaxybuds/capabilities/GalaxyBudsCapability.h"

namespace HushwaverCore
{
// "battery": both earbuds and the case with their charging state, as the
// earbuds report them in their status messages, kept with caching on.
class GalaxyBudsBatteryCapability : public BatteryCapability<GalaxyBudsCapability>
{
public:
    explicit GalaxyBudsBatteryCapability(GalaxyBudsDevice& device);

    void OnResponseData(const GalaxyBudsResponseData& response) override;

protected:
    void OnBatteryChanged() override;

private:
    GalaxyBudsBatteryWatcher watcher;
    Subscription reports;
};
} // namespace HushwaverCore
