/*
 * Tests the protobuf writer and reader, PwRpcPacket encoding and decoding, the hash behind the
 * Maestro ids, and the channel-to-address table. Writers append to a byte vector. ParseProtoFields
 * turns a buffer into a list of fields in wire order, or refuses the whole buffer. Every refused
 * buffer must fail PwRpcPacket::Decode too. When decoding a packet, a field is taken only with its
 * expected wire type, and the last occurrence wins; zero-valued members write no bytes.
 */
#include "pixelbuds/PwRpcPacket.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pixelbuds/Maestro.h"
#include "pixelbuds/Protobuf.h"
#include "rigs/HexBytes.h"

using namespace HushwaverCore;
using HushwaverTests::Hex;
using Bytes = std::vector<uint8_t>;

namespace
{
// Type 7, channel 18, Maestro, BatteryState, payload 01 02 03, call id 9.
const Bytes StreamAnswer = Hex("08 07 10 12 1d ea 71 de 7e 25 90 82 1e e6 2a 03 01 02 03 38 09");

TEST(ProtoWriter, WritesKeysAndValues)
{
    struct Row
    {
        const char* name;
        Bytes written;
        const char* expected;
    };
    // Each lambda wraps one writer so a row compares a fresh buffer. A key is the varint of field
    // number << 3 | wire type: field 13 as a varint gives 0x68, and field 16 gives 128, which
    // needs the two bytes 80 01.
    auto varint = [](uint64_t v) {
        Bytes b;
        AppendProtoVarint(b, v);
        return b;
    };
    auto varintField = [](uint32_t n, uint64_t v) {
        Bytes b;
        AppendVarintField(b, n, v);
        return b;
    };
    auto bytesField = [](uint32_t n, const Bytes& v) {
        Bytes b;
        AppendBytesField(b, n, v);
        return b;
    };
    auto fixed32Field = [](uint32_t n, uint32_t v) {
        Bytes b;
        AppendFixed32Field(b, n, v);
        return b;
    };
    // Worked varints: 300 is 44 + 2·128, so the low seven bits 0x2c get the continuation bit (ac),
    // then 02. 2^64-1 takes nine full bytes and a final 01, which makes ten, the longest allowed.
    const std::vector<Row> rows = {
        {"varint 0", varint(0), "00"},
        {"varint 300", varint(300), "ac 02"},
        {"varint 2^64-1", varint(~0ull), "ff ff ff ff ff ff ff ff ff 01"},
        {"field 4 = 13", varintField(4, 13), "20 0d"},
        {"field 13 = 3", varintField(13, 3), "68 03"},
        {"field 16 = 1", varintField(16, 1), "80 01 01"},
        {"bytes field 4", bytesField(4, Hex("68 03")), "22 02 68 03"},
        {"empty bytes field", bytesField(6, {}), "32 00"},
        {"fixed32 field 3", fixed32Field(3, MaestroServiceId), "1d ea 71 de 7e"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.written, Hex(row.expected)) << row.name;
}

TEST(ProtoReader, ReadsFieldsInOrder)
{
    // One field of each accepted wire type: varint, fixed64, length-delimited and fixed32. Fixed
    // values are read little-endian, so 01 through 08 read as 0x0807060504030201.
    auto fields = ParseProtoFields(Hex("08 96 01 11 01 02 03 04 05 06 07 08 1a 02 aa bb 25 78 56 34 12 08 05"));
    ASSERT_TRUE(fields);
    ASSERT_EQ(fields->size(), 5u);
    EXPECT_EQ((*fields)[0].number, 1u);
    EXPECT_EQ((*fields)[0].wireType, 0);
    EXPECT_EQ((*fields)[0].varint, 150u);
    EXPECT_EQ((*fields)[1].wireType, 1);
    EXPECT_EQ((*fields)[1].fixed64, 0x0807060504030201ull);
    EXPECT_EQ((*fields)[2].bytes, Hex("aa bb"));
    EXPECT_EQ((*fields)[3].fixed32, 0x12345678u);
    EXPECT_EQ((*fields)[4].varint, 5u);

    // The first field with that number and that wire type.
    const ProtoField* first = FindProtoField(*fields, 1, ProtoWireType::Varint);
    ASSERT_NE(first, nullptr);
    // Field 1 appears twice, as 150 and later as 5; the lookup returns the earlier value.
    EXPECT_EQ(first->varint, 150u);
    // Field 3 is present, but length-delimited, so a varint lookup misses it. Number and wire type
    // must both match.
    EXPECT_EQ(FindProtoField(*fields, 3, ProtoWireType::Varint), nullptr);
    EXPECT_EQ(FindProtoField(*fields, 9, ProtoWireType::LengthDelimited), nullptr);

    // An empty buffer is a valid message with no fields, which is why the all-zero packet below
    // decodes from no bytes.
    auto empty = ParseProtoFields({});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // A ten-byte varint is still one.
    auto longest = ParseProtoFields(Hex("08 ff ff ff ff ff ff ff ff ff 01"));
    ASSERT_TRUE(longest);
    EXPECT_EQ((*longest)[0].varint, ~0ull);
}

TEST(ProtoReader, RefusesWhatIsNotAMessage)
{
    // Each row breaks one rule: field number 0, group or unknown wire types, a key or varint over
    // ten bytes or cut short, a length past the end, short fixed values, or garbage after a good
    // field. The two huge lengths must be refused like any length beyond the buffer. One bad field
    // refuses the whole buffer.
    const std::vector<std::pair<const char*, const char*>> rows = {
        {"field number 0, varint", "00"},
        {"field number 0, fixed64", "02"},
        {"wire type 3 (group start)", "0b"},
        {"wire type 4 (group end)", "0c"},
        {"wire type 6", "0e"},
        {"wire type 7", "0f"},
        {"key cut by the end", "80"},
        {"key longer than ten bytes", "88 80 80 80 80 80 80 80 80 80 00"},
        {"varint cut by the end", "08 96"},
        {"varint longer than ten bytes", "08 ff ff ff ff ff ff ff ff ff ff 01"},
        {"length past the end", "2a 04 01 02 03"},
        {"length cut by the end", "2a"},
        {"length of 2^64-1", "2a ff ff ff ff ff ff ff ff ff 01"},
        {"length of 2^63", "2a 80 80 80 80 80 80 80 80 80 01 00"},
        {"fixed32 with three bytes", "1d ea 71 de"},
        {"fixed64 with seven bytes", "09 01 02 03 04 05 06 07"},
        {"good field, then garbage", "08 01 0f"},
    };
    for (const auto& [name, bytes] : rows)
    {
        EXPECT_FALSE(ParseProtoFields(Hex(bytes))) << name;
        EXPECT_FALSE(PwRpcPacket::Decode(Hex(bytes))) << name;
    }
}

TEST(PwRpcPacket, EncodesAndDecodesThePacketsOfTheLink)
{
    // Fields 1 and 2 are type and channel, 3 and 4 are service and method as fixed32, 5 is the
    // payload and 7 is the call id. Status 0 writes nothing, so 30 is absent from the expected
    // bytes.
    PwRpcPacket answer;
    answer.type = 7;
    answer.channelId = 18;
    answer.serviceId = MaestroServiceId;
    answer.methodId = MaestroMethod::BatteryState;
    answer.payload = Hex("01 02 03");
    answer.callId = 9;
    EXPECT_EQ(answer.Encode(), StreamAnswer);
    auto decoded = PwRpcPacket::Decode(StreamAnswer);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, answer);
    EXPECT_EQ(answer.ToString(), "Type: 7 Channel: 18 Service: 0x7ede71ea Method: 0xe61e8290 Status: 0 Payload: 010203");

    // Type 0 is left out entirely. Call id 0xffffffff needs five varint bytes, the last one 0f.
    PwRpcPacket probe;
    probe.channelId = 18;
    probe.serviceId = MaestroServiceId;
    probe.methodId = MaestroMethod::GetSoftwareInfo;
    probe.callId = 0xffffffff;
    EXPECT_EQ(probe.Encode(), Hex("10 12 1d ea 71 de 7e 25 44 fa 99 71 38 ff ff ff ff 0f"));

    PwRpcPacket withStatus;
    withStatus.type = 1;
    withStatus.status = 5;
    // Status is field 6 as a varint, key 0x30; the zero-valued members in between write nothing.
    EXPECT_EQ(withStatus.Encode(), Hex("08 01 30 05"));
    EXPECT_EQ(withStatus.ToString(), "Type: 1 Channel: 0 Service: 0 Method: 0 Status: 5 Payload: ");

    // All zero: no bytes, both ways.
    EXPECT_TRUE(PwRpcPacket{}.Encode().empty());
    auto zero = PwRpcPacket::Decode({});
    ASSERT_TRUE(zero);
    EXPECT_EQ(*zero, PwRpcPacket{});
}

TEST(PwRpcPacket, TakesFieldsOnlyWithTheirWireTypeAndKeepsTheLast)
{
    struct Row
    {
        const char* name;
        const char* bytes;
        PwRpcPacket expected;
    };
    // Builds an expected packet by changing one member of a default one.
    auto packet = [](auto&& fill) {
        PwRpcPacket p;
        fill(p);
        return p;
    };
    // A field with the wrong wire type is skipped without refusing the packet. Narrow members keep
    // the low bits of a wide varint: 08 81 02 is 257, so type becomes 1. 38 81 80 80 80 10 is 2^32
    // + 1, so call id becomes 1.
    const std::vector<Row> rows = {
        {"service sent as a varint", "18 05", {}},
        {"method sent as bytes", "22 01 00", {}},
        {"payload sent as a varint", "28 01", {}},
        {"type sent as fixed32", "0d 01 00 00 00", {}},
        {"two payloads", "2a 01 aa 2a 02 bb cc", packet([](PwRpcPacket& p) { p.payload = Hex("bb cc"); })},
        {"two channels", "10 12 10 17", packet([](PwRpcPacket& p) { p.channelId = 23; })},
        {"varint then fixed32 service", "18 05 1d 01 00 00 00", packet([](PwRpcPacket& p) { p.serviceId = 1; })},
        {"unknown fields skipped", "48 01 52 02 00 00 08 01", packet([](PwRpcPacket& p) { p.type = 1; })},
        {"type keeps 8 bits", "08 81 02", packet([](PwRpcPacket& p) { p.type = 1; })},
        {"call id keeps 32 bits", "38 81 80 80 80 10", packet([](PwRpcPacket& p) { p.callId = 1; })},
        {"channel keeps 32 bits", "10 ff ff ff ff ff 01", packet([](PwRpcPacket& p) { p.channelId = 0xffffffff; })},
    };
    for (const auto& row : rows)
    {
        auto decoded = PwRpcPacket::Decode(Hex(row.bytes));
        ASSERT_TRUE(decoded) << row.name;
        EXPECT_EQ(*decoded, row.expected) << row.name << ": " << decoded->ToString();
    }
}

TEST(Maestro, IdsAndHash)
{
    // The hash must reproduce the service and probe method ids from their names.
    EXPECT_EQ(Hash65599::Hash("maestro_pw.Maestro"), MaestroServiceId);
    EXPECT_EQ(Hash65599::Hash("GetSoftwareInfo"), MaestroMethod::GetSoftwareInfo);
    EXPECT_EQ(Hash65599::Hash(""), 0u);
    // Empty input hashes to 0, and one character c to 1 + 65599·c: for 'a' (97) that is 6363104.
    EXPECT_EQ(Hash65599::Hash("a"), 1u + 65599u * 'a');
    // Two ids of the earbuds are not the hash of their names.
    EXPECT_NE(Hash65599::Hash("BatteryState"), MaestroMethod::BatteryState);
    EXPECT_NE(Hash65599::Hash("SettingUpdates"), MaestroMethod::SettingUpdates);
}

TEST(Maestro, ChannelTableBothWays)
{
    struct Row
    {
        uint32_t channel;
        uint32_t source;
        uint32_t destination;
        uint32_t address;
    };
    // Ten channels, 18 to 27. Source 10 pairs with destinations 2, 3, 5, 4 and 6 in channel order,
    // then source 13 with the same list. Each mapping is checked in both directions, so the two
    // cannot drift apart.
    const std::vector<Row> rows = {
        {18, 10, 2, 0xa80},  {19, 10, 3, 0xe80},  {20, 10, 5, 0x1680}, {21, 10, 4, 0x1280}, {22, 10, 6, 0x1a80},
        {23, 13, 2, 0xb40},  {24, 13, 3, 0xf40},  {25, 13, 5, 0x1740}, {26, 13, 4, 0x1340}, {27, 13, 6, 0x1b40},
    };
    for (const auto& row : rows)
    {
        EXPECT_EQ(MaestroAddress::FromChannel(row.channel), row.address) << row.channel;
        EXPECT_EQ(MaestroAddress::GetChannel(row.source, row.destination), row.channel) << row.channel;
        EXPECT_EQ(MaestroAddress::Make(row.source, row.destination), row.address) << row.channel;
        EXPECT_EQ(MaestroAddress::GetSource(row.address), row.source) << row.channel;
        EXPECT_EQ(MaestroAddress::GetDestination(row.address), row.destination) << row.channel;
    }
    EXPECT_EQ(MaestroAddress::GetDefaultChannel(), 18u);
    // Channels just outside 18 to 27 and the extremes have no address. GetChannel also refuses
    // destinations 1 and 7 and source 12, which the table does not contain.
    for (uint32_t channel : {0u, 17u, 28u, 0xffffffffu})
        EXPECT_FALSE(MaestroAddress::FromChannel(channel)) << channel;
    EXPECT_FALSE(MaestroAddress::GetChannel(10, 1));
    EXPECT_FALSE(MaestroAddress::GetChannel(12, 2));
    EXPECT_FALSE(MaestroAddress::GetChannel(13, 7));
}
} // namespace
