// The microphone capture on its own: batches of hand-made AAC-ELD frames go
// in, the samples come out of a FIFO of the test's own, with the capture's
// statistics, level and failure handling.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "airpods/capabilities/AapMicrophoneCapture.h"
#include "audio/AacEldDecoder.h"
#include "audio/VirtualMicrophoneOutput.h"
#include "rigs/OutputCapture.h"
#include "rigs/Process.h"

using namespace HushwaverCore;
using namespace HushwaverRigs;

namespace
{
using Frame = std::vector<uint8_t>;

Frame Fixture(const char* name)
{
    std::ifstream in(std::string(HUSHWAVER_TESTS_DIR "/audio/fixtures/") + name, std::ios::binary);
    return Frame(std::istreambuf_iterator<char>(in), {});
}

const Frame Silent = Fixture("silent-aac-eld-frame.bin");
const Frame Noise = Fixture("noise-aac-eld-frame.bin");
const Frame Empty;

AapAudioBatch Frames(const Frame& frame, size_t count)
{
    return AapAudioBatch(count, frame);
}

bool AllZero(const std::vector<uint8_t>& bytes, size_t from, size_t count)
{
    return std::all_of(bytes.begin() + from, bytes.begin() + from + count, [](uint8_t b) { return b == 0; });
}

// Reads everything written into the FIFO, on a thread of its own, when asked to.
class FifoReader
{
public:
    explicit FifoReader(const std::string& path) : fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC))
    {
        thread = std::thread([this] { Run(); });
    }
    ~FifoReader()
    {
        stop = true;
        thread.join();
        close(fd);
    }

    bool WaitForBytes(size_t count, std::chrono::milliseconds timeout = 10000ms)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return bytes.size() >= count; });
    }
    std::vector<uint8_t> Bytes()
    {
        std::lock_guard lock(mutex);
        return bytes;
    }

private:
    void Run()
    {
        uint8_t buffer[65536];
        while (!stop)
        {
            pollfd ready{fd, POLLIN, 0};
            if (poll(&ready, 1, 20) <= 0)
                continue;
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got <= 0)
                continue;
            std::lock_guard lock(mutex);
            bytes.insert(bytes.end(), buffer, buffer + got);
            changed.notify_all();
        }
    }

    int fd;
    std::atomic<bool> stop{false};
    std::thread thread;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint8_t> bytes;
};

class AapMicrophoneCaptureTest : public ::testing::Test
{
protected:
    AapMicrophoneCaptureTest() { mkfifo(fifo.c_str(), 0600); }

    bool Start(AapMicrophoneCapture& target, bool agc = false)
    {
        return target.Start(std::make_unique<AacEldDecoder>(), std::make_unique<VirtualMicrophoneOutput>(fifo, agc));
    }

    TempDir dir;
    std::string fifo = dir.Path() + "/mic.fifo";
    HushwaverRigs::OutputCapture log;
};
} // namespace

TEST(AapAudioQueue, KeepsTheNewestBatchesInOrder)
{
    // Nobody takes while 300 batches arrive: the oldest 44 make room.
    AapAudioQueue queue(AapMicrophoneCapture::QueueLimit);
    for (int i = 0; i < 300; ++i)
        queue.Push({{static_cast<uint8_t>(i & 0xff), static_cast<uint8_t>(i >> 8)}});
    std::atomic<bool> running{true};
    for (int i = 44; i < 300; ++i)
    {
        const auto batch = queue.Take(running);
        ASSERT_TRUE(batch.has_value());
        ASSERT_EQ(*batch, (AapAudioBatch{{static_cast<uint8_t>(i & 0xff), static_cast<uint8_t>(i >> 8)}})) << i;
    }
    // A cleared flag ends a take, whether or not batches remain.
    queue.Push({{1}});
    running = false;
    EXPECT_FALSE(queue.Take(running).has_value());
}

TEST(AapAudioQueue, ClearAndWakeAllEndsAWaitingTake)
{
    AapAudioQueue queue(4);
    std::atomic<bool> running{true};
    std::optional<AapAudioBatch> taken = AapAudioBatch{};
    std::thread taker([&] { taken = queue.Take(running); });
    running = false;
    queue.ClearAndWakeAll();
    taker.join();
    EXPECT_FALSE(taken.has_value());
}

TEST(AapMicrophoneCaptureLevel, DecaysByFifteenPercentUnlessTheNewPeakIsHigher)
{
    struct Case
    {
        float previous;
        float peak;
        float expected;
    };
    const Case cases[] = {
        {0.0f, 0.5f, 0.5f},
        {0.5f, 0.2f, 0.5f * 0.85f},     // 0.425
        {0.425f, 0.3f, 0.425f * 0.85f}, // 0.36125
        {0.36125f, 0.9f, 0.9f},
        {0.5f, 0.5f, 0.5f},
    };
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(AapMicrophoneCapture::NextLevel(c.previous, c.peak), c.expected)
            << c.previous << " then " << c.peak;
    EXPECT_FLOAT_EQ(0.5f * 0.85f * 0.85f, 0.36125f);
}

TEST_F(AapMicrophoneCaptureTest, FramesThatDoNotDecodeBecomeSilenceInTheirPlace)
{
    ASSERT_EQ(Noise.size(), 5u);
    FifoReader reader(fifo);
    AapMicrophoneCapture capture;
    capture.Push({Noise}); // before the start: not queued
    ASSERT_TRUE(Start(capture));
    EXPECT_TRUE(capture.Capturing());

    // Noise, a frame too short to decode, noise: 3 × 480 samples, the middle
    // ones silent.
    capture.Push({Noise, Empty, Noise});
    ASSERT_TRUE(reader.WaitForBytes(2880));
    std::vector<uint8_t> bytes = reader.Bytes();
    EXPECT_FALSE(AllZero(bytes, 0, 960));
    EXPECT_TRUE(AllZero(bytes, 960, 960));
    EXPECT_FALSE(AllZero(bytes, 1920, 960));
    EXPECT_TRUE(WaitUntil([&] { return capture.Level() > 0.0f; })); // stored right after the write

    // Empty frames alone: 960 zero bytes each.
    capture.Push({Empty, Empty});
    ASSERT_TRUE(reader.WaitForBytes(2880 + 1920));
    bytes = reader.Bytes();
    EXPECT_EQ(bytes.size(), 2880u + 1920u);
    EXPECT_TRUE(AllZero(bytes, 2880, 1920));

    // The silent fixture: 480 samples per frame.
    capture.Push(Frames(Silent, 2));
    ASSERT_TRUE(reader.WaitForBytes(2880 + 1920 + 1920));

    EXPECT_TRUE(capture.Stop());
    EXPECT_FALSE(capture.Capturing());
    EXPECT_EQ(capture.Level(), 0.0f);
    EXPECT_EQ(reader.Bytes().size(), 2880u + 1920u + 1920u);
    const std::string text = log.Out();
    const size_t decoder = text.find("INF High-resolution microphone decoder stopped: 4 frames, 3 errors\n");
    const size_t stopped = text.find("INF High-resolution microphone capture stopped\n");
    ASSERT_NE(decoder, std::string::npos) << text;
    EXPECT_LT(decoder, stopped);

    // Nothing runs any more: a second stop does nothing and says nothing.
    EXPECT_FALSE(capture.Stop());
    EXPECT_EQ(log.Count("capture stopped"), 1u);
}

TEST_F(AapMicrophoneCaptureTest, StatisticsEveryFourHundredFrames)
{
    FifoReader reader(fifo);
    AapMicrophoneCapture capture;
    ASSERT_TRUE(Start(capture));
    size_t expectedBytes = 0;
    auto push = [&](const AapAudioBatch& batch) {
        capture.Push(batch);
        expectedBytes += batch.size() * 960;
        // One batch at a time, so none is dropped.
        ASSERT_TRUE(reader.WaitForBytes(expectedBytes));
    };
    for (int i = 0; i < 13; ++i)
        push(Frames(Silent, 30)); // 390
    push(Frames(Silent, 20));     // 410: past 400 without landing on it
    for (int i = 0; i < 13; ++i)
        push(Frames(Silent, 30)); // 800
    // A batch whose frames all fail leaves the count on 800: the line again.
    push({Empty});
    EXPECT_TRUE(capture.Stop());
    EXPECT_EQ(log.Count("INF High-resolution microphone: 800 frames (6s), 0 errors, level 0.00\n"), 1u);
    EXPECT_EQ(log.Count("INF High-resolution microphone: 800 frames (6s), 1 errors, level 0.00\n"), 1u);
    EXPECT_EQ(log.Count("frames ("), 2u);
}

TEST_F(AapMicrophoneCaptureTest, ThreeSecondsAtFourHundredFrames)
{
    FifoReader reader(fifo);
    AapMicrophoneCapture capture;
    ASSERT_TRUE(Start(capture));
    for (int i = 0; i < 10; ++i)
    {
        capture.Push(Frames(Silent, 40));
        ASSERT_TRUE(reader.WaitForBytes((i + 1) * 40 * 960u));
    }
    capture.Stop();
    EXPECT_TRUE(log.Contains("INF High-resolution microphone: 400 frames (3s), 0 errors, level 0.00\n"));
}

TEST_F(AapMicrophoneCaptureTest, FailedWriteEndsTheThreadAndTellsTheOwner)
{
    // Nobody reads the FIFO: once the pipe is full a write gives up.
    std::mutex mutex;
    std::condition_variable told;
    bool failed = false;
    AapMicrophoneCapture capture([&] {
        std::lock_guard lock(mutex);
        failed = true;
        told.notify_all();
    });
    ASSERT_TRUE(Start(capture));
    for (int i = 0; i < 100; ++i)
        capture.Push(Frames(Silent, 1));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(told.wait_for(lock, 10000ms, [&] { return failed; }));
    }
    EXPECT_TRUE(capture.OutputFailed());
    EXPECT_TRUE(capture.Capturing()); // until the owner stops it
    EXPECT_TRUE(log.Contains("ERR Virtual microphone FIFO write failed: "));
    EXPECT_TRUE(capture.Stop());
    EXPECT_TRUE(log.Contains("INF High-resolution microphone capture stopped\n"));

    // It starts again cleanly.
    FifoReader reader(fifo);
    ASSERT_TRUE(Start(capture));
    EXPECT_FALSE(capture.OutputFailed());
}

TEST_F(AapMicrophoneCaptureTest, StopsPromptlyWhileAWriteWaits)
{
    // The pipe is full and stays full: the stop waits at most for the
    // write's own time-out, never for a reader.
    AapMicrophoneCapture capture;
    ASSERT_TRUE(Start(capture));
    for (int i = 0; i < 80; ++i)
        capture.Push(Frames(Silent, 1));
    EXPECT_TRUE(capture.Stop());
    EXPECT_FALSE(capture.Capturing());
}
