#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "airpods/AapTypes.h"

namespace HushwaverCore
{
// Bluetooth company identifier of AirPods and Beats headsets.
constexpr uint16_t AapVendorId = 0x004c;

// Every product spoken to over AAP (BlueZ "Modalias" product id, also bytes 3
// and 4 of a proximity-pairing advertisement).
extern const std::array<uint16_t, 31> AapProductIds;

// Vendor 0x004c and a product of AapProductIds.
bool IsAapDevice(uint16_t vendorId, uint16_t productId);
// Products whose proximity-pairing advertisements raise the popup animation.
bool IsAnimationModel(uint16_t productId);
// Products with adaptive noise control (and the extended start packet).
bool IsAdaptiveAncModel(uint16_t productId);
// The noise-control modes a product offers, ascending: 1, 2, 3 and, for
// adaptive products, 4.
std::vector<AapAncMode> GetAapAncModes(uint16_t productId);
} // namespace HushwaverCore
