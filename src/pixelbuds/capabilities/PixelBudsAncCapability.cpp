/*
 * Connects the noise-control capability to the earbuds: received packets go to a
 * PixelBudsAncWatcher, whose reports become the stored selected bit, and JSON requests become
 * WriteSetting requests. Two lookup tables translate between modes and bits. The selected bit is
 * read and written under stateMutex because reports arrive on the client's reader thread.
 */
#include "pixelbuds/capabilities/PixelBudsAncCapability.h"

#include <array>

#include "core/Logger.h"
#include "devices/HeadsetStates.h"
#include "pixelbuds/PixelBudsDevice.h"
#include "pixelbuds/PixelBudsHelper.h"

namespace HushwaverCore
{
namespace
{
// Text for the debug log only; any value outside 2 to 4 reads as Off.
const char* SentModeText(uint8_t state)
{
    switch (static_cast<PixelBudsAncState>(state))
    {
    case PixelBudsAncState::Aware: return "Aware";
    case PixelBudsAncState::Adaptive: return "Adaptive";
    case PixelBudsAncState::Active: return "Active";
    default: return "Off";
    }
}

// ORs the bit of each mode the product lists: modes 1, 2 and 3 give 1 | 16 | 2 = 19.
uint8_t ProductOptions(uint16_t productId)
{
    uint8_t options = 0;
    for (uint8_t mode : PixelBudsHelper::GetAncModes(productId))
        options |= PixelBudsAncCapability::AncStateToFlag(mode);
    return options;
}
} // namespace

PixelBudsAncCapability::PixelBudsAncCapability(PixelBudsDevice& device)
    : PixelBudsCapability("anc", false, device), options(ProductOptions(device.GetProductId())),
      watcher(device.GetProductId())
{
    // reports is declared after watcher, so it is destroyed first and the subscription ends before
    // the event it listens to.
    reports = watcher.ValueReceived.SubscribeScoped(
        [this](unsigned long, const PixelBudsAncState& state) { OnAncStateChanged(state); });
}

uint8_t PixelBudsAncCapability::AncStateToFlag(uint8_t state)
{
    static constexpr std::array<uint8_t, 3> flags = {16, 2, 4}; // Active, Aware, Adaptive
    if (state < 2 || state > 4)
        return 1;
    return flags[state - 2];
}

uint8_t PixelBudsAncCapability::FlagToAncState(uint8_t flag)
{
    static constexpr std::array<uint8_t, 15> states = {3, 1, 4, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 2};
    if (flag < 2 || flag > 16)
        return 1;
    // Flag 16 gives states[14] = 2 (active) and flag 4 gives states[2] = 4; a flag with no mode,
    // such as 5, gives 1.
    return states[flag - 2];
}

nlohmann::json PixelBudsAncCapability::GetValueJson() const
{
    std::lock_guard lock(stateMutex);
    return {{"selected", selected}, {"options", options}};
}

void PixelBudsAncCapability::OnAncStateChanged(PixelBudsAncState state)
{
    const uint8_t bit = AncStateToFlag(static_cast<uint8_t>(state));
    {
        std::lock_guard lock(stateMutex);
        // While available is false, every report is stored and fired; after that, only a changed
        // bit fires.
        if (available && selected == bit)
            return;
        selected = bit;
        available = true;
    }
    // Logging and firing happen after the lock is released, so a listener can call GetValueJson,
    // which takes the same lock.
    Logger::Log(LogLevel::Info, "ANC updated: %s", AncModeToText(bit).c_str());
    Changed.Fire(*this);
}

void PixelBudsAncCapability::SetFromJson(const nlohmann::json& capabilities)
{
    if (!capabilities.is_object() || !capabilities.contains("anc"))
        return;
    const auto selected = AncSelection(capabilities["anc"]);
    if (!selected)
    {
        Logger::Log(LogLevel::Info, "Error: PixelBudsAncCapability::SetFromJson got no value or value is not an integer");
        return;
    }
    const uint8_t bit = *selected;
    if (!IsAncModeBit(bit))
    {
        Logger::Log(LogLevel::Info, "Error: PixelBudsAncCapability::SetFromJson got unexpected option: %d", bit);
        return;
    }
    const PixelBudsSetAnc request(FlagToAncState(bit));
    SendRpc(request);
    Logger::Log(LogLevel::Debug, "PixelBudsAncCapability::SetFromJson set option to %s",
                SentModeText(FlagToAncState(bit)));
}

void PixelBudsAncCapability::OnRpcPacket(const PwRpcPacket& packet)
{
    watcher.ProcessPacket(packet);
}
} // namespace HushwaverCore
