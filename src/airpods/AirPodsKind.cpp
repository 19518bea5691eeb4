/*
 * Describes the AirPods device kind to the generic device code and decides which received packets
 * stay out of the trace.
 */
#include "airpods/AirPodsKind.h"

#include "airpods/AapDevice.h"
#include "airpods/AapMicrophoneWatcher.h"
#include "airpods/AapProducts.h"
#include "airpods/AapStatusWatchers.h"

namespace HushwaverCore
{
const DeviceKindDescriptor AirPodsKind{
    .name = "AirPods",
    .identify = [](const BluezReport& report) -> std::optional<uint16_t> {
        // The product id doubles as the model value that identify returns.
        if (IsAapDevice(report.vendorId, report.productId))
            return report.productId;
        return std::nullopt;
    },
    .create = [](const std::shared_ptr<DBusDeviceInfo>& info,
                 const DeviceServices& services) -> std::shared_ptr<Device> {
        return AapDevice::Create(info, services);
    },
    .usesAdvertisements = true,
    .animationEvent = [](Device& device) -> Event<const nlohmann::json&>* {
        // The cast holds because create builds every device of this kind as an AapDevice.
        return &static_cast<AapDevice&>(device).AnimationTriggered;
    },
};

bool IsKeptOutOfTrace(const uint8_t* data, size_t size)
{
    return AapMicrophoneWatcher::IsMicrophonePacket(data, size) || AapPrivateKeysWatcher::IsKeysPacket(data, size);
}
} // namespace HushwaverCore
