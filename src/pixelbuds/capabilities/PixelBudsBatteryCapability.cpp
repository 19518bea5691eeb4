/*
 * Feeds every received packet to a battery watcher and passes each parsed set of left, right and
 * case records to UpdateBattery; battery changes are only logged here.
 */
#include "pixelbuds/capabilities/PixelBudsBatteryCapability.h"

#include "core/Logger.h"
#include "pixelbuds/PixelBudsDevice.h"

namespace HushwaverCore
{
PixelBudsBatteryCapability::PixelBudsBatteryCapability(PixelBudsDevice& device)
    : BatteryCapability(device), watcher(device.GetProductId())
{
    reports = watcher.ValueReceived.SubscribeScoped(
        [this](unsigned long, const std::vector<DeviceBatteryData>& records) { UpdateBattery(records); });
}

void PixelBudsBatteryCapability::OnRpcPacket(const PwRpcPacket& packet)
{
    watcher.ProcessPacket(packet);
}

void PixelBudsBatteryCapability::OnBatteryChanged()
{
    Logger::Log(LogLevel::Debug, "PixelBudsBatteryCapability::GetBatteryChangedEvent");
}
} // namespace HushwaverCore
