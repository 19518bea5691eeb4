/*
 * Encodes and decodes the protocol-buffers wire format carried by the Pixel Buds packets. The
 * Append functions write keys and values at the end of a byte vector. ParseProtoFields walks a
 * message with ProtoReader, which checks every read against the remaining length and reports
 * failure as an empty optional, so one bad field rejects the whole message. FindProtoField then
 * picks a field from the parsed list.
 */
#include "pixelbuds/Protobuf.h"

namespace HushwaverCore
{
namespace
{
// Reads bytes from a message without ever going past its end.
class ProtoReader
{
public:
    // Holds a reference, so the vector must outlive the reader; position only grows.
    explicit ProtoReader(const std::vector<uint8_t>& bytes) : bytes(bytes) {}

    bool AtEnd() const { return position == bytes.size(); }
    size_t Left() const { return bytes.size() - position; }

    // Bytes 0xAC 0x02 give 0x2C | (0x02 << 7) = 300; a tenth byte that still has bit 7 set, or
    // input ending before the last byte, gives nothing.
    std::optional<uint64_t> Varint()
    {
        constexpr size_t MaxLength = 10;
        uint64_t value = 0;
        for (size_t i = 0; i < MaxLength; ++i)
        {
            if (AtEnd())
                return std::nullopt;
            const uint8_t byte = bytes[position++];
            value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
            if ((byte & 0x80) == 0)
                return value;
        }
        return std::nullopt;
    }

    // count bytes, least significant first.
    std::optional<uint64_t> Fixed(size_t count)
    {
        if (count > Left())
            return std::nullopt;
        uint64_t value = 0;
        for (size_t i = 0; i < count; ++i)
            value |= static_cast<uint64_t>(bytes[position++]) << (8 * i);
        return value;
    }

    // The count is checked against what remains before it is narrowed to size_t, so a huge length
    // from the wire fails instead of wrapping.
    std::optional<std::vector<uint8_t>> Take(uint64_t count)
    {
        if (count > Left())
            return std::nullopt;
        const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(position);
        position += static_cast<size_t>(count);
        return std::vector<uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(count));
    }

private:
    const std::vector<uint8_t>& bytes;
    size_t position = 0;
};

// Field 4 as length-delimited gives (4 << 3) | 2 = 34, written as the varint 0x22.
void AppendKey(std::vector<uint8_t>& out, uint32_t number, ProtoWireType wireType)
{
    AppendProtoVarint(out, (static_cast<uint64_t>(number) << 3) | static_cast<uint8_t>(wireType));
}
} // namespace

// 300 is written as 0xAC 0x02: the low seven bits 0x2C with bit 7 set, then 300 >> 7 = 2.
void AppendProtoVarint(std::vector<uint8_t>& out, uint64_t value)
{
    while (value >= 0x80)
    {
        out.push_back(static_cast<uint8_t>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<uint8_t>(value));
}

void AppendVarintField(std::vector<uint8_t>& out, uint32_t number, uint64_t value)
{
    AppendKey(out, number, ProtoWireType::Varint);
    AppendProtoVarint(out, value);
}

void AppendBytesField(std::vector<uint8_t>& out, uint32_t number, const std::vector<uint8_t>& bytes)
{
    AppendKey(out, number, ProtoWireType::LengthDelimited);
    AppendProtoVarint(out, bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void AppendFixed32Field(std::vector<uint8_t>& out, uint32_t number, uint32_t value)
{
    AppendKey(out, number, ProtoWireType::Fixed32);
    // Four bytes, least significant first, as ProtoReader::Fixed(4) reads them back.
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

std::optional<std::vector<ProtoField>> ParseProtoFields(const std::vector<uint8_t>& bytes)
{
    std::vector<ProtoField> fields;
    ProtoReader reader(bytes);
    while (!reader.AtEnd())
    {
        const auto key = reader.Varint();
        if (!key)
            return std::nullopt;
        ProtoField field;
        field.number = static_cast<uint32_t>(*key >> 3);
        field.wireType = static_cast<uint8_t>(*key & 7);
        // Number 0 is not a valid field number, so a zero key byte makes the whole parse fail.
        if (field.number == 0)
            return std::nullopt;

        switch (static_cast<ProtoWireType>(field.wireType))
        {
        case ProtoWireType::Varint: {
            const auto value = reader.Varint();
            if (!value)
                return std::nullopt;
            field.varint = *value;
            break;
        }
        case ProtoWireType::Fixed64: {
            const auto value = reader.Fixed(8);
            if (!value)
                return std::nullopt;
            field.fixed64 = *value;
            break;
        }
        case ProtoWireType::LengthDelimited: {
            const auto length = reader.Varint();
            if (!length)
                return std::nullopt;
            auto content = reader.Take(*length);
            if (!content)
                return std::nullopt;
            field.bytes = std::move(*content);
            break;
        }
        case ProtoWireType::Fixed32: {
            const auto value = reader.Fixed(4);
            if (!value)
                return std::nullopt;
            field.fixed32 = static_cast<uint32_t>(*value);
            break;
        }
        default:
            return std::nullopt;
        }
        // Fields are kept in input order, repeats included, so FindProtoField sees the first
        // occurrence and PwRpcPacket::Decode the last.
        fields.push_back(std::move(field));
    }
    return fields;
}

// The returned pointer points into fields and stays valid only while that vector is alive and
// unchanged.
const ProtoField* FindProtoField(const std::vector<ProtoField>& fields, uint32_t number, ProtoWireType wireType)
{
    for (const auto& field : fields)
    {
        if (field.number == number && field.wireType == static_cast<uint8_t>(wireType))
            return &field;
    }
    return nullptr;
}
} // namespace HushwaverCore
