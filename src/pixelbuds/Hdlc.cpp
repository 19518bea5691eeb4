/*
 * Frames the Pixel Buds link. Encode lays out the address varint, the control byte, the payload
 * and the CRC, then byte-stuffs that content between two flags. Decoder::Extract works the other
 * way, chunk by chunk. It keeps its buffer and its escape and malformed flags across calls, and
 * passes each flag-delimited body to DecodeFrame. DecodeFrame checks the size, checksum and
 * address before splitting the body into a frame. CRC32 and PwVarint serve both directions.
 */
#include "pixelbuds/Hdlc.h"

#include <zlib.h>

#include <limits>

#include "core/Logger.h"

namespace HushwaverCore
{
namespace
{
constexpr uint8_t Flag = 0x7e;
constexpr uint8_t Escape = 0x7d;
constexpr uint8_t EscapeXor = 0x20;
constexpr size_t CheckSize = 4;
} // namespace

uint32_t CRC32::Checksum(const uint8_t* data, size_t size)
{
    // The loop continues one running CRC across chunks, so input split into pieces gives the same
    // value as a single call.
    uLong crc = crc32(0L, Z_NULL, 0);
    // zlib takes at most a uInt per call.
    while (size > 0)
    {
        const uInt chunk = size > std::numeric_limits<uInt>::max() ? std::numeric_limits<uInt>::max()
                                                                    : static_cast<uInt>(size);
        crc = crc32(crc, data, chunk);
        data += chunk;
        size -= chunk;
    }
    return static_cast<uint32_t>(crc);
}

uint32_t CRC32::Checksum(const std::vector<uint8_t>& bytes)
{
    return Checksum(bytes.data(), bytes.size());
}

std::vector<uint8_t> PwVarint::Encode(uint32_t value)
{
    std::vector<uint8_t> bytes;
    // Example: 300 has low seven bits 0x2c, which gives the byte 0x58. The remaining value is 2,
    // which gives the final byte (2<<1)|1 = 0x05, so the result is 58 05.
    while (value >= 0x80)
    {
        bytes.push_back(static_cast<uint8_t>((value & 0x7f) << 1));
        value >>= 7;
    }
    bytes.push_back(static_cast<uint8_t>((value << 1) | 1));
    return bytes;
}

std::optional<PwVarint::Decoded> PwVarint::Decode(const std::vector<uint8_t>& bytes, size_t offset)
{
    constexpr size_t MaxLength = 5;
    uint32_t value = 0;
    for (size_t i = 0; i < MaxLength; ++i)
    {
        // Written as a difference so that offset + i cannot overflow. An offset at or past the end
        // gives nothing.
        if (offset >= bytes.size() || i >= bytes.size() - offset)
            return std::nullopt;
        const uint8_t byte = bytes[offset + i];
        // Only four value bits remain for the fifth byte.
        if (i == MaxLength - 1 && (byte >= 32 || (byte & 1) == 0))
            return std::nullopt;
        // Bits 1..7 of byte i land at bit 7*i. For 00 03, byte 0 adds 0 and byte 1 adds 1<<7 =
        // 128. Its set bit 0 ends the number with length 2.
        value |= static_cast<uint32_t>(byte >> 1) << (7 * i);
        if (byte & 1)
            return Decoded{value, i + 1};
    }
    return std::nullopt;
}

std::vector<uint8_t> Hdlc::Encode(const HdlcFrame& frame)
{
    std::vector<uint8_t> content = PwVarint::Encode(frame.address);
    content.push_back(frame.control);
    content.insert(content.end(), frame.payload.begin(), frame.payload.end());
    // The checksum covers the address, control and payload before stuffing. It is appended least
    // significant byte first.
    const uint32_t check = CRC32::Checksum(content);
    for (size_t i = 0; i < CheckSize; ++i)
        content.push_back(static_cast<uint8_t>(check >> (8 * i)));

    std::vector<uint8_t> wire;
    // In the worst case every byte is escaped, and the two flags are added on top.
    wire.reserve(content.size() * 2 + 2);
    wire.push_back(Flag);
    for (uint8_t byte : content)
    {
        // Only the flag and escape bytes are stuffed: 7e goes out as 7d 5e, and 7d as 7d 5d.
        if (byte == Flag || byte == Escape)
        {
            wire.push_back(Escape);
            wire.push_back(byte ^ EscapeXor);
        }
        else
        {
            wire.push_back(byte);
        }
    }
    wire.push_back(Flag);
    return wire;
}

std::optional<HdlcFrame> Hdlc::DecodeFrame(const std::vector<uint8_t>& bytes, bool malformed)
{
    // Set by the Decoder when the body had a doubled escape or grew past MaxFrameSize.
    if (malformed)
    {
        Logger::Log(LogLevel::Debug, "Hdlc: frame is malformed, dropped");
        return std::nullopt;
    }
    // A body needs at least six bytes: a one-byte address, the control byte and the four check
    // bytes.
    if (bytes.size() <= CheckSize + 1)
    {
        Logger::Log(LogLevel::Debug, "Hdlc: frame is too small, dropped");
        return std::nullopt;
    }
    const size_t contentSize = bytes.size() - CheckSize;
    uint32_t received = 0;
    for (size_t i = 0; i < CheckSize; ++i)
        received |= static_cast<uint32_t>(bytes[contentSize + i]) << (8 * i);
    if (received != CRC32::Checksum(bytes.data(), contentSize))
    {
        Logger::Log(LogLevel::Debug, "Hdlc: invalid checksum, frame dropped");
        return std::nullopt;
    }
    // The varint is read from the whole body, so an address can run into the check bytes. The next
    // test rejects an address that leaves no byte for control.
    const auto address = PwVarint::Decode(bytes, 0);
    if (!address)
    {
        Logger::Log(LogLevel::Debug, "Hdlc: invalid address, frame dropped");
        return std::nullopt;
    }
    // Room for the control byte between the address and the check.
    if (contentSize <= address->length)
    {
        Logger::Log(LogLevel::Debug, "Hdlc: frame is too small, dropped");
        return std::nullopt;
    }
    HdlcFrame frame;
    frame.address = address->value;
    frame.control = bytes[address->length];
    // The payload is whatever lies between the control byte and the check, and may be empty.
    frame.payload.assign(bytes.begin() + static_cast<std::ptrdiff_t>(address->length + 1),
                         bytes.begin() + static_cast<std::ptrdiff_t>(contentSize));
    return frame;
}

std::vector<HdlcFrame> Hdlc::Decoder::Extract(const std::vector<uint8_t>& bytes)
{
    std::vector<HdlcFrame> frames;
    for (uint8_t byte : bytes)
    {
        // A flag both closes the current body and opens the next one, so two frames can share a
        // flag. 7e 7e produces nothing, because the body between them is empty.
        if (byte == Flag)
        {
            if (inFrame && !buffer.empty())
            {
                // A body that ends right after 7d is dropped here, without reaching DecodeFrame.
                if (escaped)
                    Logger::Log(LogLevel::Debug, "Hdlc: unexpected end of frame, frame dropped");
                else if (auto frame = DecodeFrame(buffer, malformed))
                    frames.push_back(std::move(*frame));
            }
            buffer.clear();
            inFrame = true;
            escaped = false;
            malformed = false;
        }
        else if (!inFrame)
        {
            // Bytes before the first flag, or after Reset, are skipped until a flag arrives.
            continue;
        }
        else if (byte == Escape)
        {
            // For 7d 7d the frame is marked malformed, and the second escape clears escaped, so
            // the byte after it is stored as is.
            if (escaped)
                malformed = true;
            escaped = !escaped;
        }
        else
        {
            // Past MaxFrameSize the buffer stops growing. The frame is still tracked until its
            // closing flag, where it is rejected.
            if (buffer.size() >= MaxFrameSize)
                malformed = true;
            else
                buffer.push_back(escaped ? byte ^ EscapeXor : byte);
            escaped = false;
        }
    }
    return frames;
}

void Hdlc::Decoder::Reset()
{
    buffer.clear();
    inFrame = false;
    escaped = false;
    malformed = false;
}
} // namespace HushwaverCore
