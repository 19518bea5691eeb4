#pragma once

#include <cstdint>

#include "pixelbuds/capabilities/PixelBudsCapability.h"
#include "pixelbuds/PixelBudsWatchers.h"

namespace HushwaverCore
{
// "anc": the earbuds' noise-control mode as a noise-control bit, with the
// bits of the modes the product offers as "options". A change is sent to the
// earbuds; the value shown changes only when they report the new mode.
class PixelBudsAncCapability : public PixelBudsCapability
{
public:
    explicit PixelBudsAncCapability(PixelBudsDevice& device);

    nlohmann::json GetValueJson() const override;
    void SetFromJson(const nlohmann::json& capabilities) override;
    void OnRpcPacket(const PwRpcPacket& packet) override;

    // The earbuds' mode (1 off, 2 active, 3 aware, 4 adaptive) as a bit; any other value is off.
    static uint8_t AncStateToFlag(uint8_t state);
    // A bit as the mode sent: wind cancellation has no mode of its own and goes as active.
    static uint8_t FlagToAncState(uint8_t flag);

private:
    void OnAncStateChanged(PixelBudsAncState state);

    const uint8_t options;
    uint8_t selected = 0; // guarded by stateMutex
    PixelBudsAncWatcher watcher;
    Subscription reports;
};
} // namespace HushwaverCore
