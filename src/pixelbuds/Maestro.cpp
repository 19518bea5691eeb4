/*
 * Converts between Maestro channel numbers and HDLC addresses through a fixed table. It packs a
 * source and destination into an address and unpacks them again, and it computes the 65599 name
 * hash.
 */
#include "pixelbuds/Maestro.h"

#include <array>

namespace HushwaverCore
{
namespace
{
struct ChannelRow
{
    uint32_t channel;
    uint32_t source;
    uint32_t destination;
};

// Destinations 4 and 5 do not follow the channel order.
constexpr std::array<ChannelRow, 10> Channels = {{
    {18, 10, 2},
    {19, 10, 3},
    {20, 10, 5},
    {21, 10, 4},
    {22, 10, 6},
    {23, 13, 2},
    {24, 13, 3},
    {25, 13, 5},
    {26, 13, 4},
    {27, 13, 6},
}};
} // namespace

// Example: for "a" (byte 97) the hash is 1 + 65599*97 = 6363104.
uint32_t Hash65599::Hash(std::string_view text)
{
    constexpr uint32_t Multiplier = 65599;
    uint32_t hash = static_cast<uint32_t>(text.size());
    uint32_t coefficient = Multiplier;
    for (char c : text)
    {
        // The arithmetic is unsigned, so it wraps modulo 2^32. Each char is read as unsigned, so
        // bytes above 127 add positive amounts.
        hash += coefficient * static_cast<unsigned char>(c);
        coefficient *= Multiplier;
    }
    return hash;
}

uint32_t MaestroAddress::GetDefaultChannel()
{
    return 18;
}

// Linear scan of the table. Any channel outside 18..27 gives nothing.
std::optional<uint32_t> MaestroAddress::FromChannel(uint32_t channel)
{
    for (const auto& row : Channels)
    {
        if (row.channel == channel)
            return Make(row.source, row.destination);
    }
    return std::nullopt;
}

std::optional<uint32_t> MaestroAddress::GetChannel(uint32_t source, uint32_t destination)
{
    for (const auto& row : Channels)
    {
        // A pair that is not in the table, such as a swapped source and destination, gives
        // nothing.
        if (row.source == source && row.destination == destination)
            return row.channel;
    }
    return std::nullopt;
}

uint32_t MaestroAddress::Make(uint32_t source, uint32_t destination)
{
    // Example: channel 18 is source 10 and destination 2, so the address is 10<<6 | 2<<10 = 640 |
    // 2048 = 2688. Inputs above 15 lose their upper bits.
    return (source & 0xf) << 6 | (destination & 0xf) << 10;
}

uint32_t MaestroAddress::GetSource(uint32_t address)
{
    return (address >> 6) & 0xf;
}

uint32_t MaestroAddress::GetDestination(uint32_t address)
{
    return (address >> 10) & 0xf;
}
} // namespace HushwaverCore
