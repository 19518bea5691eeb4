/*
 * Answers product questions for AirPods and Beats ids: whether a vendor and product pair is an AAP
 * device, by a search of a fixed list, and whether a product has the animation or adaptive ANC
 * feature, by lookups built at compile time; the ANC modes offered follow from the adaptive check.
 */
#include "airpods/AapProducts.h"

#include <algorithm>

namespace HushwaverCore
{
const std::array<uint16_t, 31> AapProductIds = {
    0x2002, 0x2003, 0x2005, 0x2006, 0x2009, 0x200a, 0x200b, 0x200c, 0x200d, 0x200e, 0x200f,
    0x2010, 0x2011, 0x2012, 0x2013, 0x2014, 0x2016, 0x2017, 0x2019, 0x201b, 0x201d, 0x201f,
    0x2024, 0x2025, 0x2026, 0x2027, 0x202d, 0x202f, 0x2030, 0x2036, 0x2038,
};

namespace
{
// Bit (id - 0x2002) set for every animation product.
constexpr uint16_t AnimationFirstId = 0x2002;
constexpr uint16_t AnimationLastId = 0x2036;
constexpr uint64_t AnimationBit(uint16_t id)
{
    // Bit id - 0x2002: 0x200a sets bit 8; callers keep the id in range so the shift stays under
    // 64, the highest id 0x2036 giving bit 52.
    return uint64_t{1} << (id - AnimationFirstId);
}
constexpr uint64_t AnimationMask =
    AnimationBit(0x2002) | AnimationBit(0x200a) | AnimationBit(0x200b) | AnimationBit(0x200e) |
    AnimationBit(0x200f) | AnimationBit(0x2011) | AnimationBit(0x2012) | AnimationBit(0x2013) |
    AnimationBit(0x2014) | AnimationBit(0x2016) | AnimationBit(0x2019) | AnimationBit(0x201b) |
    AnimationBit(0x201d) | AnimationBit(0x201f) | AnimationBit(0x2024) | AnimationBit(0x2027) |
    AnimationBit(0x202d) | AnimationBit(0x202f) | AnimationBit(0x2030) | AnimationBit(0x2036);

// Flags indexed by id - 0x2014.
constexpr uint16_t AdaptiveFirstId = 0x2014;
constexpr std::array<bool, 35> AdaptiveAncFlags = [] {
    std::array<bool, 35> flags{};
    // Index id - 0x2014: 0x2024 sets flag 16, and 0x2036, the last, flag 34 of 35.
    for (uint16_t id : {0x2014, 0x201b, 0x2024, 0x2027, 0x202d, 0x2030, 0x2036})
        flags[id - AdaptiveFirstId] = true;
    return flags;
}();
} // namespace

bool IsAapDevice(uint16_t vendorId, uint16_t productId)
{
    return vendorId == AapVendorId &&
           std::find(AapProductIds.begin(), AapProductIds.end(), productId) != AapProductIds.end();
}

bool IsAnimationModel(uint16_t productId)
{
    if (productId < AnimationFirstId || productId > AnimationLastId)
        return false;
    return (AnimationMask & AnimationBit(productId)) != 0;
}

bool IsAdaptiveAncModel(uint16_t productId)
{
    // Ids below 0x2014 are rejected before the subtraction is used as an index, and ids above
    // 0x2036 fall past the end of the table.
    if (productId < AdaptiveFirstId || productId - AdaptiveFirstId >= static_cast<int>(AdaptiveAncFlags.size()))
        return false;
    return AdaptiveAncFlags[productId - AdaptiveFirstId];
}

std::vector<AapAncMode> GetAapAncModes(uint16_t productId)
{
    std::vector<AapAncMode> modes = {AapAncMode::Off, AapAncMode::NoiseCancellation, AapAncMode::Transparency};
    // Adaptive comes last, after the three modes every product has.
    if (IsAdaptiveAncModel(productId))
        modes.push_back(AapAncMode::Adaptive);
    return modes;
}
} // namespace HushwaverCore
