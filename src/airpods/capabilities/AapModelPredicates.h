#pragma once

#include <cstdint>

namespace HushwaverCore
{
// Which optional feature capabilities an AirPods product gets (by its 16-bit
// product id). Pure functions: no state, no log.
bool IsStemControlModel(uint16_t productId);
bool IsPressAndHoldAirPodModeAncModel(uint16_t productId);
bool IsHighResolutionMicrophoneModel(uint16_t productId);
bool IsAncOffModeModel(uint16_t productId);
bool IsDigitalCrownModel(uint16_t productId);
} // namespace HushwaverCore
