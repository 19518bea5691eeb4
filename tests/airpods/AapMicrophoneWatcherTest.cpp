/*
 * Feeds byte sequences to the microphone watcher and checks two things: whether IsMicrophonePacket
 * accepts them, and which frames ProcessData fires through ValueReceived. IsMicrophonePacket looks
 * at the first eight bytes only. After a 22-byte head, each frame is four bytes, then a length
 * byte, then that many data bytes. The complete frames of a packet go out together in one event. A
 * frame that runs past the end is dropped, while the frames before it are kept. A packet with no
 * complete frame fires nothing, and none of it is logged.
 */
#include "airpods/AapMicrophoneWatcher.h"

#include <gtest/gtest.h>

#include "airpods/AapRequest.h"
#include "rigs/EventRecorder.h"
#include "rigs/HexBytes.h"
#include "rigs/OutputCapture.h"

using namespace HushwaverCore;
using HushwaverTests::Concat;
using HushwaverTests::Hex;
using Bytes = std::vector<uint8_t>;
using Frames = std::vector<Bytes>;

namespace
{
// Bytes 8 to 21 are zero padding up to offset 22, where the frames begin.
const Bytes Head = Concat(Hex("04 00 04 00 58 00 01 00"), Bytes(14, 0x00)); // 22 bytes

std::vector<Frames> Feed(const Bytes& packet)
{
    // A fresh watcher for each packet. The result lists each firing, so an empty vector means the
    // event never fired.
    AapMicrophoneWatcher watcher;
    HushwaverRigs::EventRecorder<Frames> fired(watcher.ValueReceived);
    watcher.ProcessData(packet);
    return fired.Values();
}
} // namespace

TEST(AapMicrophoneWatcher, FrameSplit)
{
    struct Case
    {
        const char* name;
        Bytes packet;
        bool isMicrophonePacket;
        std::vector<Frames> fired;
    };
    const std::vector<Case> cases = {
        {"two frames", Concat(Head, Hex("01 02 03 04 03 aa bb cc 05 06 07 08 02 dd ee")), true,
         {{Hex("aa bb cc"), Hex("dd ee")}}},
        {"frame beyond the end", Concat(Head, Hex("01 02 03 04 04 aa bb")), true, {}},
        {"second frame beyond the end drops only it",
         Concat(Head, Hex("01 02 03 04 01 aa 05 06 07 08 09 dd")), true, {{Hex("aa")}}},
        {"27 bytes, one empty frame", Concat(Head, Hex("01 02 03 04 00")), true, {{Bytes{}}}},
        {"26 bytes", Concat(Head, Hex("01 02 03 04")), true, {}},
        {"22 bytes", Head, true, {}},
        {"23 bytes", Concat(Head, Hex("01")), true, {}},
        {"21 bytes", Bytes(Head.begin(), Head.end() - 1), true, {}},
        {"two bytes", Hex("04 00"), false, {}},
        {"byte 0 not 04", Concat(Concat(Hex("05 00 04 00 58 00 01 00"), Bytes(14, 0)), Hex("01 02 03 04 01 aa")), false,
         {}},
        {"bytes 1 and 3 are not examined", Concat(Concat(Hex("04 ff 04 ff 58 00 01 00"), Bytes(14, 0)),
                                                  Hex("01 02 03 04 01 aa")),
         true, {{Hex("aa")}}},
        {"switch packet", AapSetMicrophoneOn().GetBytes(), false, {}},
        {"length exactly to the end", Concat(Head, Hex("01 02 03 04 02 aa bb 00 00 00 00 00")), true,
         {{Hex("aa bb"), Bytes{}}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AapMicrophoneWatcher::IsMicrophonePacket(c.packet.data(), c.packet.size()), c.isMicrophonePacket);
        // The capture runs at Trace level, so the empty output below holds at the most detailed
        // level too.
        HushwaverRigs::OutputCapture capture{HushwaverCore::LogLevel::Trace};
        EXPECT_EQ(Feed(c.packet), c.fired);
        EXPECT_EQ(capture.Out(), "") << "the stream is never logged";
    }
    // A null pointer with size 0 is refused, and so is a head cut to seven bytes.
    EXPECT_FALSE(AapMicrophoneWatcher::IsMicrophonePacket(nullptr, 0));
    EXPECT_FALSE(AapMicrophoneWatcher::IsMicrophonePacket(Head.data(), 7));
    EXPECT_TRUE(AapMicrophoneWatcher::IsMicrophonePacket(Head.data(), 8));
}
