#include "pixelbuds/PixelBudsKind.h"

#include "pixelbuds/PixelBudsHelper.h"

namespace HushwaverCore
{
const DeviceKindDescriptor PixelBudsKind{
    .name = "Pixel Buds",
    .identify = [](const BluezReport& report) -> std::optional<uint16_t> {
        const uint16_t product = PixelBudsHelper::FindByVidPid(report.uuids, report.vendorId, report.productId);
        if (product == 0)
            return std::nullopt;
        return product;
    },
};
} // namespace HushwaverCore
