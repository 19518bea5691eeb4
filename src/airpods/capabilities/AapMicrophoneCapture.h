#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace HushwaverCore
{
class AacEldDecoder;
class VirtualMicrophoneOutput;

// The AAC-ELD frames of one microphone packet, in packet order.
using AapAudioBatch = std::vector<std::vector<uint8_t>>;

// The hand-over of audio batches from the client's reader thread to the
// capture thread. Bounded: when full, the oldest batch makes room for the
// new one, so after a hold-up the capture goes on with the latest audio.
class AapAudioQueue
{
public:
    explicit AapAudioQueue(size_t limit) : limit(limit) {}

    // Appends a copy, dropping the oldest batch first when full; wakes one taker.
    void Push(const AapAudioBatch& batch);
    // Waits while running holds and the queue is empty; nothing once running
    // is false, whether or not batches remain.
    std::optional<AapAudioBatch> Take(const std::atomic<bool>& running);
    void Clear();
    // Clears the queue, then wakes every taker: the way to end a Take whose
    // running flag was just cleared.
    void ClearAndWakeAll();

private:
    const size_t limit;
    std::deque<AapAudioBatch> batches;
    std::mutex mutex;
    std::condition_variable condition;
};

// The capture of the earbuds' microphone into the virtual microphone. While
// it runs, a thread of its own takes batches off the queue, decodes every
// frame (a frame that does not decode becomes 480 samples of silence, so the
// audio keeps its timing), writes each batch's samples into the FIFO with
// one write, keeps a decaying peak level and logs statistics every 400
// frames. A failed write ends the thread with OutputFailed set; the owner
// restarts the capture.
class AapMicrophoneCapture
{
public:
    static constexpr size_t QueueLimit = 256;
    static constexpr size_t SamplesPerFrame = 480;
    // The virtual microphone is declared at this rate, and the statistics
    // reckon with it, although frames decode at 48 kHz and are written as they are.
    static constexpr double DeclaredRate = 64000.0;
    static constexpr unsigned long long StatisticsInterval = 400;

    // outputFailed runs on the capture thread after a failed write.
    explicit AapMicrophoneCapture(std::function<void()> outputFailed = {});
    // Stops a running capture.
    ~AapMicrophoneCapture();
    AapMicrophoneCapture(const AapMicrophoneCapture&) = delete;
    AapMicrophoneCapture& operator=(const AapMicrophoneCapture&) = delete;

    // Starts the capture thread with a fresh queue; the thread owns the
    // decoder and the output and destroys them (closing the FIFO) when it
    // ends. Both must be open. False when a capture runs already.
    bool Start(std::unique_ptr<AacEldDecoder> decoder, std::unique_ptr<VirtualMicrophoneOutput> output);
    // Ends the capture: the batch being written is finished, the rest of the
    // queue dropped, the thread joined (a write gives up within the output's
    // time-out, so this returns promptly). False, without a log line, when no
    // capture was running.
    bool Stop();

    // The reader thread's hand-over: queued only while a capture runs.
    void Push(const AapAudioBatch& batch);

    bool Capturing() const { return capturing; }
    bool OutputFailed() const { return outputFailed; }
    float Level() const { return level; }
    void ClearLevel() { level = 0.0f; }

    // The decaying peak: a peak at least the previous level replaces it,
    // otherwise the previous level falls by 15 percent.
    static float NextLevel(float previous, float peak);

private:
    void Run(std::unique_ptr<AacEldDecoder> decoder, std::unique_ptr<VirtualMicrophoneOutput> output);

    const std::function<void()> outputFailedCallback;
    AapAudioQueue queue{QueueLimit};
    std::atomic<bool> capturing{false};
    std::atomic<bool> outputFailed{false};
    std::atomic<float> level{0.0f};
    // Started and joined by Start and Stop, which the owner calls from one thread at a time.
    std::thread thread;
};
} // namespace HushwaverCore
