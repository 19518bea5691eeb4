#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace HushwaverCore
{
// The small protocol-buffers writer and reader of the Pixel Buds link. The
// reader keeps every field in message order and leaves it to the caller which
// occurrence counts; it refuses groups and anything that runs past the input.

enum class ProtoWireType : uint8_t
{
    Varint = 0,
    Fixed64 = 1,
    LengthDelimited = 2,
    Fixed32 = 5,
};

struct ProtoField
{
    uint32_t number = 0;
    uint8_t wireType = 0;
    uint64_t varint = 0;  // a varint field's value, else 0
    uint32_t fixed32 = 0; // a fixed32 field's value, else 0
    uint64_t fixed64 = 0; // a fixed64 field's value, else 0
    std::vector<uint8_t> bytes; // a length-delimited field's content, else empty
};

// 7 bits per byte, least significant group first, bit 7 on every byte but the last.
void AppendProtoVarint(std::vector<uint8_t>& out, uint64_t value);
// Each writes the key ((number << 3) | wire type) first.
void AppendVarintField(std::vector<uint8_t>& out, uint32_t number, uint64_t value);
void AppendBytesField(std::vector<uint8_t>& out, uint32_t number, const std::vector<uint8_t>& bytes);
void AppendFixed32Field(std::vector<uint8_t>& out, uint32_t number, uint32_t value);

// The fields of a whole message in order; nothing when the input is not one
// (a varint longer than 10 bytes, field number 0, wire types 3, 4, 6 and 7,
// any value cut by the end). An empty input is an empty message.
std::optional<std::vector<ProtoField>> ParseProtoFields(const std::vector<uint8_t>& bytes);

// The first field with both that number and that wire type, or null.
const ProtoField* FindProtoField(const std::vector<ProtoField>& fields, uint32_t number, ProtoWireType wireType);
} // namespace HushwaverCore
