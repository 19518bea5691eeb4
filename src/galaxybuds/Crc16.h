#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace HushwaverCore
{
// CRC-16/XMODEM (polynomial 0x1021, initial value 0, no reflection, no final
// XOR; 0x31C3 for "123456789"), the checksum of Galaxy Buds frames. Computed
// byte by byte through the 256-entry table of the polynomial.
struct CRC16
{
    // The CRC of the bytes. Over a message followed by its own CRC, high byte
    // first, the result is 0.
    static uint16_t Checksum(const std::vector<uint8_t>& bytes);
    // The CRC of the message id followed by the payload, low byte first: the
    // two bytes a frame carries.
    static std::vector<uint8_t> ChecksumBytes(uint8_t messageId, const std::vector<uint8_t>& payload);
    // Continues a CRC over more bytes.
    static uint16_t Update(uint16_t crc, const uint8_t* data, size_t size);
};
} // namespace HushwaverCore
