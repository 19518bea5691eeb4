#include "airpods/capabilities/AapBatteryCapability.h"

namespace HushwaverCore
{
AapBatteryCapability::AapBatteryCapability(AapDevice& device) : AapCapability("battery", true, device)
{
    batteryListenerId = batteryState.BatteryChanged.Subscribe(
        [this](unsigned long, const std::vector<DeviceBatteryData>&) {
            available = true;
            Changed.Fire(*this);
        });
    watcherListenerId = watcher.ValueReceived.Subscribe(
        [this](unsigned long, const std::vector<DeviceBatteryData>& records) { batteryState.Update(records); });
}

AapBatteryCapability::~AapBatteryCapability()
{
    DetachFromDevice();
    watcher.ValueReceived.Unsubscribe(watcherListenerId);
    batteryState.BatteryChanged.Unsubscribe(batteryListenerId);
}

nlohmann::json AapBatteryCapability::GetValueJson() const
{
    return batteryState.GetAsJson();
}

void AapBatteryCapability::Reset()
{
    batteryState.Reset();
    Capability::Reset();
}

void AapBatteryCapability::SetFromJson(const nlohmann::json&)
{
}

void AapBatteryCapability::OnAapData(const std::vector<uint8_t>& packet)
{
    watcher.ProcessData(packet);
}
} // namespace HushwaverCore
