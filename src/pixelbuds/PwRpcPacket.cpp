/*
 * Converts pw_rpc packets to and from their protobuf form and formats them for logs. Encode writes
 * the seven header fields through the Protobuf.h writers, Decode reads them back from
 * ParseProtoFields, and ToString renders the ids in hex.
 */
#include "pixelbuds/PwRpcPacket.h"

#include <cstdio>

#include "core/Hex.h"
#include "pixelbuds/Protobuf.h"

namespace HushwaverCore
{
namespace
{
// Shared by Encode and Decode, so both agree on each field's number.
enum FieldNumber : uint32_t
{
    TypeField = 1,
    ChannelField = 2,
    ServiceField = 3,
    MethodField = 4,
    PayloadField = 5,
    StatusField = 6,
    CallIdField = 7,
};

// The # flag gives 0x7ede71ea its 0x prefix, but 0 prints as a bare 0 because the flag adds no
// prefix to zero. Sixteen bytes fit the longest value, 0xffffffff.
std::string IdText(uint32_t id)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%#x", id);
    return text;
}
} // namespace

std::vector<uint8_t> PwRpcPacket::Encode() const
{
    std::vector<uint8_t> bytes;
    // Zero fields are skipped, so a Request (type 0) carries no type field and still decodes back
    // to type 0.
    if (type != 0)
        AppendVarintField(bytes, TypeField, type);
    if (channelId != 0)
        AppendVarintField(bytes, ChannelField, channelId);
    if (serviceId != 0)
        AppendFixed32Field(bytes, ServiceField, serviceId);
    if (methodId != 0)
        AppendFixed32Field(bytes, MethodField, methodId);
    if (!payload.empty())
        AppendBytesField(bytes, PayloadField, payload);
    if (status != 0)
        AppendVarintField(bytes, StatusField, status);
    if (callId != 0)
        AppendVarintField(bytes, CallIdField, callId);
    return bytes;
}

std::optional<PwRpcPacket> PwRpcPacket::Decode(const std::vector<uint8_t>& bytes)
{
    auto fields = ParseProtoFields(bytes);
    if (!fields)
        return std::nullopt;
    PwRpcPacket packet;
    // The parsed fields are not const, so the payload can be moved out instead of copied.
    for (auto& field : *fields)
    {
        const auto wireType = static_cast<ProtoWireType>(field.wireType);
        switch (field.number)
        {
        case TypeField:
            if (wireType == ProtoWireType::Varint)
                packet.type = static_cast<uint8_t>(field.varint);
            break;
        case ChannelField:
            if (wireType == ProtoWireType::Varint)
                packet.channelId = static_cast<uint32_t>(field.varint);
            break;
        case ServiceField:
            if (wireType == ProtoWireType::Fixed32)
                packet.serviceId = field.fixed32;
            break;
        case MethodField:
            if (wireType == ProtoWireType::Fixed32)
                packet.methodId = field.fixed32;
            break;
        case PayloadField:
            if (wireType == ProtoWireType::LengthDelimited)
                packet.payload = std::move(field.bytes);
            break;
        case StatusField:
            if (wireType == ProtoWireType::Varint)
                packet.status = static_cast<uint32_t>(field.varint);
            break;
        case CallIdField:
            if (wireType == ProtoWireType::Varint)
                packet.callId = static_cast<uint32_t>(field.varint);
            break;
        default:
            break;
        }
    }
    return packet;
}

std::string PwRpcPacket::ToString() const
{
    // std::to_string promotes the uint8_t type to a number, so type 7 prints as 7 and not as a
    // control character.
    return "Type: " + std::to_string(type) + " Channel: " + std::to_string(channelId) +
           " Service: " + IdText(serviceId) + " Method: " + IdText(methodId) + " Status: " + std::to_string(status) +
           " Payload: " + ToHex(payload);
}
} // namespace HushwaverCore
