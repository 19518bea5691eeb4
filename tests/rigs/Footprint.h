#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rigs/Process.h"

namespace HushwaverRigs
{
// Built with a sanitizer (and so is the service): its shadow memory and
// quarantine grow with every allocation, so resident memory says nothing.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool SanitizedBuild = true;
#else
inline constexpr bool SanitizedBuild = false;
#endif

// What a process holds, read from /proc and from the system bus.
struct Footprint
{
    size_t threads = 0;     // but the work queues' pool, which comes and goes with work
    size_t poolThreads = 0; // not compared: threads named "serial-queue"
    size_t descriptors = 0;
    size_t busConnections = 0; // its connections to the system bus, as the bus daemon knows them
    long residentKb = 0;       // not compared: it moves on its own

    // Holds nothing more than the footprint before: no more threads,
    // descriptors or bus connections. A reading shows for a moment what has
    // just ended (see KernelLag) and what is on its way: a pool thread names
    // itself once it first runs and counts among the others until then,
    // which on a starved machine can take a while. So "before" may be one
    // over, and the count now one under; a check that reads now waits, with
    // HoldsNoMoreThan, for what has ended to be gone.
    bool AddsNothingTo(const Footprint& before) const
    {
        return threads <= before.threads && descriptors <= before.descriptors &&
               busConnections <= before.busConnections;
    }
};

// What the work queues' pool may hold apart from the objects it serves: its
// threads' stacks and malloc arenas (each thread that allocates gets one, and
// the objects made on it live there), and what a burst of work left resident.
// The pool stays small however many objects it serves: a few threads, more
// for a while when jobs are slow (a loaded machine, a sanitizer), never one
// per object.
constexpr long PoolAllowanceKb = 3072;
constexpr size_t PoolThreadsAtMost = 16;

// The footprint of the process pid now; the system bus is the one that
// DBUS_SYSTEM_BUS_ADDRESS names.
Footprint FootprintOf(pid_t pid);

std::ostream& operator<<(std::ostream& out, const Footprint& footprint);

// What the kernel shows of an end comes a moment after the end: join()
// returns before the kernel takes the thread out of /proc/<pid>/task (it
// wakes the joiner first, and the thread still has its exit to run), a
// descriptor is gone from /proc/<pid>/fd and its socket's far end hears the
// hang-up only once every holder has let go, and a process signalled to
// stop runs on until each of its threads has taken the signal. A check that
// reads such a thing right after a join, a close or a kill waits for it
// within this bound (the kernel gives no notice), and fails with the last
// reading when it never comes. A moment on a quiet machine; the bound is for
// one whose every core is busy.
inline constexpr std::chrono::milliseconds KernelLag = 5s;

// Waits until read() gives expected, within the bound; the failure tells the
// last reading.
template <typename Read, typename Value>
::testing::AssertionResult Settles(Read read, const Value& expected, std::chrono::milliseconds bound = KernelLag)
{
    auto last = read();
    if (last == expected || WaitUntil([&] { return (last = read()) == expected; }, bound))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "still " << ::testing::PrintToString(last) << " after "
                                         << bound.count() << " ms, not " << ::testing::PrintToString(expected);
}

// The process pid holds nothing more than before, once what it let go is
// gone (and any pool thread on its way has started), within the bound.
::testing::AssertionResult HoldsNoMoreThan(pid_t pid, const Footprint& before,
                                           std::chrono::milliseconds bound = Patience);

// The names of the threads of the process pid as /proc lists them now, and
// how many of them have the given one.
std::vector<std::string> ThreadNames(pid_t pid);
size_t ThreadsNamed(const std::string& name, pid_t pid = ::getpid());

// Whether every thread of the process pid is stopped (by SIGSTOP or the
// like); false for a process that has ended.
bool Stopped(pid_t pid);

// Whether a thread of the process pid (this process too) is asleep in a
// write to its descriptor fd: a pipe there is full, a terminal stopped.
bool WaitsToWrite(pid_t pid, int fd);

// Whether the thread task of this process is asleep in a futex wait, as one
// is that joins another thread, waits for a lock held elsewhere or for a
// condition; false for a thread that runs or has ended.
bool WaitsOnAFutex(pid_t task);
} // namespace HushwaverRigs
