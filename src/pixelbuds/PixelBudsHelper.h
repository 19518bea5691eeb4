#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace HushwaverCore
{
// RFCOMM service of Pixel Buds, also the UUID that identifies them (lower case).
inline const std::string PixelBudsServiceUuid = "25e97ff7-24ce-4c4c-8951-f764a708f7b5";

// Tells whether a paired device is a pair of Pixel Buds, which RFCOMM service
// to use and which noise-control modes the product has. Pure; never throws.
namespace PixelBudsHelper
{
inline constexpr uint16_t VendorId = 224;
inline constexpr uint16_t FirstProductId = 0x3003;
inline constexpr uint16_t LastProductId = 0x3006;

// The product id when the UUID list holds the Pixel Buds service, the vendor is
// 224 and the product is 0x3003..0x3006; otherwise 0.
uint16_t FindByVidPid(const std::vector<std::string>& uuids, uint16_t vendorId, uint16_t productId);
// The same without the UUID condition.
uint16_t FindByVidPid(uint16_t vendorId, uint16_t productId);

// True when one entry, lower-cased, equals the Pixel Buds service UUID.
bool HasPixelBudsServiceUuid(const std::vector<std::string>& uuids);

// The Pixel Buds service UUID for a known product, else empty.
std::string GetRfcommUuid(uint16_t productId);

// Raw noise-control modes (1 off, 2 active, 3 aware, 4 adaptive) in the order
// the product offers them; empty without noise control.
std::vector<uint8_t> GetAncModes(uint16_t productId);
bool SupportsAnc(uint16_t productId);
} // namespace PixelBudsHelper
} // namespace HushwaverCore
