#include "audio/AacEldDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <cmath>
#include <cstring>

#include "core/Logger.h"

namespace HushwaverCore
{
namespace
{
constexpr size_t PaddingSize = 64; // AV_INPUT_BUFFER_PADDING_SIZE

// AudioSpecificConfig: object type 31+7 = 39 (ER AAC ELD), 48000 Hz (index 3),
// one channel; ELD config: 480-sample frames, no resilience flags, no
// low-delay SBR, extension list ended at once.
constexpr uint8_t AudioSpecificConfig[] = {0xF8, 0xE6, 0x30, 0x00};
} // namespace

int16_t FloatSampleToPcm16(float sample)
{
    if (sample < -1.0f)
        return -32767;
    if (sample > 1.0f)
        return 32767;
    return static_cast<int16_t>(std::roundf(sample * 32767.0f));
}

bool AppendFrameSamples(const AVFrame& frame, std::vector<int16_t>& out)
{
    const int channels = frame.ch_layout.nb_channels;
    const int samples = frame.nb_samples;
    if (channels <= 0 || samples <= 0)
        return false;
    const size_t total = static_cast<size_t>(channels) * static_cast<size_t>(samples);
    switch (frame.format)
    {
    case AV_SAMPLE_FMT_S16:
    {
        out.reserve(out.size() + total);
        const auto* values = reinterpret_cast<const int16_t*>(frame.data[0]);
        out.insert(out.end(), values, values + total);
        return true;
    }
    case AV_SAMPLE_FMT_S16P:
        out.reserve(out.size() + total);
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
        return false;
    }
}

AacEldDecoder::AacEldDecoder() : packetBuffer(MaxPacketSize + PaddingSize, 0)
{
    av_log_set_level(AV_LOG_FATAL);

    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    if (codec == nullptr)
    {
        Logger::Log(LogLevel::Error, "AAC decoder is not available");
        return;
    }
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (context == nullptr)
        return;
    auto* extraData = static_cast<uint8_t*>(av_mallocz(sizeof(AudioSpecificConfig) + PaddingSize));
    if (extraData == nullptr)
    {
        avcodec_free_context(&context);
        return;
    }
    std::memcpy(extraData, AudioSpecificConfig, sizeof(AudioSpecificConfig));
    context->extradata = extraData; // owned by the context from here on
    context->extradata_size = sizeof(AudioSpecificConfig);
    context->sample_rate = 48000;
    av_channel_layout_uninit(&context->ch_layout);
    context->ch_layout = AV_CHANNEL_LAYOUT_MONO;

    if (avcodec_open2(context, codec, nullptr) < 0)
    {
        Logger::Log(LogLevel::Error, "Failed to open the AAC-ELD decoder");
        avcodec_free_context(&context);
        return;
    }
    AVPacket* newPacket = av_packet_alloc();
    AVFrame* newFrame = av_frame_alloc();
    if (newPacket == nullptr || newFrame == nullptr)
    {
        av_packet_free(&newPacket);
        av_frame_free(&newFrame);
        avcodec_free_context(&context);
        return;
    }
    codecContext = context;
    packet = newPacket;
    frame = newFrame;
}

AacEldDecoder::~AacEldDecoder()
{
    if (frame != nullptr)
        av_frame_free(&frame);
    if (packet != nullptr)
        av_packet_free(&packet);
    if (codecContext != nullptr)
        avcodec_free_context(&codecContext);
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
    std::memcpy(packetBuffer.data(), data, length);
    std::memset(packetBuffer.data() + length, 0, PaddingSize);

    packet->data = packetBuffer.data();
    packet->size = static_cast<int>(length);
    const int sent = avcodec_send_packet(codecContext, packet);
    packet->data = nullptr;
    packet->size = 0;
    if (sent < 0)
        return false;
    if (avcodec_receive_frame(codecContext, frame) < 0)
        return false;
    const bool appended = AppendFrameSamples(*frame, out);
    av_frame_unref(frame);
    return appended;
}
} // namespace HushwaverCore
