/*
 * Bridges the noise-control mode the earbuds report to the shared noise-control bits. OnReport
 * converts each report with FromAapAncMode and stores it. GetValueJson publishes the stored bit
 * together with the modes the model offers. SetFromJson converts a requested bit back with
 * ToAapAncMode and sends it to the earbuds. The stored option changes only on reports, never on
 * requests.
 */
#include "airpods/capabilities/AapAncCapability.h"

#include "airpods/AapDevice.h"
#include "airpods/AapProducts.h"
#include "airpods/AapRequest.h"
#include "airpods/capabilities/AapSelected.h"
#include "core/Logger.h"
#include "devices/HeadsetStates.h"

namespace HushwaverCore
{
namespace
{
// The log lines of this capability name its class, not its key.
constexpr const char* LogName = "AapAncCapability";

// One of the noise-control bits (ReadSelectedInteger keeps it within 1..16).
bool IsOneBit(int option)
{
    // The cast cannot truncate, because the option is already within 1..16.
    return IsAncModeBit(static_cast<uint8_t>(option));
}
} // namespace

AapAncCapability::AapAncCapability(AapDevice& device) : AapWatcherCapability(AapSettings::Anc.key, false, device)
{
}

uint8_t AapAncCapability::FromAapAncMode(AapAncMode mode)
{
    switch (mode)
    {
    case AapAncMode::NoiseCancellation: return static_cast<uint8_t>(AncModeBit::NoiseCancellation);
    case AapAncMode::Transparency: return static_cast<uint8_t>(AncModeBit::Transparency);
    case AapAncMode::Adaptive: return static_cast<uint8_t>(AncModeBit::Adaptive);
    // Off and any value outside the enumeration both fall through to the Off bit.
    case AapAncMode::Off: break;
    }
    return static_cast<uint8_t>(AncModeBit::Off);
}

AapAncMode AapAncCapability::ToAapAncMode(uint8_t option)
{
    switch (static_cast<AncModeBit>(option))
    {
    case AncModeBit::Transparency: return AapAncMode::Transparency;
    case AncModeBit::Adaptive: return AapAncMode::Adaptive;
    // AapAncMode has no wind enumerator, so a wind-cancellation request is sent as noise
    // cancellation.
    case AncModeBit::WindCancellation:
    case AncModeBit::NoiseCancellation: return AapAncMode::NoiseCancellation;
    case AncModeBit::Off: break;
    }
    return AapAncMode::Off;
}

void AapAncCapability::OnReport(AapAncMode mode)
{
    const uint8_t reported = FromAapAncMode(mode);
    // Nothing is logged and Changed does not fire when StoreAndShow returns false.
    if (!StoreAndShow(option, reported))
        return;
    Logger::Log(LogLevel::Info, "ANC updated: %s", AncModeToText(reported).c_str());
    Changed.Fire(*this);
}

nlohmann::json AapAncCapability::GetValueJson() const
{
    uint8_t options = 0;
    // The options value is the OR of the bits of every mode that GetAapAncModes returns for this
    // product.
    for (AapAncMode mode : GetAapAncModes(device.GetProductId()))
        options |= FromAapAncMode(mode);
    return {{"selected", Load(option)}, {"options", options}};
}

void AapAncCapability::SetFromJson(const nlohmann::json& capabilities)
{
    const auto requested = ReadSelectedInteger(capabilities, name, LogName, 1, 16, IsOneBit);
    if (!requested)
        return;
    const AapAncMode mode = ToAapAncMode(static_cast<uint8_t>(*requested));
    // The option is not stored here. It updates only when the earbuds report the new mode through
    // OnReport.
    SendRequest(AapSetAnc(mode));
    Logger::Log(LogLevel::Debug, "%s::SetFromJson set option to %s", LogName, ToText(mode));
}
} // namespace HushwaverCore
