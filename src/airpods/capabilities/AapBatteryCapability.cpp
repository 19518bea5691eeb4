/*
 * Passes earbud packets to a battery watcher and, through a scoped subscription, hands each list
 * of battery records it decodes to UpdateBattery.
 */
#include "airpods/capabilities/AapBatteryCapability.h"

namespace HushwaverCore
{
AapBatteryCapability::AapBatteryCapability(AapDevice& device) : BatteryCapability(device)
{
    reports = watcher.ValueReceived.SubscribeScoped(
        [this](unsigned long, const std::vector<DeviceBatteryData>& records) { UpdateBattery(records); });
}

void AapBatteryCapability::OnAapData(const std::vector<uint8_t>& packet)
{
    watcher.ProcessData(packet);
}
} // namespace HushwaverCore
