/*
 * Checks the framing layer of the earbud link: CRC32 against known sums, PwVarint against a table
 * of encodings and refusals, Hdlc::Encode against wire bytes, and Hdlc::Decoder against streams
 * fed whole, split or joined. Wrap builds expected wire bytes without using Encode, so broken or
 * oversized frames can be made by hand. FeedInChunks passes a stream to one decoder as several
 * Extract calls, which shows that a half-read frame and a pending escape survive between reads.
 * Each broken frame must give exactly one debug line, and the decoder must still return the next
 * good frame.
 */
#include "pixelbuds/Hdlc.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rigs/HexBytes.h"
#include "rigs/OutputCapture.h"

using namespace HushwaverCore;
using HushwaverTests::Concat;
using HushwaverTests::Hex;
using HushwaverRigs::OutputCapture;
using Bytes = std::vector<uint8_t>;

namespace
{
// Address 66051, control 3, payload 05 06 07 7d 7e 7f ff, check 0xc6172de6.
const Bytes Example = Hex("7e 06 08 09 03 05 06 07 7d 5d 7d 5e 7f ff e6 2d 17 c6 7e");
// Tracing 66051 = 0x10203 as a varint: the low seven bits (3) give 06, the next seven (4) give 08,
// and the last (4) give 09, whose low bit ends the address.
const HdlcFrame ExampleFrame{66051, 3, Hex("05 06 07 7d 7e 7f ff")};

// Frames content written by hand (address bytes, control, payload): appends
// the check, least significant byte first, stuffs 7d and 7e, adds the flags.
Bytes Wrap(const Bytes& content)
{
    Bytes unstuffed = content;
    // The check covers only the unstuffed address, control and payload, not the flags.
    const uint32_t check = CRC32::Checksum(content);
    // Shifts of 0, 8, 16 and 24 put the least significant byte first, so 0xc6172de6 is written e6
    // 2d 17 c6, as in Example.
    for (int i = 0; i < 4; ++i)
        unstuffed.push_back(static_cast<uint8_t>(check >> (8 * i)));
    Bytes wire = {0x7e};
    for (uint8_t b : unstuffed)
    {
        // Check bytes are stuffed too; xor with 0x20 turns 7d into 5d and 7e into 5e.
        if (b == 0x7d || b == 0x7e)
            wire.insert(wire.end(), {0x7d, static_cast<uint8_t>(b ^ 0x20)});
        else
            wire.push_back(b);
    }
    wire.push_back(0x7e);
    return wire;
}

// cuts are ascending absolute offsets; each slice from the previous cut to this one is one Extract
// call, and the tail is one more. A cut at 0 or at bytes.size() makes an empty read, and frames
// from all reads are returned in order.
std::vector<HdlcFrame> FeedInChunks(Hdlc::Decoder& decoder, const Bytes& bytes, const std::vector<size_t>& cuts)
{
    std::vector<HdlcFrame> frames;
    size_t from = 0;
    for (size_t to : cuts)
    {
        auto got = decoder.Extract(Bytes(bytes.begin() + from, bytes.begin() + to));
        frames.insert(frames.end(), got.begin(), got.end());
        from = to;
    }
    auto got = decoder.Extract(Bytes(bytes.begin() + from, bytes.end()));
    frames.insert(frames.end(), got.begin(), got.end());
    return frames;
}

TEST(Crc32, KnownValues)
{
    const std::string a = "1234321";
    const std::string b = "123456789";
    EXPECT_EQ(CRC32::Checksum(Bytes(a.begin(), a.end())), 0xd981751cu);
    EXPECT_EQ(CRC32::Checksum(Bytes(b.begin(), b.end())), 0xcbf43926u);
    EXPECT_EQ(CRC32::Checksum(reinterpret_cast<const uint8_t*>(b.data()), b.size()), 0xcbf43926u);
    // Empty input gives 0 through both overloads, including a null pointer with zero length.
    EXPECT_EQ(CRC32::Checksum(Bytes{}), 0u);
    EXPECT_EQ(CRC32::Checksum(nullptr, 0), 0u);
}

TEST(PwVarint, EncodesAndDecodesTheTable)
{
    struct Row
    {
        uint32_t value;
        const char* bytes;
    };
    // The rows show seven bits per byte, least significant first, each shifted left by one, with
    // the low bit set only on the last byte. So 128 gives 00 03, 0xa80 (21 * 128) gives 00 2b, and
    // 0xffffffff gives four fe bytes followed by its top four bits as (0x0f << 1) | 1 = 1f.
    const std::vector<Row> rows = {
        {0, "01"},
        {1, "03"},
        {127, "ff"},
        {128, "00 03"},
        {0xa80, "00 2b"},
        {16383, "fe ff"},
        {16384, "00 00 03"},
        {66051, "06 08 09"},
        {0x0fffffff, "fe fe fe ff"},
        {0x10000000, "00 00 00 00 03"},
        {0xffffffff, "fe fe fe fe 1f"},
    };
    for (const auto& row : rows)
    {
        const Bytes expected = Hex(row.bytes);
        EXPECT_EQ(PwVarint::Encode(row.value), expected) << row.value;
        auto decoded = PwVarint::Decode(expected, 0);
        ASSERT_TRUE(decoded) << row.value;
        EXPECT_EQ(decoded->value, row.value);
        EXPECT_EQ(decoded->length, expected.size()) << row.value;

        // The same bytes further into a vector, with bytes after them.
        auto shifted = PwVarint::Decode(Concat(Hex("aa bb"), Concat(expected, Hex("cc"))), 2);
        ASSERT_TRUE(shifted) << row.value;
        EXPECT_EQ(shifted->value, row.value);
        EXPECT_EQ(shifted->length, expected.size());
    }
}

TEST(PwVarint, RefusesWhatDoesNotEnd)
{
    struct Row
    {
        const char* name;
        Bytes bytes;
        size_t offset;
    };
    // Decode refuses an offset at or past the end, any run with no odd byte within five bytes, and
    // a fifth byte holding more than the four bits left after 28: 0x21 holds 16 and ff holds 127,
    // both above 15.
    const std::vector<Row> rows = {
        {"empty", {}, 0},
        {"offset past the end", Hex("01"), 1},
        {"offset far past the end", Hex("01"), 100},
        {"cut after one byte", Hex("00"), 0},
        {"cut after four bytes", Hex("00 00 00 00"), 0},
        {"eleven zero bytes", Bytes(11, 0x00), 0},
        {"even fifth byte, odd sixth never read", Hex("00 00 00 00 00 01"), 0},
        {"fifth byte 32 or more", Hex("00 00 00 00 21"), 0},
        {"fifth byte ff", Hex("fe fe fe fe ff"), 0},
    };
    for (const auto& row : rows)
        EXPECT_FALSE(PwVarint::Decode(row.bytes, row.offset)) << row.name;
}

TEST(Hdlc, EncodesTheExampleFrame)
{
    // The encoder adds the flags itself, varint-encodes the address, and stuffs the payload.
    EXPECT_EQ(Hdlc::Encode(ExampleFrame), Example);
    // The channel probe frame on channel 18, address 0xa80: its 0x7e is stuffed.
    EXPECT_EQ(Hdlc::Encode({0xa80, 3, Hex("10 12 1d ea 71 de 7e 25 44 fa 99 71 38 ff ff ff ff 0f")}),
              Hex("7e 00 2b 03 10 12 1d ea 71 de 7d 5e 25 44 fa 99 71 38 ff ff ff ff 0f c8 5e 0d 12 7e"));
    // An empty payload still carries address, control and check.
    EXPECT_EQ(Hdlc::Encode({0, 3, {}}), Wrap(Hex("01 03")));
}

TEST(Hdlc, DecodesFramesSplitAnywhereAndJoined)
{
    {
        Hdlc::Decoder decoder;
        auto frames = decoder.Extract(Example);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0], ExampleFrame);
    }
    {
        // Three reads: nothing, nothing, then the frame.
        Hdlc::Decoder decoder;
        // The first two reads return nothing while the decoder keeps the partial frame.
        EXPECT_TRUE(decoder.Extract(Hex("7e 06 08 09 03 05")).empty());
        EXPECT_TRUE(decoder.Extract(Hex("06 07 7d 5d 7d 5e 7f")).empty());
        auto frames = decoder.Extract(Hex("ff e6 2d 17 c6 7e"));
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0], ExampleFrame);
    }
    // Cut once at every position, the escape pairs included.
    for (size_t cut = 0; cut <= Example.size(); ++cut)
    {
        Hdlc::Decoder decoder;
        // Some cuts fall between 7d and its partner, so a pending escape has to carry over to the
        // next read.
        auto frames = FeedInChunks(decoder, Example, {cut});
        ASSERT_EQ(frames.size(), 1u) << "cut at " << cut;
        EXPECT_EQ(frames[0], ExampleFrame) << "cut at " << cut;
    }
    {
        // One byte per read.
        std::vector<size_t> cuts;
        // Cuts at 1 through size - 1 give one byte per read.
        for (size_t i = 1; i < Example.size(); ++i)
            cuts.push_back(i);
        Hdlc::Decoder decoder;
        auto frames = FeedInChunks(decoder, Example, cuts);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0], ExampleFrame);
    }
    {
        // Noise before the first flag, then three frames in one read, the
        // closing flag of one also opening the next, the last one split.
        const HdlcFrame second{0xb40, 3, {}};
        // Every payload byte needs stuffing.
        const HdlcFrame third{1, 1, Hex("7e 7e 7d")};
        // Bytes before the first flag yield no frame.
        Bytes stream = Hex("05 06 07 ff");
        stream = Concat(stream, Example);
        Bytes secondWire = Hdlc::Encode(second);
        // Dropping the second frame's opening flag lets Example's closing flag open it.
        stream.insert(stream.end(), secondWire.begin() + 1, secondWire.end());
        // The third frame keeps its own opening flag, so two flags meet, and the empty run between
        // them yields nothing.
        stream = Concat(stream, Hdlc::Encode(third));
        Hdlc::Decoder decoder;
        // The cut three bytes before the end splits the third frame's check.
        auto frames = FeedInChunks(decoder, stream, {stream.size() - 3});
        ASSERT_EQ(frames.size(), 3u);
        EXPECT_EQ(frames[0], ExampleFrame);
        EXPECT_EQ(frames[1], second);
        EXPECT_EQ(frames[2], third);
    }
}

TEST(Hdlc, RejectsBrokenFramesWithOneDebugLine)
{
    Bytes badCheck = Example;
    badCheck[13] = 0xfe; // payload byte ff

    struct Row
    {
        const char* name;
        Bytes bytes;
        const char* line; // null: no frame and no message
    };
    // Six bytes between the flags (address, control, four check bytes) is the smallest size that
    // is not reported as too small. The "no room" row is six bytes long but 00 01 is a two-byte
    // address, which leaves nothing for control.
    const std::vector<Row> rows = {
        {"checksum", badCheck, "DBG Hdlc: invalid checksum, frame dropped"},
        {"two bytes between the flags", Hex("7e 01 03 7e"), "DBG Hdlc: frame is too small, dropped"},
        {"five bytes between the flags", Hex("7e 01 03 00 00 00 7e"), "DBG Hdlc: frame is too small, dropped"},
        {"two flags", Hex("7e 7e"), nullptr},
        {"ends after an escape", Hex("7e 01 7d 7e"), "DBG Hdlc: unexpected end of frame, frame dropped"},
        {"doubled escape", Hex("7e 01 7d 7d 02 7e"), "DBG Hdlc: frame is malformed, dropped"},
        {"only an escape", Hex("7e 7d 7e"), nullptr},
        {"only a doubled escape", Hex("7e 7d 7d 7e"), nullptr},
        {"address never ends", Wrap(Hex("00 00 00 00 00 03")), "DBG Hdlc: invalid address, frame dropped"},
        {"fifth address byte 32 or more", Wrap(Hex("00 00 00 00 21 03")), "DBG Hdlc: invalid address, frame dropped"},
        {"no room for the control byte", Wrap(Hex("00 01")), "DBG Hdlc: frame is too small, dropped"},
        {"five-byte address without control", Wrap(Hex("00 00 00 00 01")), "DBG Hdlc: frame is too small, dropped"},
    };
    for (const auto& row : rows)
    {
        OutputCapture log(LogLevel::Debug);
        Hdlc::Decoder decoder;
        EXPECT_TRUE(decoder.Extract(row.bytes).empty()) << row.name;
        const std::string text = log.Out();
        if (row.line == nullptr)
        {
            EXPECT_EQ(text.find("Hdlc"), std::string::npos) << row.name << ": " << text;
        }
        else
        {
            // Exactly one Hdlc line is logged per broken input.
            EXPECT_EQ(log.Count("Hdlc:"), 1u) << row.name << ": " << text;
            EXPECT_EQ(log.Count(row.line), 1u) << row.name << ": " << text;
        }
        // The decoder goes on with the next frame, in the same read or the next.
        auto frames = decoder.Extract(Example);
        ASSERT_EQ(frames.size(), 1u) << row.name;
        EXPECT_EQ(frames[0], ExampleFrame) << row.name;
    }

    // A broken frame does not cost the good ones around it in the same read.
    Hdlc::Decoder decoder;
    // Each frame's closing flag is followed directly by the next one's opening flag, all in one
    // read.
    auto frames = decoder.Extract(Concat(Concat(Example, badCheck), Example));
    EXPECT_EQ(frames.size(), 2u);
}

TEST(Hdlc, AcceptsAtMost4096BytesBetweenFlags)
{
    // Address 01, control 03, payload, four check bytes.
    auto sized = [](size_t total) {
        // sized(total) gives total unstuffed bytes between flags: 2 + payload + 4, so 4096 leaves
        // a payload of 4090.
        Bytes content = {0x01, 0x03};
        // 0x55 needs no stuffing, so the payload does not grow on the wire.
        content.resize(total - 4, 0x55);
        return Wrap(content);
    };
    {
        Hdlc::Decoder decoder;
        auto frames = decoder.Extract(sized(4096));
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].payload.size(), 4090u);
    }
    {
        OutputCapture log(LogLevel::Debug);
        Hdlc::Decoder decoder;
        EXPECT_TRUE(decoder.Extract(sized(4097)).empty());
        EXPECT_EQ(log.Count("DBG Hdlc: frame is malformed, dropped"), 1u);
        auto frames = decoder.Extract(Example);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0], ExampleFrame);
    }
    {
        // A stream that never closes its frame stays bounded and ends as malformed.
        OutputCapture log(LogLevel::Debug);
        Hdlc::Decoder decoder;
        EXPECT_TRUE(decoder.Extract(Bytes{0x7e}).empty());
        // 65536 bytes arrive without a closing flag, and no frame comes out while they do.
        for (int i = 0; i < 64; ++i)
            EXPECT_TRUE(decoder.Extract(Bytes(1024, 0x33)).empty());
        EXPECT_TRUE(decoder.Extract(Bytes{0x7e}).empty());
        EXPECT_EQ(log.Count("DBG Hdlc: frame is malformed, dropped"), 1u);
    }
}

TEST(Hdlc, ResetForgetsAHalfReceivedFrame)
{
    Hdlc::Decoder decoder;
    // The first 8 bytes are the flag, the address, the control byte and three payload bytes.
    EXPECT_TRUE(decoder.Extract(Bytes(Example.begin(), Example.begin() + 8)).empty());
    decoder.Reset();
    // The rest of the old frame is not joined to anything; its closing flag starts afresh.
    EXPECT_TRUE(decoder.Extract(Bytes(Example.begin() + 8, Example.end())).empty());
    auto frames = decoder.Extract(Example);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], ExampleFrame);
}
} // namespace
