/*
 * Provides two capabilities built on the same wear reports. "earDetection" lets the user turn
 * pausing on or off and acts on wear changes through the media controller, while the read-only
 * "earDetectionState" publishes the combined wear state. Each owns its own watcher fed by the
 * device's messages, and both reduce the per-earbud values with CombineWearStates. The pause
 * setting is stored on the device under one key.
 */
#include "galaxybuds/capabilities/GalaxyBudsEarDetectionCapabilities.h"

#include <array>

#include "audio/MediaController.h"
#include "core/Logger.h"
#include "galaxybuds/GalaxyBudsDevice.h"

namespace HushwaverCore
{
namespace
{
constexpr uint8_t InEar = 1;
constexpr uint8_t NoReport = 0;

// The media action of Worn, PartiallyWorn and NotWorn.
enum class MediaAction : uint8_t
{
    Resume = 1,
    Pause = 2,
};
// ControlMedia indexes this by the state's numeric value minus 1; a state of 0 or above 3 picks no
// action.
constexpr std::array<MediaAction, 3> MediaActions = {MediaAction::Resume, MediaAction::Pause, MediaAction::Pause};

const char* const PauseMediaSetting = "ear_pause_media";
} // namespace

EarDetectionState CombineWearStates(GalaxyBudsEarDetectionStateArgs pods)
{
    const uint8_t a = pods.left;
    const uint8_t b = pods.right;
    // 0 means no report, and any value other than 1 counts as out of the ear: {1, 0} is Worn, {2,
    // 0} NotWorn, {1, 2} PartiallyWorn and {0, 0} NotAvailable.
    if (a == NoReport && b == NoReport)
        return EarDetectionState::NotAvailable;
    if (a == NoReport || b == NoReport)
        return (a == InEar || b == InEar) ? EarDetectionState::Worn : EarDetectionState::NotWorn;
    if (a == InEar && b == InEar)
        return EarDetectionState::Worn;
    if (a == InEar || b == InEar)
        return EarDetectionState::PartiallyWorn;
    return EarDetectionState::NotWorn;
}

GalaxyBudsEarDetectionCapability::GalaxyBudsEarDetectionCapability(GalaxyBudsDevice& device)
    : GalaxyBudsCapability("earDetection", false, device), watcher(device.GetProductId())
{
    reports = watcher.ValueReceived.SubscribeScoped(
        [this](unsigned long, GalaxyBudsEarDetectionStateArgs pods) { OnEarDetectionChanged(pods); });
}

nlohmann::json GalaxyBudsEarDetectionCapability::GetValueJson() const
{
    return {{"selected", {{"pauseMedia", IsPauseMediaEnabled()}}}};
}

void GalaxyBudsEarDetectionCapability::SetFromJson(const nlohmann::json& capabilities)
{
    if (!capabilities.is_object() || !capabilities.contains(name))
        return;
    const auto& member = capabilities[name];
    // Expects {"earDetection": {"selected": {"pauseMedia": bool}}}; anything else is logged and
    // ignored.
    if (!member.is_object() || !member.contains("selected") || !member["selected"].is_object())
    {
        Logger::Log(LogLevel::Error, "Error: GalaxyBudsEarDetectionCapability::SetFromJson got no selected object");
        return;
    }
    const auto& selected = member["selected"];
    if (!selected.contains("pauseMedia") || !selected["pauseMedia"].is_boolean())
    {
        Logger::Log(LogLevel::Error, "Error: GalaxyBudsEarDetectionCapability::SetFromJson got no pauseMedia value "
                                     "or value is not a boolean");
        return;
    }
    const bool enabled = selected["pauseMedia"].get<bool>();
    SetPauseMedia(enabled);
    // Changed fires because the reported JSON holds this setting.
    Changed.Fire(*this);
    Logger::Log(LogLevel::Debug, "GalaxyBudsEarDetectionCapability::SetFromJson set pauseMedia to %s",
                enabled ? "true" : "false");
}

void GalaxyBudsEarDetectionCapability::OnResponseData(const GalaxyBudsResponseData& response)
{
    watcher.ProcessResponse(response);
}

bool GalaxyBudsEarDetectionCapability::IsPauseMediaEnabled() const
{
    // An absent setting means pausing is on.
    return device.GetBoolSetting(PauseMediaSetting).value_or(true);
}

void GalaxyBudsEarDetectionCapability::SetPauseMedia(bool enabled)
{
    device.SetBoolSetting(PauseMediaSetting, enabled);
}

void GalaxyBudsEarDetectionCapability::ControlMedia()
{
    const auto current = static_cast<uint8_t>(state.load());
    const auto& controller = device.mediaController;
    // Nothing happens without a media controller, with a state value of 0 or above 3, or with
    // pausing turned off.
    if (!controller || current == 0 || current > MediaActions.size() || !IsPauseMediaEnabled())
        return;
    if (MediaActions[current - 1] == MediaAction::Resume)
        controller->ResumePlayers();
    else
        controller->PausePlayers();
}

void GalaxyBudsEarDetectionCapability::OnEarDetectionChanged(GalaxyBudsEarDetectionStateArgs pods)
{
    const EarDetectionState combined = CombineWearStates(pods);
    const bool first = !available;
    if (!first && combined == state)
        return;
    // The state is stored before ControlMedia, which reads it to choose the action; the first
    // report also drives media control.
    state = combined;
    available = true;
    Logger::Log(LogLevel::Info, "EarDetection updated: %s", EarDetectionStateToText(combined).c_str());
    ControlMedia();
    // Changed fires only for the first report, which makes the capability available. GetValueJson
    // holds just the setting, so later wear changes have nothing new to show.
    if (first)
        Changed.Fire(*this);
}

GalaxyBudsEarDetectionStateCapability::GalaxyBudsEarDetectionStateCapability(GalaxyBudsDevice& device)
    : GalaxyBudsCapability("earDetectionState", true, device), watcher(device.GetProductId())
{
    reports = watcher.ValueReceived.SubscribeScoped(
        [this](unsigned long, GalaxyBudsEarDetectionStateArgs pods) { OnEarDetectionStateChanged(pods); });
}

nlohmann::json GalaxyBudsEarDetectionStateCapability::GetValueJson() const
{
    return {{"selected", static_cast<uint8_t>(state.load())}};
}

void GalaxyBudsEarDetectionStateCapability::OnResponseData(const GalaxyBudsResponseData& response)
{
    watcher.ProcessResponse(response);
}

void GalaxyBudsEarDetectionStateCapability::OnEarDetectionStateChanged(GalaxyBudsEarDetectionStateArgs pods)
{
    const EarDetectionState combined = CombineWearStates(pods);
    // Unlike earDetection, every change of the combined state fires Changed, since GetValueJson
    // reports the state itself.
    if (available && combined == state)
        return;
    state = combined;
    available = true;
    Logger::Log(LogLevel::Info, "EarDetectionState updated: %s", EarDetectionStateToText(combined).c_str());
    Changed.Fire(*this);
}
} // namespace HushwaverCore
