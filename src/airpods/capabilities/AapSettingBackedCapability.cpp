/*
 * Keeps settings the earbuds never report: the value lives in the device's settings store and in
 * this object, and it is pushed to the earbuds when the client connects. The base class serves one
 * AapSettingBackedRow. Subclasses change only how a stored number (FromStored) and a request
 * (FromRequest) become a value, and OnClientStateChanged and SetFromJson then send, store and log
 * that value the same way. The press-and-hold ANC subclass narrows both to masks of the modes the
 * product has, built from AapAncModeToBit.
 */
#include "airpods/capabilities/AapSettingBackedCapability.h"

#include <bit>

#include "airpods/AapDevice.h"
#include "airpods/AapProducts.h"
#include "airpods/AapRequest.h"
#include "airpods/capabilities/AapSelected.h"
#include "core/Logger.h"

namespace HushwaverCore
{
namespace
{
const char* ApplyText(int value, const char* one, const char* two)
{
    switch (value)
    {
    case -1: return "DoNotApply";
    case 1: return one;
    case 2: return two;
    default: return "Unknown value";
    }
}
} // namespace

const char* AncOffModeToText(int value)
{
    return ApplyText(value, "Enabled", "Disabled");
}

const char* DigitalCrownToText(int value)
{
    return ApplyText(value, "BackToFront", "FrontToBack");
}

AapSettingBackedCapabilityBase::AapSettingBackedCapabilityBase(AapDevice& device, const AapSettingBackedRow& row)
    : AapCapability(row.setting->key, false, device), row(row), value(row.initial)
{
    // The lambda captures this, so the subscription must not outlive the object; it is kept in
    // connections alongside it.
    connections = device.ClientStateChanged.SubscribeScoped(
        [this](unsigned long, ClientState state) { OnClientStateChanged(state); });
}

nlohmann::json AapSettingBackedCapabilityBase::GetValueJson() const
{
    // Before the first connection this shows row.initial, for example -1 for AncOffMode.
    return {{"selected", Load(value)}};
}

int32_t AapSettingBackedCapabilityBase::FromStored(int64_t stored) const
{
    // The range is checked on the int64 before the cast, so accepted only ever sees an int.
    // Example for AncOffMode: 0 lies in -1..2 but fails NotZero, so it is logged and -1 is used.
    if (stored >= row.lowest && stored <= row.highest &&
        (row.accepted == nullptr || row.accepted(static_cast<int>(stored))))
        return static_cast<int32_t>(stored);
    LogUnexpectedStored(stored);
    return row.initial;
}

std::optional<int32_t> AapSettingBackedCapabilityBase::FromRequest(const nlohmann::json& capabilities) const
{
    return ReadSelectedInteger(capabilities, name, row.className, row.lowest, row.highest, row.accepted);
}

void AapSettingBackedCapabilityBase::LogUnexpectedStored(int64_t stored) const
{
    Logger::Log(LogLevel::Error, "%s setting has unexpected value: %lld", row.logName, static_cast<long long>(stored));
}

void AapSettingBackedCapabilityBase::OnClientStateChanged(ClientState state)
{
    // Only a connection reloads; every other client state changes nothing here.
    if (state != ClientState::Connected)
        return;
    // A copy from the settings store; the file itself is never rewritten here.
    const std::optional<int64_t> stored = device.GetIntSetting(row.settingKey);
    // A missing entry gives the initial value without a log line; only a stored number the row
    // refuses is logged.
    const int32_t loaded = stored ? FromStored(*stored) : row.initial;
    // The initial value is not sent. For StemControl a stored 5 is sent, and a stored 0 is not.
    if (loaded != row.initial)
        SendRequest(AapControlRequest(*row.setting, static_cast<uint8_t>(loaded)));
    {
        std::lock_guard lock(stateMutex);
        value = loaded;
        available = true;
    }
    LogUpdated(loaded);
    // Fired on every connection, even when the loaded value equals the one already held.
    Changed.Fire(*this);
}

void AapSettingBackedCapabilityBase::SetFromJson(const nlohmann::json& capabilities)
{
    const std::optional<int32_t> requested = FromRequest(capabilities);
    if (!requested)
        return;
    const int32_t asked = *requested;
    // -1 means "apply nothing", so no command goes out. It is still written and kept, so the next
    // connection sends nothing either.
    if (asked != -1)
        SendRequest(AapControlRequest(*row.setting, static_cast<uint8_t>(asked)));
    device.SetIntSetting(row.settingKey, asked);
    // The settings store is written even when the value is unchanged; only the updated line and
    // Changed depend on Store's result.
    if (Store(value, asked))
    {
        LogUpdated(asked);
        Changed.Fire(*this);
    }
    if (row.text != nullptr)
        Logger::Log(LogLevel::Debug, "%s::SetFromJson set option to %s", row.className, row.text(asked));
    else
        Logger::Log(LogLevel::Debug, "%s::SetFromJson set option to %d", row.className, asked);
}

void AapSettingBackedCapabilityBase::LogUpdated(int32_t shown) const
{
    if (row.text != nullptr)
        Logger::Log(LogLevel::Info, "%s updated: %s", row.logName, row.text(shown));
    else
        Logger::Log(LogLevel::Info, "%s updated: %d", row.logName, shown);
}

uint8_t AapAncModeToBit(AapAncMode mode)
{
    switch (mode)
    {
    case AapAncMode::Off: return 1;
    case AapAncMode::NoiseCancellation: return 2;
    case AapAncMode::Transparency: return 4;
    case AapAncMode::Adaptive: return 8;
    }
    return 0;
}

bool HasAtLeastTwoModes(uint8_t mask)
{
    // Example: 6 (noise cancellation and transparency) has two bits and can be cycled; 4 has one.
    return std::popcount(mask) >= 2;
}

AapPressAndHoldAirPodModeAncCapability::AapPressAndHoldAirPodModeAncCapability(AapDevice& device)
    : AapSettingBackedCapabilityBase(device, AapSettingBackedRows::PressAndHoldAirPodModeAnc)
{
}

uint8_t AapPressAndHoldAirPodModeAncCapability::GetSupportedModes() const
{
    uint8_t modes = 0;
    // Example: a product with off, noise cancellation and transparency gives 1|2|4 = 7.
    for (AapAncMode mode : GetAapAncModes(device.GetProductId()))
        modes |= AapAncModeToBit(mode);
    return modes;
}

bool AapPressAndHoldAirPodModeAncCapability::IsSupportedValue(int mask) const
{
    if (mask == -1)
        return true;
    // The range check keeps the bit test to one byte. Example with supported modes 7: 9 (off and
    // adaptive) leaves 8 after masking and is refused.
    if (mask < 0 || mask > 255)
        return false;
    return (mask & ~GetSupportedModes()) == 0;
}

nlohmann::json AapPressAndHoldAirPodModeAncCapability::GetValueJson() const
{
    nlohmann::json json = AapSettingBackedCapabilityBase::GetValueJson();
    json["options"] = GetSupportedModes();
    return json;
}

int32_t AapPressAndHoldAirPodModeAncCapability::FromStored(int64_t stored) const
{
    if (stored < -1 || stored > 255 || !IsSupportedValue(static_cast<int>(stored)))
    {
        LogUnexpectedStored(stored);
        return -1;
    }
    // -1, no mode or a single mode: nothing to cycle through.
    if (stored == -1 || !HasAtLeastTwoModes(static_cast<uint8_t>(stored)))
        return -1;
    return static_cast<int32_t>(stored);
}

std::optional<int32_t> AapPressAndHoldAirPodModeAncCapability::FromRequest(const nlohmann::json& capabilities) const
{
    const std::optional<int> mask = ReadSelectedInteger(capabilities, name, row.className, row.lowest, row.highest,
                                                        [this](int asked) { return IsSupportedValue(asked); });
    if (!mask)
        return std::nullopt;
    // Example: a request of 0 or 2 passes IsSupportedValue but becomes -1, which SetFromJson then
    // stores without sending.
    if (*mask == -1 || !HasAtLeastTwoModes(static_cast<uint8_t>(*mask)))
        return -1;
    return *mask;
}
} // namespace HushwaverCore
