// An arbitrary byte stream through one HDLC decoder, cut into reads of varying
// size as a socket delivers it. The first byte chooses the cuts. Every frame
// that comes out must encode and decode back to itself, and its payload goes
// through the pw_rpc decoder as the device's reader thread sends it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "pixelbuds/Hdlc.h"
#include "pixelbuds/PwRpcPacket.h"
#include "QuietLog.h"

using namespace HushwaverCore;

namespace
{
volatile unsigned sink = 0;

void Check(const HdlcFrame& frame)
{
    if (frame.payload.size() > Hdlc::MaxFrameSize)
        __builtin_trap();
    Hdlc::Decoder again;
    const auto frames = again.Extract(Hdlc::Encode(frame));
    if (frames.size() != 1 || !(frames[0] == frame))
        __builtin_trap();
    if (auto packet = PwRpcPacket::Decode(frame.payload))
    {
        sink = sink + static_cast<unsigned>(packet->ToString().size());
        if (!(PwRpcPacket::Decode(packet->Encode()) == packet))
            __builtin_trap();
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    uint32_t state = data[0] | 1u;
    const uint8_t* stream = data + 1;
    size_t left = size - 1;

    Hdlc::Decoder decoder;
    while (left > 0)
    {
        // A small linear congruential sequence of read sizes, 1 to 64 bytes.
        state = state * 1103515245u + 12345u;
        const size_t chunk = std::min<size_t>(left, 1 + ((state >> 16) & 63));
        // An exact-size copy, so reading one byte past the read is caught.
        const std::vector<uint8_t> read(stream, stream + chunk);
        for (const auto& frame : decoder.Extract(read))
            Check(frame);
        stream += chunk;
        left -= chunk;
    }
    return 0;
}
