/*
 * Tells Pixel Buds apart by vendor id, product id range and service UUID. It also gives the RFCOMM
 * UUID and the noise-control modes for each product. Every answer comes from fixed constants.
 */
#include "pixelbuds/PixelBudsHelper.h"

#include <cctype>

namespace HushwaverCore::PixelBudsHelper
{
namespace
{
bool IsKnownProduct(uint16_t productId)
{
    return productId >= FirstProductId && productId <= LastProductId;
}

bool EqualsLowered(const std::string& text, const std::string& lowerCase)
{
    if (text.size() != lowerCase.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i)
    {
        // Only the first string is lowered, so the second must already be lower case, as
        // PixelBudsServiceUuid is. An upper-case UUID from BlueZ therefore still matches.
        if (std::tolower(static_cast<unsigned char>(text[i])) != static_cast<unsigned char>(lowerCase[i]))
            return false;
    }
    return true;
}
} // namespace

uint16_t FindByVidPid(const std::vector<std::string>& uuids, uint16_t vendorId, uint16_t productId)
{
    if (!HasPixelBudsServiceUuid(uuids))
        return 0;
    return FindByVidPid(vendorId, productId);
}

uint16_t FindByVidPid(uint16_t vendorId, uint16_t productId)
{
    // Example: vendor 224 with product 0x3003 gives 0x3003. Product 0x3007, or any other vendor,
    // gives 0.
    return vendorId == VendorId && IsKnownProduct(productId) ? productId : 0;
}

bool HasPixelBudsServiceUuid(const std::vector<std::string>& uuids)
{
    for (const auto& uuid : uuids)
    {
        if (EqualsLowered(uuid, PixelBudsServiceUuid))
            return true;
    }
    return false;
}

std::string GetRfcommUuid(uint16_t productId)
{
    return IsKnownProduct(productId) ? PixelBudsServiceUuid : std::string();
}

std::vector<uint8_t> GetAncModes(uint16_t productId)
{
    // A product without a case here, 0x3003 among them, gets no modes and therefore no noise
    // control.
    switch (productId)
    {
    case 0x3004:
    case 0x3006: return {1, 3, 2};
    case 0x3005: return {1, 3, 4, 2};
    default: return {};
    }
}

bool SupportsAnc(uint16_t productId)
{
    return !GetAncModes(productId).empty();
}
} // namespace HushwaverCore::PixelBudsHelper
