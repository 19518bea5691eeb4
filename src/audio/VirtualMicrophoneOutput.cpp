/*
 * Writes blocks of samples into a FIFO opened by path, optionally reshaping each sample through a
 * gain control whose envelope and gain carry over from one block to the next. The constructor
 * opens and checks the FIFO and leaves fd at -1 on any failure, which Open turns into null. Write
 * copies the block when the gain control is on, measures the peak of what will be sent, and hands
 * the bytes to WriteAll. WriteAll retries partial and interrupted writes until one shared
 * deadline.
 */
#include "audio/VirtualMicrophoneOutput.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "audio/VirtualMicrophoneSource.h"
#include "core/Logger.h"

namespace HushwaverCore
{
namespace
{
constexpr float SampleScale = 1.0f / 32768.0f;
// Per-sample smoothing of the envelope: it closes 2% of the gap when the level rises and 0.1% when
// it falls.
constexpr float Attack = 0.02f;
constexpr float Release = 0.001f;
constexpr float TargetLevel = 0.25f;
constexpr float MaxGain = 8.0f;
constexpr float Silence = 0.0001f;
constexpr float GainStep = 0.01f;
} // namespace

VirtualMicrophoneOutput::VirtualMicrophoneOutput(const std::string& path, bool agc)
{
    // Non-blocking, so that a write can give up; see WriteTimeout.
    const int opened = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (opened < 0)
    {
        Logger::Log(LogLevel::Error, "Failed to open virtual microphone FIFO %s: %s", path.c_str(),
                    std::strerror(errno));
        return;
    }
    struct stat info{};
    // The check is made on the opened descriptor, so it describes the file actually opened, not
    // whatever the path names later.
    if (fstat(opened, &info) != 0 || !S_ISFIFO(info.st_mode) || info.st_uid != geteuid())
    {
        close(opened);
        Logger::Log(LogLevel::Error, "Failed to open virtual microphone FIFO %s: %s", path.c_str(),
                    "not a FIFO owned by this user");
        return;
    }
    fd = opened;
    // Only the gain control's state is set here; with it off, Write sends samples unchanged.
    if (agc)
    {
        agcEnabled = true;
        envelope = 0.0f;
        gain = 1.0f;
    }
    else
    {
        Logger::Log(LogLevel::Info, "Virtual microphone AGC is disabled");
    }
}

VirtualMicrophoneOutput::~VirtualMicrophoneOutput()
{
    if (fd >= 0)
        close(fd);
}

std::unique_ptr<VirtualMicrophoneOutput> VirtualMicrophoneOutput::Open(const VirtualMicrophoneSource& source,
                                                                       bool agcEnabled)
{
    auto output = std::make_unique<VirtualMicrophoneOutput>(source.FifoPath(), agcEnabled);
    if (!output->IsOpen())
        return nullptr;
    return output;
}

void VirtualMicrophoneOutput::ApplyAgc(int16_t* samples, size_t count)
{
    for (size_t i = 0; i < count; ++i)
    {
        const float x = static_cast<float>(samples[i]) * SampleScale;
        const float a = std::fabs(x);
        // Example from a fresh state: a sample of 16384 gives x=0.5, so envelope becomes
        // 0.5*0.02=0.01, target becomes min(25, 8)=8, gain becomes 1+7*0.01=1.07, and the output
        // is tanh(0.535)*32767, about 16040.
        envelope += (a - envelope) * (a > envelope ? Attack : Release);
        const float target = envelope < Silence ? MaxGain : std::min(TargetLevel / envelope, MaxGain);
        gain += (target - gain) * GainStep;
        // tanh stays within -1 to 1, so the scaled value always fits an int16_t, at most ±32767.
        samples[i] = static_cast<int16_t>(tanhf(x * gain) * 32767.0f);
    }
}

std::optional<float> VirtualMicrophoneOutput::Write(const int16_t* samples, size_t count)
{
    if (fd < 0)
        return std::nullopt;
    std::vector<int16_t> processed;
    const int16_t* block = samples;
    if (agcEnabled && count > 0)
    {
        // The gain control works on a copy, so the caller's buffer is never changed.
        processed.assign(samples, samples + count);
        ApplyAgc(processed.data(), count);
        block = processed.data();
    }
    // The peak is of the samples as sent; -32768 gives 32768, which scales to exactly 1.0.
    int peak = 0;
    for (size_t i = 0; i < count; ++i)
        peak = std::max(peak, std::abs(static_cast<int>(block[i])));
    // An empty block writes nothing and reports a peak of 0.
    if (count > 0 && !WriteAll(reinterpret_cast<const uint8_t*>(block), count * sizeof(int16_t)))
        return std::nullopt;
    return static_cast<float>(peak) * SampleScale;
}

bool VirtualMicrophoneOutput::WriteAll(const uint8_t* data, size_t size)
{
    // One deadline covers the whole block, not each write call, so a slowly draining pipe still
    // fails after WriteTimeout.
    const auto deadline = std::chrono::steady_clock::now() + WriteTimeout;
    size_t written = 0;
    while (written < size)
    {
        const ssize_t result = write(fd, data + written, size - written);
        if (result > 0)
        {
            written += static_cast<size_t>(result);
            continue;
        }
        // A write that returns 0 bytes is treated as EIO rather than retried for ever.
        int error = result == 0 ? EIO : errno;
        if (error == EINTR)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK)
        {
            // The pipe is full: wait for room, but not past the deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // Rounding up means that, for example, 0.4 ms left still polls for 1 ms instead of 0.
            if (left.count() > 0)
            {
                pollfd waiting{fd, POLLOUT, 0};
                const int ready = poll(&waiting, 1, static_cast<int>(left.count()));
                // An interrupted poll retries the write without moving the deadline.
                if (ready > 0 || (ready < 0 && errno == EINTR))
                    continue;
                if (ready < 0)
                    error = errno;
                else
                    error = ETIMEDOUT;
            }
            else
            {
                error = ETIMEDOUT;
            }
        }
        Logger::Log(LogLevel::Error, "Virtual microphone FIFO write failed: %s", std::strerror(error));
        return false;
    }
    return true;
}
} // namespace HushwaverCore
