#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct AVCodecContext;
struct AVPacket;
struct AVFrame;

namespace HushwaverCore
{
// Turns AAC-ELD access units (48 kHz mono, 480-sample frames, as the
// earbuds' microphone sends them) into 16-bit PCM, through FFmpeg's own AAC
// decoder. Packets must come in stream order: frames overlap. Created, used
// and destroyed on one thread.
class AacEldDecoder
{
public:
    // Opens the decoder; never throws. Failures are logged and leave it closed.
    AacEldDecoder();
    ~AacEldDecoder();
    AacEldDecoder(const AacEldDecoder&) = delete;
    AacEldDecoder& operator=(const AacEldDecoder&) = delete;

    bool IsOpen() const;

    // Decodes one packet (1 to 512 bytes) and appends its samples, interleaved
    // by channel, to out. False, with out unchanged, when nothing was decoded.
    bool Decode(const uint8_t* data, size_t length, std::vector<int16_t>& out);

    static constexpr size_t MaxPacketSize = 512;

private:
    AVCodecContext* codecContext = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    std::vector<uint8_t> packetBuffer;
};

// One float sample as 16-bit PCM: clamped to -32767..32767, rounded half away from zero.
int16_t FloatSampleToPcm16(float sample);

// Appends a decoded frame's samples to out, interleaved by channel, for the
// formats S16, S16P, FLT and FLTP. False, with out unchanged, for an empty
// frame or any other format.
bool AppendFrameSamples(const AVFrame& frame, std::vector<int16_t>& out);
} // namespace HushwaverCore
