/*
 * Maps the earbuds' custom equaliser to and from capability JSON. Reports from the watcher go
 * through OnReport, which stores, shows and announces a changed value. SetFromJson validates a
 * complete request, sends it to the earbuds and stores it without showing it, so it stays hidden
 * until a report arrives.
 */
#include "airpods/capabilities/AapCustomEqCapability.h"

#include "airpods/AapRequest.h"
#include "airpods/capabilities/AapSelected.h"
#include "core/Logger.h"

namespace HushwaverCore
{
namespace
{
// The band keys in the order the requested levels are packed: low, mid, high.
constexpr const char* Bands[] = {"low", "mid", "high"};
} // namespace

AapCustomEqCapability::AapCustomEqCapability(AapDevice& device) : AapWatcherCapability("customEq", false, device)
{
}

void AapCustomEqCapability::OnReport(AapCustomEq reported)
{
    if (!StoreAndShow(eq, reported))
        return;
    Logger::Log(LogLevel::Info, "%s updated: %s", name.c_str(), AapCustomEqToText(reported).c_str());
    Changed.Fire(*this);
}

nlohmann::json AapCustomEqCapability::GetValueJson() const
{
    const AapCustomEq shown = Load(eq);
    // Only state 2 reads as enabled; any other state, including the initial 1, shows as disabled.
    return {{"selected",
             {{"enabled", shown.state == 2}, {"low", shown.low}, {"mid", shown.mid}, {"high", shown.high}}}};
}

void AapCustomEqCapability::SetFromJson(const nlohmann::json& capabilities)
{
    const nlohmann::json* member = FindRequestFor(capabilities, name);
    if (member == nullptr)
        return;
    // The checks in their order; the first that fails names what is wrong.
    const auto refuse = [this](const char* what) {
        Logger::Log(LogLevel::Error, "Error: %s::SetFromJson %s", name.c_str(), what);
    };
    if (!member->is_object())
        return refuse("expected an object");
    const auto selected = member->find("selected");
    if (selected == member->end() || !selected->is_object())
        return refuse("requires a selected object");
    for (const char* field : {"enabled", "low", "mid", "high"})
        if (!selected->contains(field))
            return refuse("selected requires enabled, low, mid and high");
    if (!selected->at("enabled").is_boolean())
        return refuse("selected.enabled is not a boolean");
    for (const char* band : Bands)
        if (!IsInteger(*selected, band))
            return refuse("selected.low, selected.mid and selected.high must be integers");
    uint8_t levels[3] = {};
    for (size_t i = 0; i < 3; ++i)
    {
        // Beyond 32 bits is out of range too, never wrapped into it.
        const std::optional<int> level = ToPercent(selected->at(Bands[i]));
        if (!level)
            return refuse("selected.low, selected.mid and selected.high must be between 0 and 100");
        levels[i] = static_cast<uint8_t>(*level);
    }

    // Enabled becomes state 2 and disabled 1, so {true, 10, 50, 90} is sent as {2, 10, 50, 90}.
    const AapCustomEq requested{static_cast<uint8_t>(selected->at("enabled").get<bool>() ? 2 : 1), levels[0],
                                levels[1], levels[2]};
    SendRequest(AapSetCustomEq(requested));
    // Changed fires only when Store reports a difference from the stored value, so repeating the
    // current settings announces nothing.
    if (Store(eq, requested))
        Changed.Fire(*this);
    // Logs the value now held in eq, read back under its lock.
    Logger::Log(LogLevel::Debug, "%s::SetFromJson set option to %s", name.c_str(), AapCustomEqToText(Load(eq)).c_str());
}
} // namespace HushwaverCore
