#include "api/StopSignals.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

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
} // namespace

sigset_t BlockStopSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : StopSignalNumbers)
        if (!Ignored(signal))
            sigaddset(&signals, signal);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    return signals;
}

void StopOnSignal(int signal)
{
    const char* name = sigabbrev_np(signal);
    Logger::Log(LogLevel::Info, "Stopping on SIG%s", name != nullptr ? name : "?");
    StopDuties::Process().RunAll(StopDuties::Clock::now() + StopTimeLimit);

    // The default action, taken by this thread: the signal is raised while it
    // is blocked here (and in every other thread) and delivered as it is let
    // through.
    struct sigaction defaultAction{};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    sigaction(signal, &defaultAction, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    raise(signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    // Not reached for the stop signals, whose default action ends the process.
    _exit(128 + signal);
}
} // namespace HushwaverCore
