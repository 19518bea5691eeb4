/*
 * Finds the kind of a BlueZ device by asking each descriptor in Kinds in turn.
 */
#include "registry/DeviceKind.h"

#include "airpods/AirPodsKind.h"
#include "galaxybuds/GalaxyBudsKind.h"
#include "handsfree/HandsFreeKind.h"
#include "pixelbuds/PixelBudsKind.h"

namespace HushwaverCore
{
namespace
{
// Every kind the service manages, in the order they are asked.
const DeviceKindDescriptor* const Kinds[] = {
    &AirPodsKind,
    &GalaxyBudsKind,
    &PixelBudsKind,
    &HandsFreeKind,
};
} // namespace

DeviceKind DeviceKind::Identify(uint16_t vendorId, uint16_t productId, const std::vector<std::string>& uuids,
                                const std::string& name)
{
    const BluezReport report{vendorId, productId, uuids, name};
    // The first identify that returns a model wins, so order matters; with no match the result
    // keeps a null descriptor and model 0.
    for (const DeviceKindDescriptor* kind : Kinds)
        if (const auto model = kind->identify(report))
            return {kind, *model};
    return {};
}
} // namespace HushwaverCore
