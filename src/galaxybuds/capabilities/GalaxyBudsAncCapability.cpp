/*
 * Exposes the earbuds' noise control as the "anc" capability. Received messages go to the watcher,
 * whose reports pass through OnAncModeChanged into the selected bit. GetValueJson combines that
 * bit with the bits of the model's modes. SetFromJson turns a chosen bit back into a mode and
 * sends it without touching the selection.
 */
#include "galaxybuds/capabilities/GalaxyBudsAncCapability.h"

#include <array>

#include "core/Logger.h"
#include "devices/HeadsetStates.h"
#include "galaxybuds/GalaxyBudsDevice.h"

namespace HushwaverCore
{
namespace
{
// Indexed by the earbuds' mode minus 1 (1 to 3).
constexpr std::array<uint8_t, 3> AncToFlagTable = {16, 2, 4};
// Indexed by the bit minus 2 (2 to 16).
constexpr std::array<uint8_t, 15> FlagToAncTable = {2, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1};

const char* SentModeToText(uint8_t value)
{
    switch (value)
    {
    case 1: return "NoiseReduction";
    case 2: return "AmbientSound";
    case 3: return "Adaptive";
    }
    return "Off";
}
} // namespace

GalaxyBudsAncCapability::GalaxyBudsAncCapability(GalaxyBudsDevice& device)
    : GalaxyBudsCapability("anc", false, device), watcher(device.GetProductId())
{
    // The device's product id serves as the watcher's model number.
    reports = watcher.ValueReceived.SubscribeScoped([this](unsigned long, GalaxyBudsAnc anc) { OnAncModeChanged(anc); });
}

uint8_t GalaxyBudsAncCapability::AncToFlag(uint8_t value)
{
    if (value >= 1 && value <= AncToFlagTable.size())
        return AncToFlagTable[value - 1];
    return static_cast<uint8_t>(AncModeBit::Off);
}

uint8_t GalaxyBudsAncCapability::FlagToAnc(uint8_t flag)
{
    // Flag 1 and flags above 16 give 0, off; flag - 2u keeps the index within the 15 entries.
    if (flag >= 2 && flag - 2u < FlagToAncTable.size())
        return FlagToAncTable[flag - 2];
    return 0;
}

nlohmann::json GalaxyBudsAncCapability::GetValueJson() const
{
    uint8_t options = 0;
    // A model with no supported modes gets options 0.
    for (uint8_t mode : GalaxyBudsAncWatcher::GetSupportedModes(static_cast<GalaxyBudsModel>(watcher.model)))
        options |= AncToFlag(mode);
    return {{"selected", selected.load()}, {"options", options}};
}

void GalaxyBudsAncCapability::SetFromJson(const nlohmann::json& capabilities)
{
    if (!capabilities.is_object() || !capabilities.contains(name))
        return;
    const auto selected = AncSelection(capabilities[name]);
    if (!selected)
    {
        Logger::Log(LogLevel::Info, "Error: GalaxyBudsAncCapability::SetFromJson got no value or value is not an integer");
        return;
    }
    const uint8_t bit = *selected;
    if (!IsAncModeBit(bit))
    {
        Logger::Log(LogLevel::Info, "Error: GalaxyBudsAncCapability::SetFromJson got unexpected option: %d", bit);
        return;
    }
    const uint8_t mode = FlagToAnc(bit);
    // selected is not written here; OnAncModeChanged sets it when the acknowledgement or a report
    // arrives.
    SendRequest(GalaxyBudsSetAnc(mode));
    Logger::Log(LogLevel::Debug, "GalaxyBudsAncCapability::SetFromJson set option to %s", SentModeToText(mode));
}

void GalaxyBudsAncCapability::OnResponseData(const GalaxyBudsResponseData& response)
{
    watcher.ProcessResponse(response);
}

void GalaxyBudsAncCapability::OnAncModeChanged(GalaxyBudsAnc anc)
{
    const uint8_t bit = AncToFlag(anc.value);
    // The first report always passes while available is false; after that, Changed fires only when
    // the bit differs.
    if (available && bit == selected)
        return;
    selected = bit;
    available = true;
    Logger::Log(LogLevel::Info, "ANC updated: %s", AncModeToText(bit).c_str());
    Changed.Fire(*this);
}
} // namespace HushwaverCore
