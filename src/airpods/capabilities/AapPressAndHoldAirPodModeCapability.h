#pragma once

#include <optional>

#include "airpods/AapWatcher.h"
#include "airpods/AapWatcherCapability.h"

namespace HushwaverCore
{
// "pressAndHoldAirPodMode": what a press and hold on each earbud does, the
// main pair {"right", "left"} with the actions the client may offer as
// "options" ([1, 5], and 7, 6 while a pair controls the volume). A request
// changes one earbud; the whole state is reworked from the one the earbuds
// reported, so nothing is accepted before their first report since the last
// reset. A change is sent and stored at once.
class AapPressAndHoldAirPodModeCapability final : public AapWatcherCapability<AapPressAndHoldAirPodModeWatcher>
{
public:
    explicit AapPressAndHoldAirPodModeCapability(AapDevice& device);

    nlohmann::json GetValueJson() const override;
    void SetFromJson(const nlohmann::json& capabilities) override;

private:
    void OnReport(const AapPressAndHoldAirPodModeState& reported) override;

    std::optional<AapPressAndHoldAirPodModeState> state; // under stateMutex; set by the first report
};
} // namespace HushwaverCore
