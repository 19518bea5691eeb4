#include "devices/DeviceKind.h"

#include <algorithm>

#include "airpods/AapProducts.h"
#include "devices/ServiceUuids.h"
#include "galaxybuds/GalaxyBudsHelper.h"
#include "pixelbuds/PixelBudsHelper.h"

namespace HushwaverCore
{
DeviceKind DeviceKind::Identify(uint16_t vendorId, uint16_t productId, const std::vector<std::string>& uuids,
                                const std::string& name)
{
    if (IsAapDevice(vendorId, productId))
        return {Family::AirPods, productId};

    if (GalaxyBudsHelper::HasGalaxyServiceUuid(uuids))
    {
        // A Galaxy service UUID whose model cannot be told does not decide.
        const auto model = static_cast<uint16_t>(GalaxyBudsHelper::FindModel(uuids, name).first);
        if (model != 0)
            return {Family::GalaxyBuds, model};
    }

    if (const uint16_t product = PixelBudsHelper::FindByVidPid(uuids, vendorId, productId); product != 0)
        return {Family::PixelBuds, product};

    // BlueZ gives UUIDs in lower case; the comparison is exact.
    if (std::find(uuids.begin(), uuids.end(), HandsFreeServiceUuid) != uuids.end())
        return {Family::HandsFree, 0};

    return {};
}
} // namespace HushwaverCore
