/*
 * Bridges one Switch or Number setting between the earbuds and the client. A report from the
 * watcher enters through OnSettingReport and is stored as shown. A request goes through
 * SetFromJson, which sends the command and then stores the value as the setting's handling says.
 * Switches keep 1 or 0 in shown, while the wire uses 1 for on and 2 for off.
 */
#include "airpods/capabilities/AapSettingCapability.h"

#include "airpods/AapRequest.h"
#include "airpods/capabilities/AapSelected.h"
#include "core/Logger.h"

namespace HushwaverCore
{
AapSettingCapabilityBase::AapSettingCapabilityBase(AapDevice& device, const AapSetting& setting)
    : AapCapability(setting.key, setting.handling == AapRequestHandling::ReadOnly, device), setting(setting)
{
}

nlohmann::json AapSettingCapabilityBase::GetValueJson() const
{
    const uint8_t value = Load(shown);
    if (setting.shape == AapSettingShape::Switch)
        return {{"selected", value != 0}};
    return {{"selected", value}};
}

void AapSettingCapabilityBase::OnSettingReport(uint8_t value)
{
    // Only 1 counts as on; a reported 2, or any other byte, shows as off.
    const uint8_t show = setting.shape == AapSettingShape::Switch ? value == 1 : value;
    if (!StoreAndShow(shown, show))
        return;
    // The wire value is logged, so text sees 2 for an off switch, not the stored 0.
    LogUpdated(value);
    Changed.Fire(*this);
}

void AapSettingCapabilityBase::SetFromJson(const nlohmann::json& capabilities)
{
    // Read-only settings ignore requests without a log line.
    if (setting.handling == AapRequestHandling::ReadOnly)
        return;
    uint8_t value = 0; // what the command carries
    uint8_t show = 0;
    if (setting.shape == AapSettingShape::Switch)
    {
        // The switches that show a request at once word their error the other way.
        const auto on = ReadSelectedBoolean(capabilities, name, name,
                                            setting.handling == AapRequestHandling::StoreAndShow
                                                ? AapBooleanWording::ABoolean
                                                : AapBooleanWording::AnBoolean);
        if (!on)
            return;
        // true sends 1 and shows 1; false sends 2 but shows 0, the same as a report of 2 would.
        value = *on ? 1 : 2;
        show = *on ? 1 : 0;
    }
    else
    {
        const auto number = ReadSelectedInteger(capabilities, name, name, setting.lowest, setting.highest);
        if (!number)
            return;
        value = show = static_cast<uint8_t>(*number);
    }

    SendRequest(AapControlRequest(setting, value));
    bool changed = false;
    // Any other handling only sends the command and leaves shown to the next report.
    if (setting.handling == AapRequestHandling::Store)
        changed = Store(shown, show);
    else if (setting.handling == AapRequestHandling::StoreAndShow)
        changed = StoreAndShow(shown, show);
    if (changed)
    {
        LogUpdated(value);
        Changed.Fire(*this);
    }
    if (setting.text != nullptr)
        Logger::Log(LogLevel::Debug, "%s::SetFromJson set option to %s", name.c_str(), setting.text(value));
    else
        Logger::Log(LogLevel::Debug, "%s::SetFromJson set option to %d", name.c_str(), value);
}

void AapSettingCapabilityBase::LogUpdated(uint8_t value) const
{
    if (setting.text != nullptr)
        Logger::Log(LogLevel::Info, "%s updated: %s", name.c_str(), setting.text(value));
    else
        Logger::Log(LogLevel::Info, "%s updated: %d", name.c_str(), value);
}
} // namespace HushwaverCore
