/*
 * Derives the pair's wear state from the earbuds' ear-detection reports and acts on it. Both
 * capabilities decode the same report with ToEarDetectionState. The state capability only stores,
 * shows and announces it. AapEarDetectionCapability keeps the state out of its JSON and, on each
 * change, runs SwitchAudioOutput, ControlMedia and ControlVolume with the previous and the new
 * state. Its three preferences live in the device's settings and are read at every use, so a JSON
 * request only rewrites them. Volume lowering goes through the device's reduce and restore calls
 * under source 0.
 */
#include "airpods/capabilities/AapEarDetectionCapability.h"

#include <algorithm>

#include "airpods/AapDevice.h"
#include "airpods/capabilities/AapSelected.h"
#include "audio/MediaController.h"
#include "audio/PulseAudioClient.h"
#include "core/Logger.h"

namespace HushwaverCore
{
namespace
{
constexpr const char* LogName = "AapEarDetectionCapability";

constexpr const char* PauseMediaKey = "ear_pause_media";
constexpr const char* SwitchToSpeakersKey = "ear_switch_to_speakers";
constexpr const char* LowerVolumeKey = "ear_lower_volume";

// The device's share of the headphones' volume reduction.
constexpr int EarDetectionSource = 0;

using enum EarDetectionState;

const char* BooleanText(bool value)
{
    return value ? "true" : "false";
}
} // namespace

// Worked cases: earOne 0 with earTwo 3 leaves one pod present and in the ear, so Worn; earOne 0
// with earTwo 1 counts 1 in the ear of 2 present, so PartiallyWorn; both 3 give NotAvailable.
EarDetectionState ToEarDetectionState(const AapEarDetectionArgs& args)
{
    constexpr int InEar = 0;
    constexpr int InClosedCase = 3;
    const bool oneAbsent = args.earOne == InClosedCase;
    const bool twoAbsent = args.earTwo == InClosedCase;
    if (oneAbsent && twoAbsent)
        return NotAvailable;
    const int inEar = (!oneAbsent && args.earOne == InEar) + (!twoAbsent && args.earTwo == InEar);
    const int present = !oneAbsent + !twoAbsent;
    if (inEar == present)
        return Worn;
    return inEar > 0 ? PartiallyWorn : NotWorn;
}

AapEarDetectionCapability::AapEarDetectionCapability(AapDevice& device)
    : AapWatcherCapability("earDetection", false, device)
{
}

bool AapEarDetectionCapability::GetPauseMedia() const
{
    return device.GetBoolSetting(PauseMediaKey).value_or(true);
}

bool AapEarDetectionCapability::GetSwitchToSpeakers() const
{
    return device.GetBoolSetting(SwitchToSpeakersKey).value_or(false);
}

int AapEarDetectionCapability::GetLowerVolume() const
{
    const int64_t percent = device.GetIntSetting(LowerVolumeKey).value_or(0);
    return static_cast<int>(std::clamp<int64_t>(percent, 0, 100));
}

void AapEarDetectionCapability::SetPauseMedia(bool value)
{
    device.SetBoolSetting(PauseMediaKey, value);
}

void AapEarDetectionCapability::SetSwitchToSpeakers(bool value)
{
    device.SetBoolSetting(SwitchToSpeakersKey, value);
}

void AapEarDetectionCapability::SetLowerVolume(int value)
{
    device.SetIntSetting(LowerVolumeKey, value);
}

nlohmann::json AapEarDetectionCapability::GetValueJson() const
{
    return {{"selected",
             {{"pauseMedia", GetPauseMedia()},
              {"switchToSpeakers", GetSwitchToSpeakers()},
              {"lowerVolume", GetLowerVolume()}}}};
}

void AapEarDetectionCapability::OnReport(AapEarDetectionArgs args)
{
    const EarDetectionState now = ToEarDetectionState(args);
    // Read before StoreAndShow, which shows the capability, so the first report can still be told
    // apart afterwards.
    const bool first = !available;
    const EarDetectionState before = Load(state);
    // On a first report the actions run even when the state is the same.
    if (!StoreAndShow(state, now))
        return;
    Logger::Log(LogLevel::Info, "EarDetection updated: %s", EarDetectionStateToText(now).c_str());
    // before is the last stored state, NotAvailable on the first report, so each action sees the
    // transition and not just the new state.
    SwitchAudioOutput(before, now);
    ControlMedia(before, now);
    ControlVolume(before, now);
    // The JSON holds the preferences, not the wear state: only the first
    // report, which shows the capability, changes it.
    if (first)
        Changed.Fire(*this);
}

void AapEarDetectionCapability::SwitchAudioOutput(EarDetectionState, EarDetectionState now)
{
    if (!GetSwitchToSpeakers())
        return;
    const std::shared_ptr<PulseAudioClient> pulse = device.GetPulseAudioClient();
    if (!pulse)
        return;
    // A card that is missing, or not in a high-quality output profile, is
    // left alone.
    const auto card = pulse->GetCardInfo(PulseAudioClient::GetBluezCardName(device.GetAddress()));
    if (!card || !IsA2dpSinkProfile(card->activeProfile))
        return;
    // NotAvailable, as when both pods are in the closed case, leaves the output where it is.
    if (now == NotWorn)
        pulse->SwitchToSpeakersAudioOutput(*card);
    else if (now == Worn || now == PartiallyWorn)
        pulse->SwitchToCardAudioOutput(*card);
}

void AapEarDetectionCapability::ControlMedia(EarDetectionState before, EarDetectionState now)
{
    if (!GetPauseMedia())
        return;
    // A move into Worn, or into PartiallyWorn from NotWorn, resumes; a move into NotWorn, or into
    // PartiallyWorn from Worn, pauses. PartiallyWorn right after NotAvailable, and any move to
    // NotAvailable, do neither.
    if (now == Worn || (now == PartiallyWorn && before == NotWorn))
        ResumePlayers();
    else if (now == NotWorn || (now == PartiallyWorn && before == Worn))
        PausePlayers();
}

void AapEarDetectionCapability::ControlVolume(EarDetectionState before, EarDetectionState now)
{
    // Taking one earbud out of a worn pair lowers the volume by the lowerVolume percentage; the
    // reduction is restored on returning to Worn or on reaching PartiallyWorn from NotWorn. Moving
    // on to NotWorn or NotAvailable leaves it held.
    if (before == Worn && now == PartiallyWorn)
        device.ReduceHeadphonesVolume(EarDetectionSource, GetLowerVolume());
    else if (now == Worn || (before == NotWorn && now == PartiallyWorn))
        device.RestoreHeadphonesVolume(EarDetectionSource);
}

void AapEarDetectionCapability::PausePlayers()
{
    if (!device.mediaController)
        return;
    // Players already listed are not added twice, so pausing again before a resume keeps a single
    // entry for each.
    for (std::string& player : device.mediaController->PausePlayingPlayers())
        if (std::find(pausedPlayers.begin(), pausedPlayers.end(), player) == pausedPlayers.end())
            pausedPlayers.push_back(std::move(player));
}

void AapEarDetectionCapability::ResumePlayers()
{
    if (!device.mediaController || pausedPlayers.empty())
        return;
    // The list is cleared after the call, so the next resume only touches players paused since.
    device.mediaController->ResumePlayers(pausedPlayers);
    pausedPlayers.clear();
}

void AapEarDetectionCapability::SetFromJson(const nlohmann::json& capabilities)
{
    const nlohmann::json* selected = ReadSelectedObject(capabilities, name, LogName);
    if (selected == nullptr)
        return;
    const auto pauseMedia = selected->find("pauseMedia");
    const auto switchToSpeakers = selected->find("switchToSpeakers");
    if (pauseMedia == selected->end() || !pauseMedia->is_boolean() || switchToSpeakers == selected->end() ||
        !switchToSpeakers->is_boolean() || !IsInteger(*selected, "lowerVolume"))
    {
        Logger::Log(LogLevel::Error,
                    "Error: %s::SetFromJson requires pauseMedia, switchToSpeakers and lowerVolume", LogName);
        return;
    }
    // Only values in 0..100 are accepted; others are refused here, while a stored value is clamped
    // on reading.
    const auto lowerVolume = ToPercent(selected->at("lowerVolume"));
    if (!lowerVolume)
    {
        Logger::Log(LogLevel::Error, "Error: %s::SetFromJson lowerVolume must be between 0 and 100", LogName);
        return;
    }

    const bool pause = pauseMedia->get<bool>();
    const bool speakers = switchToSpeakers->get<bool>();
    // All three are checked before any is written, so a bad request leaves every preference as it
    // was.
    SetPauseMedia(pause);
    SetSwitchToSpeakers(speakers);
    SetLowerVolume(*lowerVolume);
    // The new preferences take effect at the next change of the wear state.
    Changed.Fire(*this);
    Logger::Log(LogLevel::Debug, "%s::SetFromJson set pauseMedia to %s", LogName, BooleanText(pause));
    Logger::Log(LogLevel::Debug, "%s::SetFromJson set switchToSpeakers to %s", LogName, BooleanText(speakers));
    Logger::Log(LogLevel::Debug, "%s::SetFromJson set lowerVolume to %d", LogName, *lowerVolume);
}

AapEarDetectionStateCapability::AapEarDetectionStateCapability(AapDevice& device)
    : AapWatcherCapability("earDetectionState", true, device)
{
}

nlohmann::json AapEarDetectionStateCapability::GetValueJson() const
{
    // The state goes out as its integer value.
    return {{"selected", static_cast<int>(Load(state))}};
}

void AapEarDetectionStateCapability::OnReport(AapEarDetectionArgs args)
{
    const EarDetectionState now = ToEarDetectionState(args);
    // A repeated state is neither logged nor announced.
    if (!StoreAndShow(state, now))
        return;
    Logger::Log(LogLevel::Info, "EarDetectionState updated: %s", EarDetectionStateToText(now).c_str());
    Changed.Fire(*this);
}
} // namespace HushwaverCore
