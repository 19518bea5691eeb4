#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

namespace HushwaverCore
{
// Message ids of the Galaxy Buds protocol that this service reads or sends.
enum class GalaxyBudsMessage : uint8_t
{
    Acknowledgement = 0x42, // payload: the acknowledged message id, then its value
    Status = 0x60,          // batteries and wear state
    ExtendedStatus = 0x61,  // batteries, wear state, noise control and more
    NoiseControl = 0x77,    // the noise-control mode
    SetNoiseControl = 0x78, // request: one byte, the mode
};

// One received message.
struct GalaxyBudsResponseData
{
    uint8_t messageId = 0;
    uint8_t flag = 0; // header flag; read by nothing
    std::vector<uint8_t> payload;
};

// One message to send.
struct GalaxyBudsRequest
{
    std::vector<uint8_t> payload;
    uint8_t messageId = 0;
};

// The framing of Galaxy Buds messages on their RFCOMM stream:
//
//   start | header | message id | payload | CRC-16 (low, high) | end
//
// The header is the size (message id, payload and CRC) in the low 10 bits of a
// little-endian 16-bit value, bit 12 clear on every frame sent; the first
// Galaxy Buds (legacy) use a type byte (0 or 1) and a one-byte size instead.
// The start and end bytes are learned from the headset: every read of 6 bytes
// or more sets them from its first and last byte, and every frame sent carries
// the last ones learned (00 before the first read).
//
// Extract runs on the client's reader thread, Encode on whatever thread sends;
// the learned bytes are the only state they share.
class GalaxyBudsPacket
{
public:
    GalaxyBudsPacket() = default;
    GalaxyBudsPacket(const GalaxyBudsPacket&) = delete;
    GalaxyBudsPacket& operator=(const GalaxyBudsPacket&) = delete;

    // Chooses the header by model (1 is legacy) and forgets the learned bytes.
    void Init(uint16_t model);

    // The whole frame. A payload too long for the size field throws
    // std::invalid_argument.
    std::vector<uint8_t> Encode(uint8_t messageId, const std::vector<uint8_t>& payload) const;

    // One read taken as one frame: the message, or nothing when the bytes are
    // not a valid frame of a known message (a bad CRC prints "Invalid
    // checksum"). Never reads beyond the bytes given; bytes after the CRC play
    // no part except the last, which is learned as the end byte.
    std::optional<GalaxyBudsResponseData> Extract(const std::vector<uint8_t>& bytes);

    bool legacy = false;
    uint16_t model = 0;
    std::atomic<uint8_t> startByte{0};
    std::atomic<uint8_t> endByte{0};
};
} // namespace HushwaverCore
