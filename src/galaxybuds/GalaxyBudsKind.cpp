/*
 * Registers the Galaxy Buds device kind. identify accepts a BlueZ report only when it lists a
 * Galaxy service UUID and a model can be told from it. create builds the device for that model,
 * reading the report afresh from the device info.
 */
#include "galaxybuds/GalaxyBudsKind.h"

#include "bluetooth/DBusDeviceInfo.h"
#include "galaxybuds/GalaxyBudsDevice.h"
#include "galaxybuds/GalaxyBudsHelper.h"

namespace HushwaverCore
{
namespace
{
std::optional<uint16_t> IdentifyGalaxyBuds(const BluezReport& report)
{
    if (!GalaxyBudsHelper::HasGalaxyServiceUuid(report.uuids))
        return std::nullopt;
    // FindModel's colour digits are dropped, and the model number itself becomes the kind's
    // result; None (0) is refused.
    const auto model = static_cast<uint16_t>(GalaxyBudsHelper::FindModel(report.uuids, report.name).first);
    if (model == 0)
        return std::nullopt;
    return model;
}
} // namespace

const DeviceKindDescriptor GalaxyBudsKind{
    .name = "Galaxy Buds",
    .identify = IdentifyGalaxyBuds,
    .create = [](const std::shared_ptr<DBusDeviceInfo>& info,
                 const DeviceServices& services) -> std::shared_ptr<Device> {
        // The model is told again from the same report the kind was told from.
        const std::vector<std::string> uuids = info->GetUuids();
        const std::string name = info->GetName();
        // Vendor and product ids fill the report, but identification reads only the UUIDs and the
        // name; a device that no longer identifies yields nullptr.
        const auto model = IdentifyGalaxyBuds({info->GetVendorId(), info->GetProductId(), uuids, name});
        if (!model)
            return nullptr;
        return GalaxyBudsDevice::Create(info, services, *model);
    },
};
} // namespace HushwaverCore
