#pragma once

#include "devices/DeviceKindDescriptor.h"

namespace HushwaverCore
{
// Galaxy Buds: a Galaxy service UUID and a model told from the colour UUID or
// the name; the model is the Galaxy Buds model number. A Galaxy service whose
// model cannot be told does not decide.
extern const DeviceKindDescriptor GalaxyBudsKind;
} // namespace HushwaverCore
