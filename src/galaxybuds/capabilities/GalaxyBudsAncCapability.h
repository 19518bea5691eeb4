#pragma once

#include <atomic>
#include <cstdint>

#include "galaxybuds/GalaxyBudsWatchers.h"
#include "galaxybuds/capabilities/GalaxyBudsCapability.h"

namespace HushwaverCore
{
// "anc": the earbuds' noise control as one noise-control bit, with the bits
// of the modes the model offers as "options". A selection is sent as it is
// (also a mode the model does not list, also while nothing is known yet); the
// shown mode changes only when the earbuds report it.
class GalaxyBudsAncCapability : public GalaxyBudsCapability
{
public:
    explicit GalaxyBudsAncCapability(GalaxyBudsDevice& device);

    // {"selected": bit, "options": bits of the model}
    nlohmann::json GetValueJson() const override;
    void SetFromJson(const nlohmann::json& capabilities) override;
    void OnResponseData(const GalaxyBudsResponseData& response) override;

    // The earbuds' mode (0 off, 1 noise reduction, 2 ambient sound, 3
    // adaptive) as a bit; anything else is Off.
    static uint8_t AncToFlag(uint8_t value);
    // A bit as the mode sent; wind cancellation is sent as noise reduction,
    // anything unknown as off.
    static uint8_t FlagToAnc(uint8_t flag);

private:
    void OnAncModeChanged(GalaxyBudsAnc anc);

    std::atomic<uint8_t> selected{1};
    GalaxyBudsAncWatcher watcher;
    Subscription reports;
};
} // namespace HushwaverCore
