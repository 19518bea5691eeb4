#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "devices/DeviceKindDescriptor.h"

namespace HushwaverCore
{
// What the factory makes of a paired BlueZ device object, decided from what
// BlueZ reports about it. The kinds are asked in a fixed order and the first
// that recognises the device decides: AirPods, Galaxy Buds, Pixel Buds,
// hands-free, nothing.
struct DeviceKind
{
    const DeviceKindDescriptor* descriptor = nullptr; // null: no kind the service manages
    uint16_t model = 0; // Galaxy Buds model number; product id of AirPods and Pixel Buds

    static DeviceKind Identify(uint16_t vendorId, uint16_t productId, const std::vector<std::string>& uuids,
                               const std::string& name);
};
} // namespace HushwaverCore
