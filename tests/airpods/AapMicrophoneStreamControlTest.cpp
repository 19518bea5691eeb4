// The microphone monitor's decisions, cycle by cycle, with a clock the test
// moves by hand: the capture follows the recording application, the stream
// follows the capture or keep-alive, a stream without packets for more than
// 2000 ms is restarted, and the A2DP transport is reset two cycles after
// each start.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "airpods/capabilities/AapMicrophoneStreamControl.h"
#include "rigs/OutputCapture.h"

using namespace HushwaverCore;
using Calls = std::vector<std::string>;

namespace
{
// Stands in for the control's actions. Each call that acts is added to an ordered list as a
// string. The queries answer from public fields that a test changes between cycles.
class FakeActions : public AapMicrophoneStreamControl::Actions
{
public:
    bool IsCapturing() const override { return capturing; }
    bool CaptureOutputFailed() const override { return outputFailed; }
    bool StartCapture(const std::string& consumer) override
    {
        calls.push_back("StartCapture " + consumer);
        // A start succeeds only while captureStarts is set. Clearing outputFailed lets a restarted
        // capture count as working again.
        capturing = captureStarts;
        outputFailed = false;
        return captureStarts;
    }
    void StopCapture() override
    {
        calls.push_back("StopCapture");
        capturing = false;
    }
    // RefreshConsumer is kept out of the call list, so a cycle that only refreshes the consumer
    // still yields an empty Calls; tests read refreshed instead.
    void RefreshConsumer(const std::string& consumer) override { refreshed = consumer; }
    bool IsConnected() const override { return connected; }
    void SendStreamOn() override { calls.push_back("On"); }
    void SendStreamOff() override { calls.push_back("Off"); }
    void ResetA2dpTransport() override { calls.push_back("Reset"); }

    // The calls since the last look.
    Calls Take()
    {
        Calls taken;
        // Swapping with an empty vector returns the calls and clears them in one step, so each
        // Take sees only what happened since the previous one.
        taken.swap(calls);
        return taken;
    }

    bool capturing = false;
    bool outputFailed = false;
    // The defaults describe a capture that starts and a device that is connected; tests change
    // them before a cycle to steer the control.
    bool captureStarts = true;
    bool connected = true;
    std::string refreshed;

private:
    Calls calls;
};

class AapMicrophoneStreamControlTest : public ::testing::Test
{
protected:
    // One cycle at the current time, then the clock moves on by a cycle.
    Calls Cycle(bool active, bool keepAlive, std::optional<std::string> consumer = std::nullopt)
    {
        control.RunCycle(active, keepAlive, consumer);
        // The time advances after the cycle, so a test's first cycle runs at 100000 and its Nth at
        // 100000 + 400 × (N − 1).
        now += 400;
        return actions.Take();
    }

    int64_t now = 100000;
    FakeActions actions;
    // Declared after now and actions, so both exist before the control is built with a reference
    // to actions and a clock lambda that reads now.
    AapMicrophoneStreamControl control{actions, [this] { return now; }};
    // Collects the log output so tests can search it with Contains and Count.
    HushwaverRigs::OutputCapture log;
};
} // namespace

TEST_F(AapMicrophoneStreamControlTest, KeepAliveStartsTheStreamAtOnceAndResetsTwoCyclesLater)
{
    // Before Begin and before any start, a packet is not accepted.
    EXPECT_FALSE(control.OnMicrophonePacket()); // the stream is off: nothing counts
    control.Begin();
    // With keep-alive the stream starts on the first cycle; no capture is needed.
    EXPECT_EQ(Cycle(true, true), Calls{"On"});
    EXPECT_TRUE(log.Contains("INF AirPods high-resolution microphone stream started\n"));
    EXPECT_TRUE(control.StreamOn());
    EXPECT_EQ(Cycle(true, true), Calls{});
    // The reset arrives on the cycle at 100800; the cycle at 100400 sends nothing.
    EXPECT_EQ(Cycle(true, true), Calls{"Reset"});
    EXPECT_EQ(Cycle(true, true), Calls{}); // once per start
    EXPECT_TRUE(control.OnMicrophonePacket());

    // Deselected (not active): the stream stops, with the reset of its own.
    EXPECT_EQ(Cycle(false, true), (Calls{"Off", "Reset"}));
    EXPECT_TRUE(log.Contains("INF AirPods high-resolution microphone stream stopped\n"));
    // Once stopped, the stream accepts no packets, and a further inactive cycle sends nothing.
    EXPECT_FALSE(control.StreamOn());
    EXPECT_FALSE(control.OnMicrophonePacket());
    EXPECT_EQ(Cycle(false, true), Calls{});
}

TEST_F(AapMicrophoneStreamControlTest, StreamStoppedBeforeItsResetIsNotReset)
{
    // The stop on the second cycle brings its own reset. The two later cycles, where the start's
    // reset would have come, stay empty, so the stop cancels the reset that was pending.
    control.Begin();
    EXPECT_EQ(Cycle(true, true), Calls{"On"});
    EXPECT_EQ(Cycle(false, true), (Calls{"Off", "Reset"}));
    EXPECT_EQ(Cycle(false, true), Calls{});
    EXPECT_EQ(Cycle(false, true), Calls{});
}

TEST_F(AapMicrophoneStreamControlTest, StallRule)
{
    // Offsets count from the start at 50000. A stall is judged from the last packet if there was
    // one, otherwise from the start: 2000 ms is still fine and 2001 is a stall. In the last case
    // only 100 ms have passed since the packet, although 2700 ms have passed since the start.
    struct Case
    {
        const char* name;
        std::optional<int64_t> packetAt; // after the stream start
        int64_t cycleAt;                 // after the stream start
        bool stalled;
    };
    const Case cases[] = {
        {"2000 ms after the start, no packet", std::nullopt, 2000, false},
        {"2001 ms after the start, no packet", std::nullopt, 2001, true},
        {"exactly 2000 ms after the last packet", 700, 2700, false},
        {"2001 ms after the last packet", 700, 2701, true},
        {"a packet just before the cycle", 2600, 2700, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case builds its own fake, clock, control and log, so no state or log line carries
        // from one case into the next.
        FakeActions fake;
        int64_t clock = 50000;
        // The lambda captures clock by reference, so each assignment to clock moves the control's
        // time.
        AapMicrophoneStreamControl stream(fake, [&] { return clock; });
        HushwaverRigs::OutputCapture caseLog;
        stream.Begin();
        stream.RunCycle(true, true, std::nullopt);
        ASSERT_EQ(fake.Take(), Calls{"On"});
        if (c.packetAt)
        {
            clock = 50000 + *c.packetAt;
            EXPECT_TRUE(stream.OnMicrophonePacket());
        }
        clock = 50000 + c.cycleAt;
        stream.RunCycle(true, true, std::nullopt);
        if (c.stalled)
        {
            // Off with the stop's own reset, on again; the start's pending
            // reset gives way to the new start's.
            EXPECT_EQ(fake.Take(), (Calls{"Off", "Reset", "On"}));
            EXPECT_EQ(caseLog.Count("WRN High-resolution microphone stream stalled, restarting stream\n"), 1u);
            // After the restart at cycleAt, the cycle 400 ms later is quiet and the one 800 ms
            // later brings the new start's reset.
            clock += 400;
            stream.RunCycle(true, true, std::nullopt);
            EXPECT_EQ(fake.Take(), Calls{});
            clock += 400;
            stream.RunCycle(true, true, std::nullopt);
            EXPECT_EQ(fake.Take(), Calls{"Reset"});
        }
        else
        {
            // A healthy cycle this long after the start already brings the start's pending reset.
            EXPECT_EQ(fake.Take(), Calls{"Reset"});
            EXPECT_FALSE(caseLog.Contains("stalled"));
        }
    }
}

TEST_F(AapMicrophoneStreamControlTest, WithoutKeepAliveTheStreamFollowsTheRecorder)
{
    control.Begin();
    // Active, but with neither keep-alive nor a consumer, nothing starts.
    EXPECT_EQ(Cycle(true, false), Calls{});
    EXPECT_FALSE(control.StreamOn());

    // A consumer starts the capture first, then the stream.
    EXPECT_EQ(Cycle(true, false, "TestRecorder"), (Calls{"StartCapture TestRecorder", "On"}));
    EXPECT_TRUE(log.Contains("INF Virtual microphone consumer detected: TestRecorder\n"));
    control.OnMicrophonePacket();
    EXPECT_EQ(Cycle(true, false, "TestRecorder"), Calls{});
    // The same consumer does not start a second capture; the running one receives it through
    // RefreshConsumer.
    EXPECT_EQ(actions.refreshed, "TestRecorder");
    control.OnMicrophonePacket();
    EXPECT_EQ(Cycle(true, false, "TestRecorder"), Calls{"Reset"});

    // Once the consumer is gone, the capture stops first, then the stream with its reset.
    EXPECT_EQ(Cycle(true, false), (Calls{"StopCapture", "Off", "Reset"}));
    EXPECT_TRUE(log.Contains("INF Stopping high-resolution microphone capture\n"));
    EXPECT_EQ(Cycle(true, false), Calls{});
}

TEST_F(AapMicrophoneStreamControlTest, CaptureThatCannotStartIsTriedEveryCycle)
{
    actions.captureStarts = false;
    control.Begin();
    // A failed start leaves capturing false and the stream off. The next cycle therefore tries
    // again and logs the consumer a second time.
    EXPECT_EQ(Cycle(true, false, "TestRecorder"), Calls{"StartCapture TestRecorder"});
    EXPECT_EQ(Cycle(true, false, "TestRecorder"), Calls{"StartCapture TestRecorder"});
    EXPECT_EQ(log.Count("Virtual microphone consumer detected: TestRecorder"), 2u);
    EXPECT_FALSE(control.StreamOn());
}

TEST_F(AapMicrophoneStreamControlTest, FailedOutputRestartsTheCapture)
{
    control.Begin();
    EXPECT_EQ(Cycle(true, true, "TestRecorder"), (Calls{"StartCapture TestRecorder", "On"}));
    // With keep-alive, an output failure restarts only the capture; the stream gets neither Off
    // nor On.
    actions.outputFailed = true;
    control.OnMicrophonePacket();
    EXPECT_EQ(Cycle(true, true, "TestRecorder"), (Calls{"StopCapture", "StartCapture TestRecorder"}));
    EXPECT_TRUE(log.Contains("WRN High-resolution microphone output failed, restarting capture\n"));
}

TEST_F(AapMicrophoneStreamControlTest, StallWhileRecordingRestartsTheCaptureToo)
{
    control.Begin();
    EXPECT_EQ(Cycle(true, false, "TestRecorder"), (Calls{"StartCapture TestRecorder", "On"}));
    now += 1700; // 2100 ms since the start at the next cycle
    // A stall during recording stops and restarts both the capture and the stream, and the first
    // start's pending reset never appears.
    EXPECT_EQ(Cycle(true, false, "TestRecorder"),
              (Calls{"StopCapture", "Off", "Reset", "StartCapture TestRecorder", "On"}));
}

TEST_F(AapMicrophoneStreamControlTest, StoppingWhileDisconnectedSendsNothing)
{
    control.Begin();
    EXPECT_EQ(Cycle(true, true, "TestRecorder"), (Calls{"StartCapture TestRecorder", "On"}));
    actions.connected = false;
    // While disconnected, the stop sends neither Off nor a reset to the earbuds, but it is still
    // logged.
    EXPECT_EQ(Cycle(false, true, "TestRecorder"), Calls{"StopCapture"});
    EXPECT_TRUE(log.Contains("INF AirPods high-resolution microphone stream stopped\n"));

    // The end of a run stops whatever still runs.
    actions.connected = true;
    EXPECT_EQ(Cycle(true, true, "TestRecorder"), (Calls{"StartCapture TestRecorder", "On"}));
    // Finish stops the capture and the stream with a reset; the second Finish finds nothing
    // running and does nothing.
    control.Finish();
    EXPECT_EQ(actions.Take(), (Calls{"StopCapture", "Off", "Reset"}));
    control.Finish();
    EXPECT_EQ(actions.Take(), Calls{});
}
