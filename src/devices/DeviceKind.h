#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace HushwaverCore
{
// What the factory makes of a paired BlueZ device object, decided from what
// BlueZ reports about it. The checks run in a fixed order and the first that
// holds decides: AirPods, Galaxy Buds, Pixel Buds, hands-free, nothing.
struct DeviceKind
{
    enum class Family
    {
        None,
        AirPods,
        GalaxyBuds,
        PixelBuds,
        HandsFree,
    };

    Family family = Family::None;
    uint16_t model = 0; // Galaxy Buds model number; product id of AirPods and Pixel Buds

    static DeviceKind Identify(uint16_t vendorId, uint16_t productId, const std::vector<std::string>& uuids,
                               const std::string& name);
};
} // namespace HushwaverCore
