/*
 * Moves microphone batches from the reader thread to a capture thread of its own through a bounded
 * queue; the thread decodes each batch and writes it into the virtual microphone output. Start and
 * Stop own the thread's life: Start clears the queue and hands the decoder and output to the
 * thread, and Stop clears capturing, wakes a blocked Take and joins. The capturing flag is shared
 * by Push, Take's wait predicate and Run's loop, so clearing it ends all three. level is published
 * after each write and zeroed when a run ends.
 */
#include "airpods/capabilities/AapMicrophoneCapture.h"

#include <pthread.h>

#include "audio/AacEldDecoder.h"
#include "audio/VirtualMicrophoneOutput.h"
#include "core/Logger.h"

namespace HushwaverCore
{
namespace
{
constexpr size_t SampleBufferReserve = 4096;
constexpr float LevelDecay = 0.85f;
} // namespace

void AapAudioQueue::Push(const AapAudioBatch& batch)
{
    {
        std::lock_guard lock(mutex);
        // At the limit (256) the oldest batch is dropped before the append, so the queue never
        // holds more than limit batches.
        if (batches.size() >= limit)
            batches.pop_front();
        batches.push_back(batch);
    }
    // Notified after the lock is released, so the woken taker need not block on the mutex straight
    // away.
    condition.notify_one();
}

std::optional<AapAudioBatch> AapAudioQueue::Take(const std::atomic<bool>& running)
{
    std::unique_lock lock(mutex);
    condition.wait(lock, [&] { return !running || !batches.empty(); });
    // Checked before taking a batch, so a stop discards whatever is still queued.
    if (!running)
        return std::nullopt;
    AapAudioBatch batch = std::move(batches.front());
    batches.pop_front();
    return batch;
}

void AapAudioQueue::Clear()
{
    std::lock_guard lock(mutex);
    batches.clear();
}

void AapAudioQueue::ClearAndWakeAll()
{
    // Taking the mutex after the running flag was cleared means a taker is
    // either before its check (and sees the flag) or already waiting (and is woken).
    Clear();
    condition.notify_all();
}

AapMicrophoneCapture::AapMicrophoneCapture(std::function<void()> outputFailed)
    : outputFailedCallback(std::move(outputFailed))
{
}

AapMicrophoneCapture::~AapMicrophoneCapture()
{
    Stop();
}

float AapMicrophoneCapture::NextLevel(float previous, float peak)
{
    // Example: previous 0.5 with peak 0.3 gives 0.425, while peak 0.6 gives 0.6 at once.
    return peak >= previous ? peak : previous * LevelDecay;
}

bool AapMicrophoneCapture::Start(std::unique_ptr<AacEldDecoder> decoder, std::unique_ptr<VirtualMicrophoneOutput> output)
{
    // A second Start while a capture runs is refused, so there is at most one capture thread.
    if (capturing || !decoder || !output)
        return false;
    queue.Clear();
    outputFailed = false;
    // Set before the thread starts, so Run's loop and Take's predicate see it true from the first
    // check.
    capturing = true;
    thread = std::thread(&AapMicrophoneCapture::Run, this, std::move(decoder), std::move(output));
    return true;
}

bool AapMicrophoneCapture::Stop()
{
    // The exchange lets one caller see true, so the queue wake, the level reset and the log line
    // happen once per run.
    const bool wasCapturing = capturing.exchange(false);
    if (wasCapturing)
        queue.ClearAndWakeAll();
    // Joined whether or not this call cleared the flag, so a thread that has already finished is
    // reaped before the member is reassigned or destroyed.
    if (thread.joinable())
        thread.join();
    if (!wasCapturing)
        return false;
    level = 0.0f;
    Logger::Log(LogLevel::Info, "High-resolution microphone capture stopped");
    return true;
}

void AapMicrophoneCapture::Push(const AapAudioBatch& batch)
{
    // Batches that arrive while no capture runs are dropped.
    if (capturing)
        queue.Push(batch);
}

void AapMicrophoneCapture::Run(std::unique_ptr<AacEldDecoder> decoder, std::unique_ptr<VirtualMicrophoneOutput> output)
{
    pthread_setname_np(pthread_self(), "mic-capture");
    std::vector<int16_t> samples;
    samples.reserve(SampleBufferReserve);
    unsigned long long frames = 0;
    unsigned long long errors = 0;
    float localLevel = 0.0f;

    while (capturing)
    {
        // Blocks until a batch arrives; nullopt means capturing was cleared.
        std::optional<AapAudioBatch> batch = queue.Take(capturing);
        if (!batch)
            break;
        samples.clear();
        for (const std::vector<uint8_t>& frame : *batch)
        {
            if (decoder->Decode(frame.data(), frame.size(), samples))
            {
                ++frames;
            }
            else
            {
                ++errors;
                // The silence is as long as one decoded frame, so the batch keeps its length.
                samples.insert(samples.end(), SamplesPerFrame, int16_t{0});
            }
        }
        if (samples.empty())
            continue;
        // nullopt from Write is the failure signal; otherwise it returns the batch's peak.
        const std::optional<float> peak = output->Write(samples.data(), samples.size());
        if (!peak)
        {
            // capturing stays true after this break, so the owner still sees a capture together
            // with OutputFailed and restarts it through Stop and Start.
            outputFailed = true;
            if (outputFailedCallback)
                outputFailedCallback();
            break;
        }
        localLevel = NextLevel(localLevel, *peak);
        level = localLevel;
        // Only decoded frames count. The check runs once per batch, so a batch that steps over a
        // multiple of 400 without landing on it logs nothing. Example: 400 frames give 400 * 480 /
        // 64000 = 3 s.
        if (frames != 0 && frames % StatisticsInterval == 0)
        {
            const double seconds = static_cast<double>(frames) * SamplesPerFrame / DeclaredRate;
            Logger::Log(LogLevel::Info, "High-resolution microphone: %llu frames (%.0fs), %llu errors, level %.2f",
                        frames, seconds, errors, static_cast<double>(localLevel));
        }
    }
    // Zeroed on every exit, so a stopped or failed capture reads as silent.
    level = 0.0f;
    Logger::Log(LogLevel::Info, "High-resolution microphone decoder stopped: %llu frames, %llu errors", frames, errors);
}
} // namespace HushwaverCore
