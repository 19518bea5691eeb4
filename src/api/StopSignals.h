#pragma once

#include <signal.h>

#include <chrono>

namespace HushwaverCore
{
// SIGTERM (logout, systemctl --user stop), SIGINT (Ctrl-C) and SIGHUP (a
// closed terminal) stop the service in order: what it changed outside itself
// is undone (StopDuties), and it ends as a process killed by the signal ends,
// so whoever supervises it sees what it saw before.

// The most the undoing may take: a sound server that does not answer holds
// the exit no longer.
inline constexpr std::chrono::milliseconds StopTimeLimit{1000};

// Blocks the stop signals in the calling thread, which has not started any
// other thread yet: every thread started afterwards inherits the mask, so the
// signals wait for the loop that reads them. A signal the process was started
// with ignored (SIGHUP under nohup) stays ignored and is left out.
sigset_t BlockStopSignals();

// Runs the stop duties for at most StopTimeLimit, then ends the process with
// the signal's default action.
[[noreturn]] void StopOnSignal(int signal);
} // namespace HushwaverCore
