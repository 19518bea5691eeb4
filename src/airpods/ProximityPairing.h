#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "devices/DeviceBatteryState.h"

namespace HushwaverCore
{
// What a proximity-pairing advertisement of the user's earbuds says.
struct ProximityPairingData
{
    std::vector<DeviceBatteryData> batteries; // Left, Right, Case; or one Single; or none
    uint8_t show = 0;                         // 1: the popup is to be shown
    uint8_t color = 0;
    uint16_t model = 0;

    bool operator==(const ProximityPairingData&) const = default;
};

// Two characters per byte from the start (a last single character is a byte
// of its own); each piece is the value of its leading hexadecimal digits, 0
// when it has none.
std::vector<uint8_t> HexToBytes(const std::string& text);

// AES-128-CBC decryption with a zero IV and no padding of one 16-byte block
// with a 16-byte key; empty on any other size or on failure.
std::vector<uint8_t> AesDecryptBlock(const std::vector<uint8_t>& data, const std::vector<uint8_t>& key);

// Whether the address ("XX:XX:XX:XX:XX:XX", most significant octet first) is
// a resolvable private address of the identity-resolving key (32 hex digits,
// the key's least significant octet first).
bool IsAddressResolvedByIrk(const std::string& address, const std::string& irk);

// Reads a 27-byte proximity-pairing record of the given product; the exact
// levels are decrypted when enc (32 hex digits) is the earbuds' key.
std::optional<ProximityPairingData> ParseProximityPairing(const std::vector<uint8_t>& record, uint16_t productId,
                                                          const std::string& enc);

// One line per battery, then colour, model and "Animation: Show" / "Hide".
std::string ProximityPairingToText(const ProximityPairingData& data);
} // namespace HushwaverCore
