/*
 * Builds and parses the frames exchanged with Galaxy Buds. Init picks the legacy or current header
 * from the model. Encode wraps a message id and payload with the learned start and end bytes and a
 * CRC-16, and Extract checks one read as one frame and returns its message. Extract writes the
 * start and end bytes that Encode reads, so frames sent mirror the last ones received.
 */
#include "galaxybuds/GalaxyBudsPacket.h"

#include <cstdio>
#include <stdexcept>

#include "galaxybuds/Crc16.h"

namespace HushwaverCore
{
namespace
{
// Bytes before the payload: start, two header bytes, message id.
constexpr size_t PayloadOffset = 4;
constexpr size_t MinimumRead = 6;
// The size counts the message id and the two CRC bytes.
constexpr size_t SizeOverhead = 3;
constexpr uint16_t SizeMask = 0x3FF;
constexpr uint16_t LegacySizeMask = 0xFF;
constexpr uint16_t FlagBit = 0x1000;

// Extract drops frames with any other id, so a new message id must be added here before any
// watcher can see it.
bool IsKnownMessage(uint8_t id)
{
    switch (static_cast<GalaxyBudsMessage>(id))
    {
    case GalaxyBudsMessage::Acknowledgement:
    case GalaxyBudsMessage::Status:
    case GalaxyBudsMessage::ExtendedStatus:
    case GalaxyBudsMessage::NoiseControl:
    case GalaxyBudsMessage::SetNoiseControl:
        return true;
    }
    return false;
}
} // namespace

void GalaxyBudsPacket::Init(uint16_t newModel)
{
    model = newModel;
    legacy = newModel == 1;
    startByte = 0;
    endByte = 0;
}

std::vector<uint8_t> GalaxyBudsPacket::Encode(uint8_t messageId, const std::vector<uint8_t>& payload) const
{
    const size_t size = payload.size() + SizeOverhead;
    // Legacy models allow at most 252 payload bytes and others 1020, so the current header never
    // sets bit 12.
    if (size > (legacy ? LegacySizeMask : SizeMask))
        throw std::invalid_argument("Galaxy Buds payload too long for one frame");

    std::vector<uint8_t> frame;
    // Start, the two header bytes and end add four to the size; a 1-byte payload gives size 4 and
    // an 8-byte frame.
    frame.reserve(size + 4);
    frame.push_back(startByte);
    if (legacy)
    {
        frame.push_back(0x00);
        frame.push_back(static_cast<uint8_t>(size));
    }
    else
    {
        frame.push_back(static_cast<uint8_t>(size & 0xFF));
        frame.push_back(static_cast<uint8_t>(size >> 8));
    }
    frame.push_back(messageId);
    frame.insert(frame.end(), payload.begin(), payload.end());
    const auto crc = CRC16::ChecksumBytes(messageId, payload);
    frame.insert(frame.end(), crc.begin(), crc.end());
    frame.push_back(endByte);
    return frame;
}

std::optional<GalaxyBudsResponseData> GalaxyBudsPacket::Extract(const std::vector<uint8_t>& bytes)
{
    const size_t length = bytes.size();
    if (length < MinimumRead)
        return std::nullopt;
    // These are learned before any check, so even a frame rejected below changes what Encode
    // sends.
    startByte = bytes[0];
    endByte = bytes[length - 1];

    size_t size;
    uint8_t flag;
    if (legacy)
    {
        if (bytes[1] > 1)
            return std::nullopt;
        flag = bytes[1];
        size = bytes[2];
    }
    else
    {
        const uint16_t header = static_cast<uint16_t>(bytes[1] | bytes[2] << 8);
        size = header & SizeMask;
        // Bit 12 clear reads as flag 1, and set reads as flag 0.
        flag = (header & FlagBit) == 0 ? 1 : 0;
    }

    const uint8_t messageId = bytes[3];
    if (!IsKnownMessage(messageId))
        return std::nullopt;
    // The CRC ends at offset size + 2; a frame may lack its end byte, never more.
    if (size < SizeOverhead || size + 2 >= length)
        return std::nullopt;

    // Message id, payload, then the wire CRC high byte first: a residue of 0.
    uint16_t crc = CRC16::Update(0, bytes.data() + 3, size - 2);
    // With size 4 the CRC sits at bytes 5 and 6; Update has covered bytes 3 and 4, then takes byte
    // 6 before byte 5.
    const uint8_t wireCrc[2] = {bytes[size + 2], bytes[size + 1]};
    crc = CRC16::Update(crc, wireCrc, 2);
    if (crc != 0)
    {
        std::fputs("Invalid checksum\n", stdout);
        std::fflush(stdout);
        return std::nullopt;
    }

    GalaxyBudsResponseData message;
    message.messageId = messageId;
    message.flag = flag;
    // The payload runs from byte 4 up to the CRC, size - 3 bytes; size 3 yields an empty payload.
    message.payload.assign(bytes.begin() + PayloadOffset, bytes.begin() + static_cast<std::ptrdiff_t>(size) + 1);
    return message;
}
} // namespace HushwaverCore
