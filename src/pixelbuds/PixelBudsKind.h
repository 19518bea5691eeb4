#pragma once

#include "devices/DeviceKindDescriptor.h"

namespace HushwaverCore
{
// Pixel Buds: the Pixel Buds service UUID with a known Google product id; the
// model is the product id.
extern const DeviceKindDescriptor PixelBudsKind;
} // namespace HushwaverCore
