/*
 * Drives the capture and the earbuds' stream from one RunCycle call per monitor cycle, acting only
 * through Actions and reading time only through the injected clock. Begin, RunCycle and Finish run
 * on the monitor thread and share resetPending and resetDue. OnMicrophonePacket comes from the
 * reader thread and shares streamOn and lastPacketTime, which are atomic for that reason.
 * StartStream and StopStream return early when streamOn already has the wanted value, so repeated
 * calls send one command.
 */
#include "airpods/capabilities/AapMicrophoneStreamControl.h"

#include "core/Logger.h"

namespace HushwaverCore
{
AapMicrophoneStreamControl::AapMicrophoneStreamControl(Actions& actions, Clock clock)
    : actions(actions), clock(clock ? std::move(clock) : Clock(&SteadyMilliseconds))
{
}

int64_t AapMicrophoneStreamControl::SteadyMilliseconds()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void AapMicrophoneStreamControl::Begin()
{
    // Drops a reset left pending by an earlier run.
    resetPending = false;
    resetDue = 0;
}

void AapMicrophoneStreamControl::ScheduleReset(int64_t now)
{
    // Example: a start at 10000 ms makes the reset due at 10800; with 400 ms cycles it runs on the
    // first cycle at or after that time.
    resetDue = now + ResetDelayMs;
    resetPending = true;
}

void AapMicrophoneStreamControl::RunCycle(bool active, bool keepAlive, const std::optional<std::string>& consumer)
{
    // The capture follows the recording application.
    const bool recording = active && consumer.has_value();
    if (recording)
    {
        if (!actions.IsCapturing())
        {
            Logger::Log(LogLevel::Info, "Virtual microphone consumer detected: %s", consumer->c_str());
            actions.StartCapture(*consumer); // a failed start is tried again next cycle
        }
        else
        {
            actions.RefreshConsumer(*consumer);
            if (actions.CaptureOutputFailed())
            {
                Logger::Log(LogLevel::Warning, "High-resolution microphone output failed, restarting capture");
                actions.StopCapture();
                actions.StartCapture(*consumer);
            }
        }
    }
    else if (actions.IsCapturing())
    {
        Logger::Log(LogLevel::Info, "Stopping high-resolution microphone capture");
        actions.StopCapture();
    }

    // The stream follows the capture, or stays on with keep-alive.
    const int64_t now = clock();
    // Computed after the capture decisions, so a capture started in this cycle already keeps the
    // stream wanted.
    const bool wanted = active && (keepAlive || actions.IsCapturing());
    if (wanted && !streamOn)
    {
        StartStream();
        ScheduleReset(now);
    }
    if (!wanted && streamOn)
    {
        StopStream();
        // A pending reset is dropped because StopStream has already reset the transport when
        // connected.
        resetPending = false;
    }
    // Example: a stream started at 10000 ms that gets no packet trips at 12400, since 2400 > 2000.
    // A stream started in this same cycle is stamped now and cannot trip.
    if (streamOn && now - lastPacketTime > StallTimeoutMs)
    {
        Logger::Log(LogLevel::Warning, "High-resolution microphone stream stalled, restarting stream");
        if (actions.IsCapturing())
            actions.StopCapture();
        StopStream();
        // The capture restarts only if an application is still recording.
        if (recording)
            actions.StartCapture(*consumer);
        if (active && (keepAlive || actions.IsCapturing()))
        {
            StartStream();
            ScheduleReset(now);
        }
        else
        {
            resetPending = false;
        }
        // Returns before the reset check; a reset scheduled here is 800 ms away anyway.
        return;
    }
    // Runs once per scheduled reset, because the flag is cleared right after.
    if (resetPending && now >= resetDue)
    {
        actions.ResetA2dpTransport();
        resetPending = false;
    }
}

void AapMicrophoneStreamControl::Finish()
{
    if (actions.IsCapturing())
        actions.StopCapture();
    // StopStream returns at once when the stream is already off.
    StopStream();
    resetPending = false;
}

bool AapMicrophoneStreamControl::OnMicrophonePacket()
{
    // Packets that arrive while the stream is off do not move the timer, so the next start begins
    // from StartStream's own stamp.
    if (!streamOn)
        return false;
    lastPacketTime = clock();
    return true;
}

void AapMicrophoneStreamControl::StartStream()
{
    if (streamOn.exchange(true))
        return;
    // The start is stamped so a new stream gets the full 2000 ms to deliver its first packet.
    lastPacketTime = clock();
    actions.SendStreamOn();
    Logger::Log(LogLevel::Info, "AirPods high-resolution microphone stream started");
}

void AapMicrophoneStreamControl::StopStream()
{
    if (!streamOn.exchange(false))
        return;
    // The link is checked before each step, so when it drops between them the later step is
    // skipped.
    if (actions.IsConnected())
        actions.SendStreamOff();
    if (actions.IsConnected())
        actions.ResetA2dpTransport();
    Logger::Log(LogLevel::Info, "AirPods high-resolution microphone stream stopped");
}
} // namespace HushwaverCore
