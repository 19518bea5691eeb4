#pragma once

#include "core/Event.h"
#include "devices/BatteryCapability.h"
#include "pixelbuds/capabilities/PixelBudsCapability.h"
#include "pixelbuds/PixelBudsWatchers.h"

namespace HushwaverCore
{
// "battery": both earbuds and the case, as the earbuds report them, kept with caching on.
class PixelBudsBatteryCapability : public BatteryCapability<PixelBudsCapability>
{
public:
    explicit PixelBudsBatteryCapability(PixelBudsDevice& device);

    void OnRpcPacket(const PwRpcPacket& packet) override;

protected:
    void OnBatteryChanged() override;

private:
    PixelBudsBatteryWatcher watcher;
    Subscription reports;
};
} // namespace HushwaverCore
