#include "galaxybuds/GalaxyBudsKind.h"

#include "galaxybuds/GalaxyBudsHelper.h"

namespace HushwaverCore
{
const DeviceKindDescriptor GalaxyBudsKind{
    .name = "Galaxy Buds",
    .identify = [](const BluezReport& report) -> std::optional<uint16_t> {
        if (!GalaxyBudsHelper::HasGalaxyServiceUuid(report.uuids))
            return std::nullopt;
        const auto model = static_cast<uint16_t>(GalaxyBudsHelper::FindModel(report.uuids, report.name).first);
        if (model == 0)
            return std::nullopt;
        return model;
    },
};
} // namespace HushwaverCore
