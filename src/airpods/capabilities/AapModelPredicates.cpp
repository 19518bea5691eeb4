/*
 * Each predicate tests a product id against a fixed list by linear search. The lists overlap, so
 * one product can qualify for several capabilities, and an id on none of the lists gets none of
 * them.
 */
#include "airpods/capabilities/AapModelPredicates.h"

#include <algorithm>
#include <initializer_list>

namespace HushwaverCore
{
namespace
{
// A linear scan of the initializer list; true on the first match.
bool IsOneOf(uint16_t productId, std::initializer_list<uint16_t> products)
{
    return std::find(products.begin(), products.end(), productId) != products.end();
}
} // namespace

bool IsStemControlModel(uint16_t productId)
{
    return IsOneOf(productId, {0x2014, 0x2019, 0x201b, 0x2024, 0x2027, 0x2030, 0x2036});
}

bool IsPressAndHoldAirPodModeAncModel(uint16_t productId)
{
    return IsOneOf(productId, {0x200a, 0x200e, 0x2012, 0x2014, 0x201b, 0x201d, 0x201f, 0x2024, 0x2027, 0x202d,
                               0x202f, 0x2030, 0x2036});
}

bool IsHighResolutionMicrophoneModel(uint16_t productId)
{
    return IsOneOf(productId, {0x2014, 0x2019, 0x201b, 0x2024, 0x2027, 0x202d, 0x2030, 0x2036});
}

bool IsAncOffModeModel(uint16_t productId)
{
    return IsOneOf(productId, {0x2014, 0x2024, 0x2027});
}

bool IsDigitalCrownModel(uint16_t productId)
{
    return IsOneOf(productId, {0x200a, 0x201f, 0x202d});
}
} // namespace HushwaverCore
