#pragma once

#include <sys/types.h>

#include <ostream>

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

    // Holds nothing more than the footprint before: no more threads, the
    // same descriptors and bus connections. A pool thread names itself once
    // it first runs and counts among the others until then, which on a
    // starved machine can take a while: a reading taken meanwhile shows one
    // thread too many, so "before" may be one over and the count now one
    // under, and a check that reads now waits for the new thread to run.
    bool AddsNothingTo(const Footprint& before) const
    {
        return threads <= before.threads && descriptors == before.descriptors &&
               busConnections == before.busConnections;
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

// Whether a thread of the process pid (this process too) is asleep in a
// write to its descriptor fd: a pipe there is full, a terminal stopped.
bool WaitsToWrite(pid_t pid, int fd);
} // namespace HushwaverRigs
