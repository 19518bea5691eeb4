/*
 * Decodes the earbuds' AAC-ELD microphone packets to 16-bit PCM through FFmpeg, which is opened
 * with dlopen on first use rather than linked. LoadFfmpeg resolves a fixed list of functions once,
 * into a static table that every decoder shares. The constructor uses that table to open an AAC
 * decoder primed with a fixed stream configuration. Decode copies each packet into a padded
 * buffer, sends it, takes one frame and converts it with AppendFrameSamples. The context, packet
 * and frame are stored together only when all three exist, so IsOpen and Decode just test them for
 * null.
 */
#include "audio/AacEldDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/macros.h>
#include <libavutil/mem.h>
#include <libavutil/version.h>
}

#include <dlfcn.h>

#include <cmath>
#include <cstring>

#include "core/Logger.h"

namespace HushwaverCore
{
namespace
{
// FFmpeg's bitstream readers may read past the end of their input, so both the packet buffer and
// the extradata carry this many zeroed bytes after the data.
constexpr size_t PaddingSize = 64; // AV_INPUT_BUFFER_PADDING_SIZE

// AudioSpecificConfig: object type 31+7 = 39 (ER AAC ELD), 48000 Hz (index 3),
// one channel; ELD config: 480-sample frames, no resilience flags, no
// low-delay SBR, extension list ended at once.
constexpr uint8_t AudioSpecificConfig[] = {0xF8, 0xE6, 0x30, 0x00};

// FFmpeg, with the dozens of libraries its codecs bring (about 12 MB of
// resident pages), is loaded the first time a decoder is made, not when the
// service starts: most sessions never decode. Once loaded it stays.
#define HUSHWAVER_FFMPEG_CALLS(CALL)                                                                                   \
    CALL(avutil, av_log_set_level)                                                                                     \
    CALL(avutil, av_mallocz)                                                                                           \
    CALL(avutil, av_channel_layout_uninit)                                                                             \
    CALL(avutil, av_frame_alloc)                                                                                       \
    CALL(avutil, av_frame_free)                                                                                        \
    CALL(avutil, av_frame_unref)                                                                                       \
    CALL(avcodec, avcodec_find_decoder)                                                                                \
    CALL(avcodec, avcodec_alloc_context3)                                                                              \
    CALL(avcodec, avcodec_open2)                                                                                       \
    CALL(avcodec, avcodec_free_context)                                                                                \
    CALL(avcodec, avcodec_send_packet)                                                                                 \
    CALL(avcodec, avcodec_receive_frame)                                                                               \
    CALL(avcodec, av_packet_alloc)                                                                                     \
    CALL(avcodec, av_packet_free)

// Holds one function pointer per listed name, typed from FFmpeg's own declaration so each call
// through it is checked against the headers; loaded is true only when every pointer resolved.
struct Ffmpeg
{
#define HUSHWAVER_DECLARE(library, name) decltype(&::name) name = nullptr;
    HUSHWAVER_FFMPEG_CALLS(HUSHWAVER_DECLARE)
#undef HUSHWAVER_DECLARE
    bool loaded = false;
};

// Null when FFmpeg cannot be loaded; the reason is logged once.
const Ffmpeg* LoadFfmpeg()
{
    // Built once, on the first call from any thread, as a function-local static. A failure is
    // remembered too, so FFmpeg is never retried and the warning appears only once.
    static const Ffmpeg ffmpeg = [] {
        Ffmpeg calls;
        // The library names carry the major versions of the headers compiled against, so only an
        // ABI-compatible build is loaded. RTLD_LOCAL keeps its symbols out of the global
        // namespace, and the handles are never closed.
        void* avutil = dlopen("libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL);
        // libavcodec is tried only after libavutil has loaded, so dlerror reports whichever of the
        // two failed first.
        void* avcodec =
            avutil ? dlopen("libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR), RTLD_NOW | RTLD_LOCAL) : nullptr;
        if (avcodec == nullptr)
        {
            Logger::Log(LogLevel::Warning, "Failed to load FFmpeg: %s", dlerror());
            return calls;
        }
        bool all = true;
// Looks each name up in the library the list gives for it and folds the result into all; every
// name is looked up even after one is missing.
#define HUSHWAVER_RESOLVE(library, name)                                                                               \
    calls.name = reinterpret_cast<decltype(calls.name)>(dlsym(library, #name));                                        \
    all = all && calls.name != nullptr;
        HUSHWAVER_FFMPEG_CALLS(HUSHWAVER_RESOLVE)
#undef HUSHWAVER_RESOLVE
        if (!all)
            Logger::Log(LogLevel::Warning, "Failed to load FFmpeg: a function is missing");
        calls.loaded = all;
        return calls;
    }();
    // Callers get null, never a partly filled table.
    return ffmpeg.loaded ? &ffmpeg : nullptr;
}
#undef HUSHWAVER_FFMPEG_CALLS
} // namespace

int16_t FloatSampleToPcm16(float sample)
{
    if (sample < -1.0f)
        return -32767;
    if (sample > 1.0f)
        return 32767;
    // Scaling by 32767 maps both ends symmetrically: 0.5 gives 16383.5, which rounds to 16384;
    // -1.0 gives -32767; 1.5 is clamped to 32767 before any scaling.
    return static_cast<int16_t>(std::roundf(sample * 32767.0f));
}

bool AppendFrameSamples(const AVFrame& frame, std::vector<int16_t>& out)
{
    const int channels = frame.ch_layout.nb_channels;
    const int samples = frame.nb_samples;
    if (channels <= 0 || samples <= 0)
        return false;
    // Counts samples over all channels: a stereo frame of 480 samples holds 960.
    const size_t total = static_cast<size_t>(channels) * static_cast<size_t>(samples);
    switch (frame.format)
    {
    case AV_SAMPLE_FMT_S16:
    {
        out.reserve(out.size() + total);
        // Packed formats keep all channels interleaved in the first plane, so that plane is copied
        // as is.
        const auto* values = reinterpret_cast<const int16_t*>(frame.data[0]);
        out.insert(out.end(), values, values + total);
        return true;
    }
    case AV_SAMPLE_FMT_S16P:
        out.reserve(out.size() + total);
        // Planar formats keep one plane per channel. Taking sample i from every plane in turn
        // interleaves them; for two channels the order is L0 R0 L1 R1.
        for (int i = 0; i < samples; ++i)
            for (int c = 0; c < channels; ++c)
                out.push_back(reinterpret_cast<const int16_t*>(frame.extended_data[c])[i]);
        return true;
    case AV_SAMPLE_FMT_FLT:
    {
        out.reserve(out.size() + total);
        const auto* values = reinterpret_cast<const float*>(frame.data[0]);
        for (size_t i = 0; i < total; ++i)
            out.push_back(FloatSampleToPcm16(values[i]));
        return true;
    }
    case AV_SAMPLE_FMT_FLTP:
        out.reserve(out.size() + total);
        for (int i = 0; i < samples; ++i)
            for (int c = 0; c < channels; ++c)
                out.push_back(FloatSampleToPcm16(reinterpret_cast<const float*>(frame.extended_data[c])[i]));
        return true;
    default:
        // Nothing has been appended before this return, so out stays unchanged.
        return false;
    }
}

// The buffer is allocated once, large enough for the biggest accepted packet plus its padding, and
// every Decode reuses it.
AacEldDecoder::AacEldDecoder() : packetBuffer(MaxPacketSize + PaddingSize, 0)
{
    const Ffmpeg* av = LoadFfmpeg();
    const AVCodec* codec = nullptr;
    if (av != nullptr)
    {
        // FFmpeg's log level is process-wide; it is lowered here so damaged packets print nothing
        // to the service's output.
        av->av_log_set_level(AV_LOG_FATAL);
        // This is FFmpeg's general AAC decoder; the extradata set below selects ELD.
        codec = av->avcodec_find_decoder(AV_CODEC_ID_AAC);
    }
    if (codec == nullptr)
    {
        Logger::Log(LogLevel::Error, "AAC decoder is not available");
        return;
    }
    AVCodecContext* context = av->avcodec_alloc_context3(codec);
    if (context == nullptr)
        return;
    // The extradata comes from FFmpeg's allocator, zeroed and padded, because avcodec_free_context
    // releases it with FFmpeg's own free.
    auto* extraData = static_cast<uint8_t*>(av->av_mallocz(sizeof(AudioSpecificConfig) + PaddingSize));
    if (extraData == nullptr)
    {
        av->avcodec_free_context(&context);
        return;
    }
    std::memcpy(extraData, AudioSpecificConfig, sizeof(AudioSpecificConfig));
    context->extradata = extraData; // owned by the context from here on
    context->extradata_size = sizeof(AudioSpecificConfig);
    context->sample_rate = 48000;
    // Releases whatever layout the allocation filled in before it is overwritten with mono.
    av->av_channel_layout_uninit(&context->ch_layout);
    context->ch_layout = AV_CHANNEL_LAYOUT_MONO;

    if (av->avcodec_open2(context, codec, nullptr) < 0)
    {
        Logger::Log(LogLevel::Error, "Failed to open the AAC-ELD decoder");
        av->avcodec_free_context(&context);
        return;
    }
    // Each failure path frees what exists so far and returns with the members still null, which
    // leaves the decoder closed.
    AVPacket* newPacket = av->av_packet_alloc();
    AVFrame* newFrame = av->av_frame_alloc();
    if (newPacket == nullptr || newFrame == nullptr)
    {
        av->av_packet_free(&newPacket);
        av->av_frame_free(&newFrame);
        av->avcodec_free_context(&context);
        return;
    }
    // The three members are stored together, so IsOpen never sees a partly opened decoder.
    codecContext = context;
    packet = newPacket;
    frame = newFrame;
}

// Each member is set only once FFmpeg is loaded.
AacEldDecoder::~AacEldDecoder()
{
    // Returns the cached table. A null table means no member was ever set, so there is nothing to
    // free.
    const Ffmpeg* av = LoadFfmpeg();
    if (av == nullptr)
        return;
    if (frame != nullptr)
        av->av_frame_free(&frame);
    if (packet != nullptr)
        av->av_packet_free(&packet);
    if (codecContext != nullptr)
        av->avcodec_free_context(&codecContext);
}

bool AacEldDecoder::IsOpen() const
{
    return codecContext != nullptr && packet != nullptr && frame != nullptr;
}

bool AacEldDecoder::Decode(const uint8_t* data, size_t length, std::vector<int16_t>& out)
{
    if (codecContext == nullptr || packet == nullptr || length == 0 || length > MaxPacketSize || frame == nullptr ||
        data == nullptr)
        return false;
    // The caller's bytes carry no padding, so they are copied into the padded buffer and the
    // padding after this packet is zeroed. Bytes left there by a longer earlier packet never reach
    // the decoder.
    std::memcpy(packetBuffer.data(), data, length);
    std::memset(packetBuffer.data() + length, 0, PaddingSize);

    // The packet only borrows the buffer and has no reference-counted buffer, so FFmpeg copies the
    // data when it is sent; the fields are cleared right afterwards.
    packet->data = packetBuffer.data();
    packet->size = static_cast<int>(length);
    const Ffmpeg& av = *LoadFfmpeg(); // loaded, or the decoder would not be open
    const int sent = av.avcodec_send_packet(codecContext, packet);
    packet->data = nullptr;
    packet->size = 0;
    if (sent < 0)
        return false;
    // Takes one frame per packet. When the decoder has no frame yet, for example because it needs
    // more input, false is returned and out is untouched.
    if (av.avcodec_receive_frame(codecContext, frame) < 0)
        return false;
    const bool appended = AppendFrameSamples(*frame, out);
    // Unreferencing releases the frame's buffers, so the next receive starts from an empty frame.
    av.av_frame_unref(frame);
    return appended;
}
} // namespace HushwaverCore
