/*
 * Feeds received status messages to a battery watcher and hands each set of left, right and case
 * records to UpdateBattery; OnBatteryChanged only logs.
 */
#include "galaxybuds/capabilities/GalaxyBudsBatteryCapability.h"

#include "core/Logger.h"
#include "galaxybuds/GalaxyBudsDevice.h"

namespace HushwaverCore
{
GalaxyBudsBatteryCapability::GalaxyBudsBatteryCapability(GalaxyBudsDevice& device)
    : BatteryCapability(device), watcher(device.GetProductId())
{
    // Records arrive on the client's reader thread, where ProcessResponse is called.
    reports = watcher.ValueReceived.SubscribeScoped(
        [this](unsigned long, const std::vector<DeviceBatteryData>& records) { UpdateBattery(records); });
}

void GalaxyBudsBatteryCapability::OnResponseData(const GalaxyBudsResponseData& response)
{
    watcher.ProcessResponse(response);
}

void GalaxyBudsBatteryCapability::OnBatteryChanged()
{
    Logger::Log(LogLevel::Debug, "GalaxyBudsBatteryCapability::GetBatteryChangedEvent");
}
} // namespace HushwaverCore
