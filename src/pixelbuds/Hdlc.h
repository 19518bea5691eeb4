#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace HushwaverCore
{
// The CRC-32 of zlib and ISO-HDLC (reflected 0xEDB88320, register and final
// XOR 0xFFFFFFFF); no bytes give 0.
namespace CRC32
{
uint32_t Checksum(const uint8_t* data, size_t size);
uint32_t Checksum(const std::vector<uint8_t>& bytes);
} // namespace CRC32

// The HDLC address encoding: 7-bit groups, least significant first, each in
// bits 1..7 of its byte; bit 0 is set on the last byte only. A uint32_t takes
// 1 to 5 bytes (0 is 01, 127 is ff, 128 is 00 03).
namespace PwVarint
{
struct Decoded
{
    uint32_t value;
    size_t length;
};

std::vector<uint8_t> Encode(uint32_t value);
// Nothing when the bytes end first, when no byte of the first five ends the
// number, or when a fifth byte would carry more than the four bits left.
std::optional<Decoded> Decode(const std::vector<uint8_t>& bytes, size_t offset);
} // namespace PwVarint

struct HdlcFrame
{
    uint32_t address = 0;
    uint8_t control = 0;
    std::vector<uint8_t> payload;

    bool operator==(const HdlcFrame&) const = default;
};

// Frames on the Pixel Buds link: 7e, stuffed (address varint, control,
// payload, CRC-32 least significant byte first), 7e. Between the flags 7d and
// 7e travel as 7d followed by the byte XOR 0x20. Rejected frames are logged
// at Debug and dropped; nothing here throws on received bytes.
namespace Hdlc
{
// The most unstuffed bytes accepted between two flags.
inline constexpr size_t MaxFrameSize = 4096;

std::vector<uint8_t> Encode(const HdlcFrame& frame);

// Checks the bytes collected between two flags and splits them into a frame.
std::optional<HdlcFrame> DecodeFrame(const std::vector<uint8_t>& bytes, bool malformed);

// Reassembles frames from the chunks of one byte stream. Not thread-safe: its
// owner serialises Extract and Reset.
class Decoder
{
public:
    // Consumes one chunk; returns, in arrival order, the frames it completed
    // that passed DecodeFrame. Bytes before the first flag are discarded.
    std::vector<HdlcFrame> Extract(const std::vector<uint8_t>& bytes);
    // Forgets a frame being received; the next frame starts at the next flag.
    void Reset();

private:
    std::vector<uint8_t> buffer;
    bool inFrame = false;
    bool escaped = false;
    bool malformed = false;
};
} // namespace Hdlc
} // namespace HushwaverCore
