#pragma once

#include <cstddef>
#include <cstdint>

#include "devices/DeviceKindDescriptor.h"

namespace HushwaverCore
{
// AirPods and Beats: an Apple product id from the AirPods table; the model is
// the product id. Its devices listen to BLE advertisements and fire the popup
// animation.
extern const DeviceKindDescriptor AirPodsKind;

// The received packets that never reach the trace line: the earbuds' keys
// and the microphone stream, which arrives many times a second.
bool IsKeptOutOfTrace(const uint8_t* data, size_t size);
} // namespace HushwaverCore
