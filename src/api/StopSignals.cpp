#include "api/StopSignals.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/Logger.h"
#include "core/Semaphore.h"
#include "core/StopDuties.h"

namespace HushwaverCore
{
namespace
{
constexpr int StopSignalNumbers[] = {SIGTERM, SIGINT, SIGHUP};

bool Ignored(int signal)
{
    struct sigaction current{};
    return sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// From the thread that got the signal and keeps the deadline to the thread
// that undoes what the stop duties undo, and back. Lives as long as the
// process; semaphores, because their waits take no lock and one of them
// takes a deadline.
struct Handover
{
    std::atomic<int> signal{0};
    std::atomic<StopDuties::Clock::rep> deadline{0};
    Semaphore begin;
    Semaphore done;
};

Handover& TheHandover()
{
    static Handover handover;
    return handover;
}

// Ends the process as the signal's default action does. Async-signal-safe
// calls only: nothing here waits for anything.
[[noreturn]] void EndAs(int signal)
{
    // The signal is raised while it is blocked here (and in every other
    // thread), and delivered to this thread as it is let through.
    struct sigaction defaultAction{};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    sigaction(signal, &defaultAction, nullptr);
    raise(signal);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    // Not reached: the default action of the stop signals ends the process.
    _exit(128 + signal);
}

// Waits for a stop signal, sets the deadline before anything else, hands the
// undoing to the other thread and ends the process when it is done or when
// the deadline has passed, whatever it is still doing. Nothing it calls
// waits for another thread's lock, the log's reader or a peer.
[[noreturn]] void KeepDeadline(sigset_t signals)
{
    int signal = 0;
    while (sigwait(&signals, &signal) != 0)
    {
    }
    const StopDuties::Clock::time_point deadline = StopDuties::Clock::now() + StopTimeLimit;
    Handover& handover = TheHandover();
    handover.signal = signal;
    handover.deadline = deadline.time_since_epoch().count();
    handover.begin.Post();
    handover.done.WaitUntil(deadline);
    EndAs(signal);
}

// Undoes what the stop duties undo once a stop has begun, and says so.
void Undo()
{
    Handover& handover = TheHandover();
    handover.begin.Wait();
    const int signal = handover.signal;
    const char* name = sigabbrev_np(signal);
    // A line that cannot go out at once (a log reader that does not read, a
    // line stuck in front of it) is left out.
    Logger::TryLog(LogLevel::Info, "Stopping on SIG%s", name != nullptr ? name : "?");
    StopDuties::Process().RunAll(StopDuties::Clock::time_point(StopDuties::Clock::duration(handover.deadline)));
    handover.done.Post();
}
} // namespace

void StopOnSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    bool any = false;
    for (int signal : StopSignalNumbers)
    {
        if (Ignored(signal))
            continue;
        sigaddset(&signals, signal);
        any = true;
    }
    if (!any)
        return;
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    TheHandover();
    // Both live as long as the process, which the first ends, and touch only
    // what lives as long (the handover, the logger and the stop duties).
    std::thread([] {
        pthread_setname_np(pthread_self(), "stop-duties");
        Undo();
    }).detach();
    std::thread([signals] {
        pthread_setname_np(pthread_self(), "stop-signals");
        KeepDeadline(signals);
    }).detach();
}
} // namespace HushwaverCore
