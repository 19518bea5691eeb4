#include "api/StopSignals.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <thread>

#include "core/Logger.h"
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

// Undoes what the stop duties undo, for at most StopTimeLimit, then ends the
// process with the signal's default action.
[[noreturn]] void Stop(int signal)
{
    const char* name = sigabbrev_np(signal);
    Logger::Log(LogLevel::Info, "Stopping on SIG%s", name != nullptr ? name : "?");
    StopDuties::Process().RunAll(StopDuties::Clock::now() + StopTimeLimit);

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
    // It lives as long as the process, which it ends, and touches only what
    // lives as long (the logger and the stop duties).
    std::thread([signals] {
        pthread_setname_np(pthread_self(), "stop-signals");
        int signal = 0;
        while (sigwait(&signals, &signal) != 0)
        {
        }
        Stop(signal);
    }).detach();
}
} // namespace HushwaverCore
