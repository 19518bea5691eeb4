#pragma once

#include <string>
#include <vector>

#include "airpods/AapStatusWatchers.h"
#include "airpods/AapWatcherCapability.h"
#include "devices/HeadsetStates.h"

namespace HushwaverCore
{
// The wear state of the pair from both earbuds' states. A pod in the closed
// case counts as absent: both absent give NotAvailable, one absent lets the
// other decide alone; otherwise both in the ear give Worn, one PartiallyWorn
// and none NotWorn.
EarDetectionState ToEarDetectionState(const AapEarDetectionArgs& args);

// "earDetection": what the service does when the wear state changes, as three
// preferences of the device ("ear_pause_media", "ear_switch_to_speakers",
// "ear_lower_volume"), and the doing of it. Shown once the earbuds first
// report their state; the state itself is "earDetectionState"'s.
//
// On every change of the wear state (and on the first report after the
// client started), on the client's reader thread and always in this order:
// the audio output follows the earbuds (speakers when they are not worn),
// media players are paused or resumed, and the headphones' volume is lowered
// while only one earbud is worn. Only the players this capability paused are
// ever resumed.
class AapEarDetectionCapability final : public AapWatcherCapability<AapEarDetectionWatcher>
{
public:
    explicit AapEarDetectionCapability(AapDevice& device);

    nlohmann::json GetValueJson() const override;
    void SetFromJson(const nlohmann::json& capabilities) override;

    // The preferences, read afresh from the device's settings each time: a
    // value that is absent or of another type reads as true, false and 0.
    bool GetPauseMedia() const;
    bool GetSwitchToSpeakers() const;
    int GetLowerVolume() const; // 0..100
    void SetPauseMedia(bool value);
    void SetSwitchToSpeakers(bool value);
    void SetLowerVolume(int value);

private:
    void OnReport(AapEarDetectionArgs args) override;

    void SwitchAudioOutput(EarDetectionState before, EarDetectionState now);
    void ControlMedia(EarDetectionState before, EarDetectionState now);
    void ControlVolume(EarDetectionState before, EarDetectionState now);

    void PausePlayers();
    void ResumePlayers();

    // Written on the reader thread only.
    EarDetectionState state = EarDetectionState::NotAvailable;
    // The players this capability paused and has not resumed yet; reader thread only.
    std::vector<std::string> pausedPlayers;
};

// "earDetectionState": the wear state of the pair, read-only.
class AapEarDetectionStateCapability final : public AapWatcherCapability<AapEarDetectionWatcher>
{
public:
    explicit AapEarDetectionStateCapability(AapDevice& device);

    nlohmann::json GetValueJson() const override;

private:
    void OnReport(AapEarDetectionArgs args) override;

    EarDetectionState state = EarDetectionState::NotAvailable; // under stateMutex
};
} // namespace HushwaverCore
