#pragma once

#include "airpods/AapWatcher.h"
#include "airpods/AapWatcherCapability.h"

namespace HushwaverCore
{
// "customEq": the earbuds' custom equaliser, {"selected": {"enabled", "low",
// "mid", "high"}}. A request carries all four; it is sent and stored at once
// (still hidden until the earbuds report).
class AapCustomEqCapability final : public AapWatcherCapability<AapCustomEqWatcher>
{
public:
    explicit AapCustomEqCapability(AapDevice& device);

    nlohmann::json GetValueJson() const override;
    void SetFromJson(const nlohmann::json& capabilities) override;

private:
    void OnReport(AapCustomEq reported) override;

    AapCustomEq eq{1, 50, 50, 50}; // under stateMutex
};
} // namespace HushwaverCore
