#pragma once

#include <chrono>

namespace HushwaverCore
{
// SIGTERM (logout, systemctl --user stop), SIGINT (Ctrl-C) and SIGHUP (a
// closed terminal) stop the service in order: what it changed outside itself
// is undone (StopDuties), and it ends as a process killed by the signal ends,
// so whoever supervises it sees what it saw before.

// The most a stop may take, counted from the signal: when it has passed, the
// signal's default action ends the process whatever the undoing is still
// doing, so a sound server that does not answer, a log reader that does not
// read or a thread stuck holding a lock holds the exit no longer.
inline constexpr std::chrono::milliseconds StopTimeLimit{1000};

// From now on the stop signals stop the service. Called once, before any
// other thread starts: the signals are blocked here and every thread started
// afterwards inherits the mask, so no signal handler ever runs and no call on
// any thread is interrupted; one thread of its own waits for them (sigwait)
// and keeps the deadline, another undoes, so a loop busy in a slow call does
// not hold the stop. A signal the process was started with ignored (SIGHUP
// under nohup) stays ignored.
void StopOnSignals();
} // namespace HushwaverCore
