/*
 * Registers Pixel Buds as a device kind: identify asks PixelBudsHelper for a product matching the
 * reported UUIDs, vendor id and product id, and create builds a PixelBudsDevice from the BlueZ
 * object, with its product id as the model.
 */
#include "pixelbuds/PixelBudsKind.h"

#include "bluetooth/DBusDeviceInfo.h"
#include "pixelbuds/PixelBudsDevice.h"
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
    .create = [](const std::shared_ptr<DBusDeviceInfo>& info,
                 const DeviceServices& services) -> std::shared_ptr<Device> {
        // Identified above: BlueZ's product id is the product.
        return PixelBudsDevice::Create(info, services, info->GetProductId());
    },
};
} // namespace HushwaverCore
