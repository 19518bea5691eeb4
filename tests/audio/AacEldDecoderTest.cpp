// AacEldDecoder with FFmpeg's AAC decoder and a hand-built AAC-ELD frame
// (tests/audio/fixtures/make_aac_eld_frames.py tells how it was made).
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <fstream>
#include <iterator>
#include <memory>

#include "audio/AacEldDecoder.h"

using namespace HushwaverCore;

namespace
{
// Feeds AacEldDecoder a fixture frame of silence plus refused and malformed packets, and checks
// the helpers that turn decoded frames into interleaved 16-bit samples. SilentFrame reads the
// fixture bytes. MakeFrame builds frames in chosen sample formats, so AppendFrameSamples and
// FloatSampleToPcm16 can be checked without decoding anything. Decoded samples are appended to the
// caller's vector, so the tests seed it with marker values to see that earlier contents stay put
// and that failures add nothing.
std::vector<uint8_t> SilentFrame()
{
    std::ifstream in(HUSHWAVER_TESTS_DIR "/audio/fixtures/silent-aac-eld-frame.bin", std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

struct FrameDeleter
{
    // av_frame_free takes the pointer's address and also releases the frame's data buffers, so
    // FramePtr owns both.
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// A frame of the given format with channels × samples values, filled
// channel by channel from values (planar) or in order (packed).
template <typename T>
FramePtr MakeFrame(AVSampleFormat format, int channels, const std::vector<T>& values)
{
    FramePtr frame(av_frame_alloc());
    frame->format = format;
    av_channel_layout_default(&frame->ch_layout, channels);
    // nb_samples counts samples per channel; for example, 6 values over 2 channels give 3.
    frame->nb_samples = static_cast<int>(values.size()) / channels;
    if (av_frame_get_buffer(frame.get(), 0) < 0)
        return nullptr;
    // In a planar frame each channel has its own plane, so with 3 samples per channel, value 4
    // goes to plane 1, sample 1. A packed frame takes the values in order in plane 0.
    const bool planar = av_sample_fmt_is_planar(format) != 0;
    for (size_t i = 0; i < values.size(); ++i)
    {
        if (planar)
            reinterpret_cast<T*>(frame->extended_data[i / frame->nb_samples])[i % frame->nb_samples] = values[i];
        else
            reinterpret_cast<T*>(frame->data[0])[i] = values[i];
    }
    return frame;
}
} // namespace

TEST(AacEldDecoder, DecodesTheSilentFrameTo480Samples)
{
    const std::vector<uint8_t> packet = SilentFrame();
    // This guards the fixture, because the checks below are meaningful only for this exact
    // two-byte packet.
    ASSERT_EQ(packet, (std::vector<uint8_t>{0x64, 0x00}));

    AacEldDecoder decoder;
    ASSERT_TRUE(decoder.IsOpen());
    // These are marker values: decoding must append after them, not replace them.
    std::vector<int16_t> out = {11, -22, 33};
    for (int run = 1; run <= 3; ++run)
    {
        ASSERT_TRUE(decoder.Decode(packet.data(), packet.size(), out)) << "packet " << run;
        // Each packet adds 480 samples, so after run 3 the size is 3 + 1440.
        ASSERT_EQ(out.size(), 3u + 480u * run);
    }
    EXPECT_EQ(out[0], 11);
    EXPECT_EQ(out[1], -22);
    EXPECT_EQ(out[2], 33);
    for (size_t i = 3; i < out.size(); ++i)
        ASSERT_EQ(out[i], 0) << "sample " << i;
}

TEST(AacEldDecoder, RefusedPacketsLeaveTheOutputAlone)
{
    AacEldDecoder decoder;
    ASSERT_TRUE(decoder.IsOpen());
    const std::vector<int16_t> before = {1, 2, 3};
    std::vector<int16_t> out = before;

    std::vector<uint8_t> big(513, 0);
    big[0] = 0x64;
    // A length of 0 or 513 is refused before decoding; 512 is accepted, as the next check shows.
    EXPECT_FALSE(decoder.Decode(big.data(), 0, out));
    EXPECT_FALSE(decoder.Decode(big.data(), 513, out));
    EXPECT_EQ(out, before);

    // 512 bytes pass the length check: the silent frame with zero bytes after it.
    EXPECT_TRUE(decoder.Decode(big.data(), 512, out));
    EXPECT_EQ(out.size(), before.size() + 480);

    // max_sfb 63 exceeds the 480-sample frame's band count: FFmpeg refuses it.
    out = before;
    const uint8_t corrupt[] = {0x64, 0xFC};
    EXPECT_FALSE(decoder.Decode(corrupt, sizeof(corrupt), out));
    // A refused packet leaves out exactly as it was.
    EXPECT_EQ(out, before);

    // The decoder carries on with the next good packet.
    const std::vector<uint8_t> packet = SilentFrame();
    EXPECT_TRUE(decoder.Decode(packet.data(), packet.size(), out));
    EXPECT_EQ(out.size(), before.size() + 480);
}

TEST(AacEldDecoder, FloatConversion)
{
    struct Case { float in; int16_t out; };
    // Samples are scaled by 32767, rounded to nearest and clamped to ±32767. For example, 0.5
    // gives 16383.5, which rounds to 16384; 0.25 gives 8191.75, which rounds to 8192; and -2.0
    // clamps to -32767, never -32768.
    const Case cases[] = {
        {1.5f, 32767}, {-1.5f, -32767}, {1.0f, 32767}, {-1.0f, -32767}, {0.5f, 16384}, {-0.5f, -16384},
        {0.0f, 0},     {1.0f / 32767.0f, 1}, {0.25f, 8192}, {-2.0f, -32767},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FloatSampleToPcm16(c.in), c.out) << c.in;
}

TEST(AacEldDecoder, FrameFormatsAreInterleaved)
{
    std::vector<int16_t> out;
    // Planar: left channel 1, 2, 3; right channel -1, -2, -3.
    auto s16p = MakeFrame<int16_t>(AV_SAMPLE_FMT_S16P, 2, {1, 2, 3, -1, -2, -3});
    // Planar input comes out interleaved, left then right for each sample time.
    ASSERT_TRUE(AppendFrameSamples(*s16p, out));
    EXPECT_EQ(out, (std::vector<int16_t>{1, -1, 2, -2, 3, -3}));

    out = {7};
    auto s16 = MakeFrame<int16_t>(AV_SAMPLE_FMT_S16, 2, {1, -1, 2, -2});
    ASSERT_TRUE(AppendFrameSamples(*s16, out));
    EXPECT_EQ(out, (std::vector<int16_t>{7, 1, -1, 2, -2}));

    out.clear();
    auto fltp = MakeFrame<float>(AV_SAMPLE_FMT_FLTP, 2, {0.5f, 1.5f, -0.5f, -1.5f});
    ASSERT_TRUE(AppendFrameSamples(*fltp, out));
    // Float samples go through the same conversion, so 1.5 and -1.5 land on the clamp values.
    EXPECT_EQ(out, (std::vector<int16_t>{16384, -16384, 32767, -32767}));

    out.clear();
    auto flt = MakeFrame<float>(AV_SAMPLE_FMT_FLT, 1, {0.5f, -1.0f, 2.0f});
    ASSERT_TRUE(AppendFrameSamples(*flt, out));
    EXPECT_EQ(out, (std::vector<int16_t>{16384, -32767, 32767}));

    out = {5};
    auto s32 = MakeFrame<int32_t>(AV_SAMPLE_FMT_S32, 1, {1, 2});
    // Formats other than 16-bit and float are refused, as is a frame with no samples or buffers,
    // and out keeps its single marker through all three.
    EXPECT_FALSE(AppendFrameSamples(*s32, out));
    auto dbl = MakeFrame<double>(AV_SAMPLE_FMT_DBLP, 1, {0.5});
    EXPECT_FALSE(AppendFrameSamples(*dbl, out));
    FramePtr empty(av_frame_alloc());
    empty->format = AV_SAMPLE_FMT_FLTP;
    EXPECT_FALSE(AppendFrameSamples(*empty, out));
    EXPECT_EQ(out, std::vector<int16_t>{5});
}
