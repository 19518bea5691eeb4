#pragma once

#include <atomic>
#include <cstdint>

#include "devices/HeadsetStates.h"
#include "galaxybuds/GalaxyBudsWatchers.h"
#include "galaxybuds/capabilities/GalaxyBudsCapability.h"

namespace HushwaverCore
{
// The wear state of the pair from the two earbuds' reports: 1 is in the ear,
// 0 no report for that earbud, anything else out of the ear.
EarDetectionState CombineWearStates(GalaxyBudsEarDetectionStateArgs pods);

// "earDetection": pauses the media players when an earbud leaves the ear and
// resumes them when both are back, as long as the per-device setting
// "ear_pause_media" (shown as "pauseMedia", true when unset) allows it. The
// wear state itself is not part of its value, so a change of it fires nothing
// after the first report.
class GalaxyBudsEarDetectionCapability : public GalaxyBudsCapability
{
public:
    explicit GalaxyBudsEarDetectionCapability(GalaxyBudsDevice& device);

    // {"selected": {"pauseMedia": bool}}
    nlohmann::json GetValueJson() const override;
    void SetFromJson(const nlohmann::json& capabilities) override;
    void OnResponseData(const GalaxyBudsResponseData& response) override;

    bool IsPauseMediaEnabled() const;
    void SetPauseMedia(bool enabled);
    // Resumes the players for Worn, pauses them for PartiallyWorn and NotWorn.
    void ControlMedia();

private:
    void OnEarDetectionChanged(GalaxyBudsEarDetectionStateArgs pods);

    std::atomic<EarDetectionState> state{EarDetectionState::NotAvailable};
    GalaxyBudsEarDetectionWatcher watcher;
    Subscription reports;
};

// "earDetectionState": the wear state of the pair, read-only.
class GalaxyBudsEarDetectionStateCapability : public GalaxyBudsCapability
{
public:
    explicit GalaxyBudsEarDetectionStateCapability(GalaxyBudsDevice& device);

    // {"selected": state}
    nlohmann::json GetValueJson() const override;
    void OnResponseData(const GalaxyBudsResponseData& response) override;

private:
    void OnEarDetectionStateChanged(GalaxyBudsEarDetectionStateArgs pods);

    std::atomic<EarDetectionState> state{EarDetectionState::NotAvailable};
    GalaxyBudsEarDetectionWatcher watcher;
    Subscription reports;
};
} // namespace HushwaverCore
