/*
 * Describes the hands-free kind to the device registry. identify accepts a BlueZ report that lists
 * the hands-free service UUID and gives model 0, and create builds a BhfDevice.
 */
#include "handsfree/HandsFreeKind.h"

#include <algorithm>

#include "bluetooth/ServiceUuids.h"
#include "handsfree/BhfDevice.h"

namespace HushwaverCore
{
const DeviceKindDescriptor HandsFreeKind{
    .name = "hands-free",
    .identify = [](const BluezReport& report) -> std::optional<uint16_t> {
        const auto& uuids = report.uuids;
        // The match is exact, so an upper-case spelling of the UUID does not match. Returning
        // nullopt means the report is not this kind.
        if (std::find(uuids.begin(), uuids.end(), HandsFreeServiceUuid) != uuids.end())
            return uint16_t{0};
        return std::nullopt;
    },
    .create = [](const std::shared_ptr<DBusDeviceInfo>& info,
                 const DeviceServices& services) -> std::shared_ptr<Device> {
        return BhfDevice::Create(info, services);
    },
};
} // namespace HushwaverCore
