#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace HushwaverCore
{
// The work of one object, run one job at a time in the order it was posted,
// on the threads of one process-wide pool. A queue costs no thread while it
// has no work, and a job that waits (a slow peer, a frozen sound server)
// holds up only the jobs behind it in its own queue: when every thread is held
// by a job that waits, a queue that has waited longer than a moment gets a new
// one, up to a ceiling. Idle threads end after a while. At a normal exit no
// job starts any more.
//
// What a job throws is logged, with the queue's name. The queue lives while
// anyone holds it; the pool holds it while it has work.
class SerialQueue : public std::enable_shared_from_this<SerialQueue>
{
public:
    // name: a literal, for the log ("%s job failed: %s").
    static std::shared_ptr<SerialQueue> Create(const char* name);

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Never waits; from any thread, also from one of this queue's jobs (the
    // new job runs after the current one).
    void Post(std::function<void()> job);
    // Waits until every job posted so far has run. Returns at once when
    // called from one of this queue's own jobs, which cannot wait for itself,
    // and at the process's exit, when jobs no longer run.
    void Drain();
    // Orders this queue after another: from now on this queue runs nothing
    // until every job posted to earlier so far has run (earlier's own work
    // opens it, so no thread waits meanwhile). Jobs posted here in between
    // wait their turn. Any number of queues may be followed at once.
    // Throws std::logic_error, and changes nothing, when earlier is this
    // queue or still waits for it, however indirectly: this queue would then
    // wait for its own work and never run again.
    void Follow(SerialQueue& earlier);
    // True while no job waits or runs (a job posted meanwhile may follow).
    bool Idle() const;
    // True on the thread that runs one of this queue's jobs now.
    bool InJob() const;
    // True while the calling thread runs a job of any queue.
    static bool InAnyJob();

    // The pool's threads now, for tests and footprints; they are named
    // "serial-queue".
    static size_t PoolThreads();
    static constexpr const char* ThreadName = "serial-queue";
    // At most this many threads run jobs: the two the pool starts with, and
    // one for each queue stuck at once, which is a headset waiting on its
    // earbuds or on a frozen sound server; ten is more headsets than a
    // desktop pairs. Past it, work waits for a thread to come free, and a
    // line says so.
    static constexpr size_t MaxThreads = 12;

private:
    explicit SerialQueue(const char* name);
    friend class SerialQueuePool;
    // Runs the jobs waiting now and those posted while they run, and says how
    // many; finished is false when more arrived than one turn takes, or the
    // pool closed (the pool schedules the queue again). Counts every job it
    // starts in started.
    size_t RunTurn(bool& finished, std::atomic<uint64_t>& started, const std::atomic<bool>& closed);

    const char* name;
    mutable std::mutex mutex; // guards jobs, next and scheduled
    // Waiting jobs from next on; an empty vector holds no memory, which
    // counts with hundreds of queues that are idle nearly all the time.
    std::vector<std::function<void()>> jobs;
    size_t next = 0;
    bool scheduled = false; // handed to the pool and not yet given back
    size_t closedBy = 0;    // queues this one follows whose jobs have not all run
};
} // namespace HushwaverCore
