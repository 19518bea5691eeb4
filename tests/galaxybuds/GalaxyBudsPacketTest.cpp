/*
 * Tests the Galaxy Buds frame codec: CRC16 checksums, how GalaxyBudsPacket::Extract decodes one
 * read into a message while learning start and end bytes, how Encode builds frames with those
 * learned bytes, and the size limits and Init reset. A round trip with simulated earbuds over the
 * emulated Bluetooth client closes the file. A frame here is a start byte, two header bytes, the
 * message id, the payload, two CRC bytes low byte first, and an end byte. The header holds the
 * size (id plus payload plus CRC) in its low 10 bits and the flag in bit 12. Legacy model 1
 * instead sends a type byte then a one-byte size.
 */
#include "galaxybuds/GalaxyBudsPacket.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bluetooth/Client.h"
#include "galaxybuds/Crc16.h"
#include "rigs/EventRecorder.h"
#include "rigs/HexBytes.h"
#include "rigs/OutputCapture.h"
#include "rigs/Process.h"
#include "rigs/SimulatedGalaxyBuds.h"

using namespace HushwaverCore;
using HushwaverRigs::EventRecorder;
using HushwaverRigs::OutputCapture;
using HushwaverTests::Hex;
using HushwaverTests::HexText;
using Bytes = std::vector<uint8_t>;

namespace
{
// A 58-byte extended-status payload for message 0x61. Its header size 0x3d = 61 is these 58 bytes
// plus the id and the two CRC bytes.
const Bytes ExtendedStatusPayload = Hex(
    "02 08 64 64 01 01 11 00 00 00 ff 22 00 00 54 01 54 01 07 00 04 dd 00 04 04 10 00 01 00 00 "
    "11 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 02 00 01 00 00 ff 01 01 00");
// A noise-control report payload for message 0x77. Its 7 bytes plus the id and CRC give the header
// size 0x0a = 10.
const Bytes NoiseControlPayload = Hex("01 11 01 00 0d 0d 01");

// Joins hex head bytes, a payload and hex tail bytes, so frames can be written around the shared
// payloads.
Bytes Framed(const std::string& head, const Bytes& payload, const std::string& tail)
{
    Bytes bytes = Hex(head);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    const Bytes end = Hex(tail);
    bytes.insert(bytes.end(), end.begin(), end.end());
    return bytes;
}
} // namespace

// "123456789" is the customary CRC check string, and empty input gives 0. ChecksumBytes returns
// the CRC of id and payload in frame order, low byte first. Appending the CRC high byte first to
// the checked bytes leaves a zero remainder, which is how the frame CRCs below are verified.
TEST(CRC16, CheckValueAndFrameChecksums)
{
    const std::string check = "123456789";
    EXPECT_EQ(CRC16::Checksum(Bytes(check.begin(), check.end())), 0x31C3);
    EXPECT_EQ(CRC16::Checksum({}), 0);
    EXPECT_EQ(CRC16::ChecksumBytes(0x78, {0x03}), Hex("93 b1"));
    EXPECT_EQ(CRC16::ChecksumBytes(0x78, {0x00}), Hex("f0 81"));
    EXPECT_EQ(CRC16::ChecksumBytes(0x78, {0x02}), Hex("b2 a1"));
    // 0x61, its payload and the frame's CRC bytes in reversed order leave 0, which confirms the 0f
    // 54 used in frame61.
    EXPECT_EQ(CRC16::Checksum(Framed("61", ExtendedStatusPayload, "54 0f")), 0);
    EXPECT_EQ(CRC16::Checksum(Framed("77", NoiseControlPayload, "1e 2c")), 0);
}

TEST(GalaxyBudsPacket, Extract)
{
    // An empty messageId means Extract returns nothing, and then flag and payload go unchecked.
    // startAfter and endAfter are the codec's start and end bytes after the call.
    struct Case
    {
        const char* name;
        uint16_t model;
        Bytes read;
        std::optional<uint8_t> messageId; // nothing: no message
        uint8_t flag;
        Bytes payload;
        uint8_t startAfter;
        uint8_t endAfter;
        bool invalidChecksum;
    };
    // Header 3d 00 reads little-endian as 0x003d: size 61 with bit 12 clear, which gives flag 1.
    const Bytes frame61 = Framed("fd 3d 00 61", ExtendedStatusPayload, "0f 54 dd");
    // Header 0a 40 reads as 0x400a: size 10 in the low 10 bits, and bit 14 is ignored.
    const Bytes frame77 = Framed("fd 0a 40 77", NoiseControlPayload, "2c 1e dd");
    // The valid noise-control frame with its CRC bytes swapped and a different end byte: the
    // checksum fails, but 0xee is still learned.
    const Bytes swapped = Framed("fd 0a 40 77", NoiseControlPayload, "1e 2c ee");
    // Every read of six or more bytes sets startByte to its first byte and endByte to its last,
    // even when no message results; shorter reads leave the 0xaa and 0xbb set below. A message
    // needs a size of at least 3, the whole sized frame inside the read, a known id (0x50 is
    // refused) and a matching CRC. Only the first frame of a read is decoded. Size 0x3ff needs
    // 1026 bytes, so six bytes fail. For legacy model 1, type 0 or 1 becomes the flag and type 2
    // is refused.
    const std::vector<Case> cases = {
        {"extended status", 10, frame61, 0x61, 1, ExtendedStatusPayload, 0xfd, 0xdd, false},
        {"bits 15 and 14 of the header ignored", 10, Framed("fd 3d 80 61", ExtendedStatusPayload, "0f 54 dd"), 0x61,
         1, ExtendedStatusPayload, 0xfd, 0xdd, false},
        {"bits 15 and 14 set", 10, Framed("fd 3d c0 61", ExtendedStatusPayload, "0f 54 dd"), 0x61, 1,
         ExtendedStatusPayload, 0xfd, 0xdd, false},
        {"noise control, header 0a 40", 10, frame77, 0x77, 1, NoiseControlPayload, 0xfd, 0xdd, false},
        {"bit 12 set gives flag 0", 10, Framed("fd 0a 10 77", NoiseControlPayload, "2c 1e dd"), 0x77, 0,
         NoiseControlPayload, 0xfd, 0xdd, false},
        {"other start and end bytes are learned", 10, Framed("01 0a 00 77", NoiseControlPayload, "2c 1e 02"), 0x77,
         1, NoiseControlPayload, 0x01, 0x02, false},
        {"size 3: empty payload", 10, Hex("fd 03 00 60 a6 6c dd"), 0x60, 1, {}, 0xfd, 0xdd, false},
        {"acknowledgement", 10, Hex("fd 05 00 42 78 02 7f d2 dd"), 0x42, 1, Hex("78 02"), 0xfd, 0xdd, false},
        {"no end byte is still a frame", 10, Framed("fd 0a 00 77", NoiseControlPayload, "2c 1e"), 0x77, 1,
         NoiseControlPayload, 0xfd, 0x1e, false},
        {"two frames in one read: the first, end byte from the last", 10,
         Framed("fd 0a 00 77", NoiseControlPayload, "2c 1e dd fd 04 00 78 02 b2 a1 ee"), 0x77, 1,
         NoiseControlPayload, 0xfd, 0xee, false},
        {"swapped checksum", 10, swapped, std::nullopt, 0, {}, 0xfd, 0xee, true},
        {"one payload bit flipped", 10, Framed("fd 0a 00 77", Hex("01 11 01 00 0d 0d 03"), "2c 1e dd"), std::nullopt,
         0, {}, 0xfd, 0xdd, true},
        {"five bytes leave the learned bytes", 10, Hex("fd 03 00 60 a6"), std::nullopt, 0, {}, 0xaa, 0xbb, false},
        {"empty read", 10, {}, std::nullopt, 0, {}, 0xaa, 0xbb, false},
        {"unknown message 0x50", 10, Hex("fd 04 00 50 01 10 21 dd"), std::nullopt, 0, {}, 0xfd, 0xdd, false},
        {"size below 3", 10, Hex("fd 02 00 77 00 00 dd"), std::nullopt, 0, {}, 0xfd, 0xdd, false},
        {"size runs past the read", 10, Bytes(frame61.begin(), frame61.end() - 4), std::nullopt, 0, {}, 0xfd, 0x01,
         false},
        {"size runs one byte past the read", 10, Bytes(frame61.begin(), frame61.end() - 2), std::nullopt, 0, {}, 0xfd,
         0x0f, false},
        {"largest size, six bytes", 10, Hex("fd ff 03 61 00 dd"), std::nullopt, 0, {}, 0xfd, 0xdd, false},
        {"legacy type 0", 1, Framed("fd 00 0a 77", NoiseControlPayload, "2c 1e dd"), 0x77, 0, NoiseControlPayload,
         0xfd, 0xdd, false},
        {"legacy type 1", 1, Framed("fd 01 0a 77", NoiseControlPayload, "2c 1e dd"), 0x77, 1, NoiseControlPayload,
         0xfd, 0xdd, false},
        {"legacy type 2", 1, Framed("fd 02 0a 77", NoiseControlPayload, "2c 1e dd"), std::nullopt, 0, {}, 0xfd, 0xdd,
         false},
        {"legacy header read the new way", 10, Framed("fd 00 0a 77", NoiseControlPayload, "2c 1e dd"), std::nullopt,
         0, {}, 0xfd, 0xdd, false},
        {"legacy size runs past", 1, Hex("fd 00 ff 77 01 dd"), std::nullopt, 0, {}, 0xfd, 0xdd, false},
    };
    for (const auto& c : cases)
    {
        GalaxyBudsPacket packet;
        packet.Init(c.model);
        // Sentinels: seeing 0xaa and 0xbb afterwards shows the read taught the codec nothing.
        packet.startByte = 0xaa;
        packet.endByte = 0xbb;
        // An exact-size copy on the heap, so a read past it shows under the sanitizers.
        const Bytes read(c.read.begin(), c.read.end());
        // Collects what Extract prints, so the expected text is exactly the output of this one
        // call.
        OutputCapture capture;
        const auto message = packet.Extract(read);
        const std::string printed = capture.Stop();

        ASSERT_EQ(message.has_value(), c.messageId.has_value()) << c.name;
        if (message)
        {
            EXPECT_EQ(message->messageId, *c.messageId) << c.name;
            EXPECT_EQ(message->flag, c.flag) << c.name;
            EXPECT_EQ(message->payload, c.payload) << c.name << ": " << HexText(message->payload);
        }
        EXPECT_EQ(packet.startByte, c.startAfter) << c.name;
        EXPECT_EQ(packet.endByte, c.endAfter) << c.name;
        // A failed checksum is the only case that prints anything.
        EXPECT_EQ(printed, c.invalidChecksum ? "Invalid checksum\n" : "") << c.name;
    }
}

// Capturing at Critical still receives the line, so the checksum message is not held back by the
// log level.
TEST(GalaxyBudsPacket, InvalidChecksumIsPrintedWhateverTheLogLevel)
{
    GalaxyBudsPacket packet;
    packet.Init(10);
    OutputCapture capture{LogLevel::Critical};
    // The CRC bytes 1e 2c are swapped from the valid 2c 1e.
    EXPECT_FALSE(packet.Extract(Framed("fd 0a 40 77", NoiseControlPayload, "1e 2c dd")));
    EXPECT_EQ(capture.Stop(), "Invalid checksum\n");
}

TEST(GalaxyBudsPacket, Encode)
{
    struct Case
    {
        const char* name;
        uint16_t model;
        Bytes learnedFrom; // read given to Extract first; empty: a fresh codec
        uint8_t messageId;
        Bytes payload;
        Bytes frame;
    };
    // A valid frame that teaches fd and dd.
    const Bytes frame77 = Framed("fd 0a 40 77", Hex("01 11 01 00 0d 0d 01"), "2c 1e dd");
    // Encode writes the learned start byte, the header, id, payload, CRC and the learned end byte;
    // a fresh codec uses 00 for both. The header size is payload plus 3, so a one-byte payload
    // gives "04 00" and an empty one "03 00". Legacy writes type 00 and then the size, even after
    // learning from a type-1 frame. A frame with a failing CRC still teaches start and end bytes,
    // but a five-byte read does not.
    const std::vector<Case> cases = {
        {"fresh codec: start and end 00", 10, {}, 0x78, {0x00}, Hex("00 04 00 78 00 f0 81 00")},
        {"learned FD and DD, ambient sound", 10, frame77, 0x78, {0x02}, Hex("fd 04 00 78 02 b2 a1 dd")},
        {"learned FD and DD, adaptive", 10, frame77, 0x78, {0x03}, Hex("fd 04 00 78 03 93 b1 dd")},
        {"learned from a frame with a bad checksum", 10, Hex("c0 04 00 78 03 b1 93 c1"), 0x78, {0x03},
         Hex("c0 04 00 78 03 93 b1 c1")},
        {"five bytes teach nothing", 10, Hex("fd 04 00 78 03"), 0x78, {0x00}, Hex("00 04 00 78 00 f0 81 00")},
        {"legacy header", 1, {}, 0x78, {0x02}, Hex("00 00 04 78 02 b2 a1 00")},
        {"legacy, learned", 1, Framed("fd 01 0a 77", Hex("01 11 01 00 0d 0d 01"), "2c 1e dd"), 0x78, {0x03},
         Hex("fd 00 04 78 03 93 b1 dd")},
        {"empty payload", 10, {}, 0x60, {}, Hex("00 03 00 60 a6 6c 00")},
    };
    for (const auto& c : cases)
    {
        GalaxyBudsPacket packet;
        packet.Init(c.model);
        // Extract is called only for its learning. Its result is ignored, and any "Invalid
        // checksum" line goes to the quiet capture.
        if (!c.learnedFrom.empty())
        {
            OutputCapture quiet;
            packet.Extract(c.learnedFrom);
        }
        // The second Encode call only renders the actual frame as hex when the comparison fails.
        EXPECT_EQ(packet.Encode(c.messageId, c.payload), c.frame) << c.name << ": "
                                                                 << HexText(packet.Encode(c.messageId, c.payload));
    }
}

TEST(GalaxyBudsPacket, EncodeLimitsAndInit)
{
    GalaxyBudsPacket packet;
    packet.Init(10);
    // 1020 payload bytes give size 1023, the most the 10-bit field holds, written little-endian as
    // ff 03. The frame is 1027 bytes: start, two header bytes, id, 1020 payload bytes, two CRC
    // bytes and end. One more payload byte throws invalid_argument.
    const auto longest = packet.Encode(0x78, Bytes(1020, 0x01));
    EXPECT_EQ(longest.size(), 1027u);
    EXPECT_EQ(longest[1], 0xff);
    EXPECT_EQ(longest[2], 0x03);
    EXPECT_THROW(packet.Encode(0x78, Bytes(1021, 0x01)), std::invalid_argument);

    packet.Init(1);
    EXPECT_TRUE(packet.legacy);
    // The legacy size is a single byte, so 252 payload bytes give 255 (0xff) and 253 throw.
    EXPECT_EQ(packet.Encode(0x78, Bytes(252, 0x01))[2], 0xff);
    EXPECT_THROW(packet.Encode(0x78, Bytes(253, 0x01)), std::invalid_argument);

    // Init forgets what was learned.
    OutputCapture quiet;
    packet.Init(10);
    packet.Extract(Hex("fd 04 00 78 03 93 b1 dd"));
    // After Extract has learned fd and dd, Init resets both to 0, clears legacy for model 10 and
    // stores the model.
    packet.Init(10);
    EXPECT_EQ(packet.startByte, 0);
    EXPECT_EQ(packet.endByte, 0);
    EXPECT_FALSE(packet.legacy);
    EXPECT_EQ(packet.model, 10);
}

// The simulated earbuds over the Bluetooth stand-in: every frame they send
// arrives as a read of its own, and what the codec sends reaches them whole.
TEST(GalaxyBudsPacket, OverTheStandInLink)
{
    using namespace HushwaverRigs;
    TempDir dir;
    // Points the client at the same directory the simulated earbuds use for their emulated link.
    ScopedEnv emulation("HUSHWAVER_BT_EMULATION_DIR", dir.Path().c_str());
    SimulatedGalaxyBuds buds(dir.Path(), 10);
    // The third greeting frame comes from StatusFrame with levels 99, 98 and case 33. It surfaces
    // as the payload 01 63 62 01 01 11 21 00, where 0x63 = 99, 0x62 = 98 and 0x21 = 33.
    const std::vector<Frame> greeting = {GalaxyBudsBytes::ExtendedStatusBuds3Pro,
                                         GalaxyBudsBytes::NoiseControlNoiseReduction,
                                         buds.StatusFrame({.left = 99, .right = 98, .caseLevel = 33})};
    buds.SetGreeting(greeting);

    GalaxyBudsPacket packet;
    packet.Init(10);
    Client client("AA:BB:CC:DD:EE:FF", "2e73a4ad-332d-41fc-90e2-16bef06523f2");
    // Keeps the raw reads, so they can be compared frame by frame with the greeting.
    EventRecorder<Bytes> reads(client.DataReceived);
    // Every read through the codec, in order: the message it completes, if any.
    EventRecorder<std::optional<GalaxyBudsResponseData>> extracted(
        client.DataReceived, [&](const Bytes& bytes) { return packet.Extract(bytes); });
    // Drops reads that completed no message, so the indexes below count decoded messages only.
    auto messages = [&] {
        std::vector<GalaxyBudsResponseData> complete;
        for (const auto& message : extracted.Values())
            if (message)
                complete.push_back(*message);
        return complete;
    };
    OutputCapture quiet;
    // The start callback does nothing; progress is awaited through WaitUntil instead.
    client.Start([](Client&) {});
    // ASSERT, so the indexing into messages() below never runs past the end if the greeting does
    // not arrive.
    ASSERT_TRUE(WaitUntil([&] { return messages().size() >= 3; }));
    EXPECT_EQ(reads.Values(), greeting);
    EXPECT_EQ(messages()[1].messageId, 0x77);
    EXPECT_EQ(messages()[2].payload, Hex("01 63 62 01 01 11 21 00"));

    // Earbuds confirm a new noise-control mode with a report.
    client.SendData(packet.Encode(0x78, {0x02}));
    EXPECT_TRUE(buds.WaitForFrame(GalaxyBudsBytes::SetNoiseControlAmbientSound));
    ASSERT_TRUE(WaitUntil([&] { return messages().size() >= 4; }));
    EXPECT_EQ(messages()[3].messageId, 0x77);
    // The report's first byte is now 02, the mode just requested, where the greeting's report had
    // 01.
    EXPECT_EQ(messages()[3].payload, Hex("02 11 01 00 0d 0d 01"));
    client.Stop();
}
