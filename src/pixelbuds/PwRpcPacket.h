#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace HushwaverCore
{
enum class PwRpcPacketType : uint8_t
{
    Request = 0,      // every packet the service sends
    Response = 1,     // a single answer
    ServerStream = 7, // a streamed answer
};

// One pw_rpc packet, as it travels in the payload of an HDLC frame with
// control byte 3. Replies are matched to requests by service, method and
// type; a received call id is never compared with the ones sent.
struct PwRpcPacket
{
    uint8_t type = 0;       // field 1, varint
    uint32_t channelId = 0; // field 2, varint
    uint32_t serviceId = 0; // field 3, fixed32
    uint32_t methodId = 0;  // field 4, fixed32
    std::vector<uint8_t> payload; // field 5, bytes
    uint32_t status = 0;    // field 6, varint
    uint32_t callId = 0;    // field 7, varint

    // The fields in number order, each only when not zero or empty.
    std::vector<uint8_t> Encode() const;
    // Nothing when the bytes are not a message. A field counts only with its
    // own wire type, the last occurrence wins and unknown fields are skipped.
    static std::optional<PwRpcPacket> Decode(const std::vector<uint8_t>& bytes);
    // "Type: 7 Channel: 18 Service: 0x7ede71ea Method: 0xe61e8290 Status: 0 Payload: 010203".
    std::string ToString() const;

    bool operator==(const PwRpcPacket&) const = default;
};
} // namespace HushwaverCore
