#pragma once

#include <cstdint>

#include "airpods/AapWatcher.h"
#include "airpods/AapWatcherCapability.h"

namespace HushwaverCore
{
// "anc": the noise-control mode the earbuds report, as one of the noise-control
// bits shared by every headset kind, with the bits the model offers as
// "options". A request only asks the earbuds to switch; the value follows
// their report.
class AapAncCapability final : public AapWatcherCapability<AapAncWatcher>
{
public:
    explicit AapAncCapability(AapDevice& device);

    nlohmann::json GetValueJson() const override;
    void SetFromJson(const nlohmann::json& capabilities) override;

    // 2 NoiseCancellation, 3 Transparency, 4 Adaptive; every other mode Off.
    static uint8_t FromAapAncMode(AapAncMode mode);
    // Off 1, Transparency 3, Adaptive 4, WindCancellation and
    // NoiseCancellation 2; anything else 1.
    static AapAncMode ToAapAncMode(uint8_t option);

private:
    void OnReport(AapAncMode mode) override;

    uint8_t option = 1; // under stateMutex
};
} // namespace HushwaverCore
