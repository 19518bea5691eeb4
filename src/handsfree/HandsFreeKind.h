#pragma once

#include "devices/DeviceKindDescriptor.h"

namespace HushwaverCore
{
// Any headset that offers the hands-free profile (UUID exactly as BlueZ
// reports it, lower case); model 0.
extern const DeviceKindDescriptor HandsFreeKind;
} // namespace HushwaverCore
