/*
 * Computes the CRC-16 of Galaxy Buds frames through a lookup table that is built at compile time.
 */
#include "galaxybuds/Crc16.h"

#include <array>

namespace HushwaverCore
{
namespace
{
constexpr uint16_t Polynomial = 0x1021;

// Entry i is the CRC of the single byte i. The byte is placed in the high half and shifted eight
// times, and the polynomial is XORed in whenever the top bit falls off.
constexpr std::array<uint16_t, 256> MakeTable()
{
    std::array<uint16_t, 256> table{};
    for (unsigned index = 0; index < 256; ++index)
    {
        uint16_t crc = static_cast<uint16_t>(index << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ Polynomial : crc << 1);
        table[index] = crc;
    }
    return table;
}

constexpr std::array<uint16_t, 256> Table = MakeTable();
static_assert(Table[1] == 0x1021 && Table[255] == 0x1EF0);
} // namespace

uint16_t CRC16::Update(uint16_t crc, const uint8_t* data, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ Table[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

uint16_t CRC16::Checksum(const std::vector<uint8_t>& bytes)
{
    return Update(0, bytes.data(), bytes.size());
}

std::vector<uint8_t> CRC16::ChecksumBytes(uint8_t messageId, const std::vector<uint8_t>& payload)
{
    uint16_t crc = Update(0, &messageId, 1);
    crc = Update(crc, payload.data(), payload.size());
    // Low byte first: a CRC of 0x1234 gives {0x34, 0x12}.
    return {static_cast<uint8_t>(crc & 0xFF), static_cast<uint8_t>(crc >> 8)};
}
} // namespace HushwaverCore
