/*
 * Turns the earbuds' conversation awareness reports into capability state and headphone volume
 * changes. The mode watcher feeds AapConversationAwarenessCapability, which shows whether the
 * feature is on and takes JSON requests that switch the earbuds and store the reduction percentage
 * in the device's settings. The speech watcher feeds the AapSpeakingCapability subclasses, whose
 * OnReport first hands each report to OnSpeech and then updates the shown speaking flag. Both
 * paths share source 1 of the device's reduce and restore calls, so a switch-off request ends a
 * reduction that a start of speech set.
 */
#include "airpods/capabilities/AapConversationAwarenessCapability.h"

#include <algorithm>

#include "airpods/AapDevice.h"
#include "airpods/AapRequest.h"
#include "airpods/capabilities/AapSelected.h"
#include "core/Logger.h"

namespace HushwaverCore
{
namespace
{
constexpr const char* LogName = "AapConversationAwarenessCapability";
constexpr const char* VolumeKey = "conversation_awareness_volume";

// The device's share of the headphones' volume reduction.
constexpr int ConversationAwarenessSource = 1;

// Reads the percentage afresh from the device settings: a missing value reads as 0, and stored
// values are clamped, so 150 gives 100 and -5 gives 0.
int ReadVolumeSetting(const AapDevice& device)
{
    return static_cast<int>(std::clamp<int64_t>(device.GetIntSetting(VolumeKey).value_or(0), 0, 100));
}
} // namespace

AapConversationAwarenessCapability::AapConversationAwarenessCapability(AapDevice& device)
    : AapWatcherCapability(AapSettings::ConversationAwareness.key, false, device)
{
}

int AapConversationAwarenessCapability::GetVolumeSetting() const
{
    return ReadVolumeSetting(device);
}

void AapConversationAwarenessCapability::SetVolumeSetting(int value)
{
    device.SetIntSetting(VolumeKey, value);
}

nlohmann::json AapConversationAwarenessCapability::GetValueJson() const
{
    return {{"selected", {{"enabled", Load(enabled)}, {"volume", GetVolumeSetting()}}}};
}

void AapConversationAwarenessCapability::OnReport(AapConversationAwarenessMode mode)
{
    // StoreAndShow returns false when the mode equals what is already shown, so a repeated report
    // neither logs nor fires Changed.
    if (!StoreAndShow(enabled, mode == AapConversationAwarenessMode::On))
        return;
    Logger::Log(LogLevel::Info, "ConversationAwareness updated: %s", ToText(mode));
    Changed.Fire(*this);
}

void AapConversationAwarenessCapability::SetFromJson(const nlohmann::json& capabilities)
{
    const nlohmann::json* selected = ReadSelectedObject(capabilities, name, LogName);
    if (selected == nullptr)
        return;
    const auto enable = selected->find("enabled");
    // Both members must be present with the right types before anything is sent; a partial request
    // is refused whole.
    if (enable == selected->end() || !enable->is_boolean() || !IsInteger(*selected, "volume"))
    {
        Logger::Log(LogLevel::Error, "Error: %s::SetFromJson requires enabled and volume", LogName);
        return;
    }
    // ToPercent yields nothing for integers outside 0..100, so 101, for example, is refused here
    // rather than clamped as a stored value is on reading.
    const auto volume = ToPercent(selected->at("volume"));
    if (!volume)
    {
        Logger::Log(LogLevel::Error, "Error: %s::SetFromJson volume must be between 0 and 100", LogName);
        return;
    }

    const bool on = enable->get<bool>();
    const auto mode = on ? AapConversationAwarenessMode::On : AapConversationAwarenessMode::Off;
    // The request goes out before the local state changes, and the earbuds' later report of the
    // same mode then finds nothing new to show.
    SendRequest(AapSetConversationAwarenessStatus(mode));
    SetVolumeSetting(*volume);
    // Shown at once, without waiting for the earbuds' report.
    StoreAndShow(enabled, on);
    // A reduction held for speech ends with the feature; a new percentage
    // applies from the next start of speech.
    if (!on)
        device.RestoreHeadphonesVolume(ConversationAwarenessSource);
    Changed.Fire(*this);
    Logger::Log(LogLevel::Info, "ConversationAwareness updated: %s", ToText(mode));
    Logger::Log(LogLevel::Debug, "%s::SetFromJson set enabled to %s", LogName, on ? "true" : "false");
    Logger::Log(LogLevel::Debug, "%s::SetFromJson set volume to %d", LogName, *volume);
}

// The true passed to the base marks these speech capabilities read-only, unlike the mode
// capability, which passes false.
AapSpeakingCapability::AapSpeakingCapability(const std::string& name, const char* logWord, AapDevice& device)
    : AapWatcherCapability(name, true, device), logWord(logWord)
{
}

nlohmann::json AapSpeakingCapability::GetValueJson() const
{
    return {{"selected", Load(speaking)}};
}

void AapSpeakingCapability::OnReport(AapConversationAwarenessState state)
{
    const bool now = state == AapConversationAwarenessState::StartSpeaking;
    OnSpeech(now);
    // One end of speech after another (StopSpeaking1, then 2) changes nothing.
    if (!StoreAndShow(speaking, now))
        return;
    Logger::Log(LogLevel::Info, "%s updated: %s", logWord, ToText(state));
    Changed.Fire(*this);
}

AapConversationAwarenessStateCapability::AapConversationAwarenessStateCapability(AapDevice& device)
    : AapSpeakingCapability("conversationAwarenessSpeaking", "ConversationAwarenessState", device)
{
}

int AapConversationAwarenessStateCapability::GetVolumeSetting() const
{
    return ReadVolumeSetting(device);
}

void AapConversationAwarenessStateCapability::OnSpeech(bool speaking)
{
    // Repeats are harmless: a source that holds a reduction is not lowered
    // twice, and one that holds none has nothing to restore.
    if (speaking)
        device.ReduceHeadphonesVolume(ConversationAwarenessSource, GetVolumeSetting());
    else
        device.RestoreHeadphonesVolume(ConversationAwarenessSource);
}

AapRawConversationAwarenessStateCapability::AapRawConversationAwarenessStateCapability(AapDevice& device)
    : AapSpeakingCapability("rawConversationAwarenessSpeaking", "RawConversationAwarenessState", device)
{
}
} // namespace HushwaverCore
