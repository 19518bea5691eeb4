#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace HushwaverCore
{
// What the microphone monitor decides once per cycle, apart from its thread
// and its clock: the capture follows the recording application, the
// earbuds' microphone stream follows the capture (or stays on with
// keep-alive), a stream that stalls is restarted, and the A2DP transport is
// reset once after each stream start. The stream's own state (on, time of
// the last packet) lives here too, since the reader thread refreshes it.
class AapMicrophoneStreamControl
{
public:
    // Steady-clock milliseconds.
    using Clock = std::function<int64_t()>;

    static constexpr int64_t StallTimeoutMs = 2000;
    static constexpr int64_t ResetDelayMs = 800;

    // What the control acts on; the microphone capability implements it.
    class Actions
    {
    public:
        virtual bool IsCapturing() const = 0;
        virtual bool CaptureOutputFailed() const = 0;
        // Starts a capture for the named application; false when it could not start.
        virtual bool StartCapture(const std::string& consumer) = 0;
        virtual void StopCapture() = 0;
        // A cycle saw the capture's application still recording.
        virtual void RefreshConsumer(const std::string& consumer) = 0;
        virtual bool IsConnected() const = 0;
        virtual void SendStreamOn() = 0;
        virtual void SendStreamOff() = 0;
        virtual void ResetA2dpTransport() = 0;

    protected:
        ~Actions() = default;
    };

    AapMicrophoneStreamControl(Actions& actions, Clock clock);

    static int64_t SteadyMilliseconds();

    // A new monitor run: no reset is pending.
    void Begin();
    // One monitor cycle. active: connected and selected; consumer: the
    // application recording from the virtual microphone, if any.
    void RunCycle(bool active, bool keepAlive, const std::optional<std::string>& consumer);
    // The end of a monitor run: capture and stream stop.
    void Finish();

    // The reader thread saw a microphone packet: refreshes the stall timer
    // while the stream is on; false (and nothing recorded) while it is off.
    bool OnMicrophonePacket();

    bool StreamOn() const { return streamOn; }

    void StartStream();
    void StopStream();

private:
    void ScheduleReset(int64_t now);

    Actions& actions;
    const Clock clock;
    std::atomic<bool> streamOn{false};
    std::atomic<int64_t> lastPacketTime{0};
    // The monitor thread's alone.
    bool resetPending = false;
    int64_t resetDue = 0;
};
} // namespace HushwaverCore
