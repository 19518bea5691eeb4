#include "airpods/capabilities/AapPressAndHoldAirPodModeCapability.h"

#include "airpods/AapRequest.h"
#include "airpods/capabilities/AapSelected.h"
#include "core/Logger.h"

namespace HushwaverCore
{
AapPressAndHoldAirPodModeCapability::AapPressAndHoldAirPodModeCapability(AapDevice& device)
    : AapWatcherCapability("pressAndHoldAirPodMode", false, device)
{
}

void AapPressAndHoldAirPodModeCapability::OnReport(const AapPressAndHoldAirPodModeState& reported)
{
    // No line of its own: the watcher has logged the four actions.
    if (StoreAndShow(state, std::optional(reported)))
        Changed.Fire(*this);
}

nlohmann::json AapPressAndHoldAirPodModeCapability::GetValueJson() const
{
    const auto shown = Load(state);
    if (!shown)
        return nullptr;
    const nlohmann::json options = shown->HasVolumeControl() ? nlohmann::json{1, 5, 7, 6} : nlohmann::json{1, 5};
    return {{"selected", {{"right", shown->right}, {"left", shown->left}}}, {"options", options}};
}

void AapPressAndHoldAirPodModeCapability::SetFromJson(const nlohmann::json& capabilities)
{
    if (FindRequestFor(capabilities, name) == nullptr)
        return;
    std::optional<AapPressAndHoldAirPodModeState> current;
    {
        std::lock_guard lock(stateMutex);
        if (available)
            current = state;
    }
    if (!current)
    {
        Logger::Log(LogLevel::Error, "Error: %s::SetFromJson got no state from headphones", name.c_str());
        return;
    }
    const nlohmann::json* selected = ReadSelectedObject(capabilities, name, name);
    if (selected == nullptr)
        return;
    const auto earbud = selected->begin();
    if (selected->size() != 1 || (earbud.key() != "right" && earbud.key() != "left") ||
        !earbud->is_number_integer())
    {
        Logger::Log(LogLevel::Error, "Error: %s::SetFromJson expects exactly one right or left integer", name.c_str());
        return;
    }

    // A number that is no action (also one beyond 32 bits, never wrapped)
    // leaves the state as it is, and so does a volume action without a
    // volume pair: nothing is then sent or logged.
    const std::optional<int> action = ToInt32(*earbud);
    if (!action)
        return;
    const auto asked = static_cast<unsigned int>(*action);
    const AapPressAndHoldAirPodModeState next =
        earbud.key() == "right" ? current->WithRight(asked) : current->WithLeft(asked);
    if (next == *current)
        return;
    SendRequest(AapSetPressAndHoldAirPodMode(next));
    {
        std::lock_guard lock(stateMutex);
        state = next;
    }
    Changed.Fire(*this);
}
} // namespace HushwaverCore
