#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "core/SerialQueue.h"

namespace HushwaverCore
{
// Lets work handed to other threads reach its object only while the object
// lives. The work holds the line (a shared pointer) and runs through Enter;
// the object's destructor calls End, which waits for the work inside and
// turns away all that comes later. Work may enter again from inside; End must
// not be called from inside.
class Lifeline
{
public:
    static std::shared_ptr<Lifeline> Create() { return std::make_shared<Lifeline>(); }

    // Hands work to the queue, where it runs through the line.
    static void Post(const std::shared_ptr<Lifeline>& line, SerialQueue& queue, std::function<void()> work)
    {
        queue.Post([line, work = std::move(work)] { line->Enter(work); });
    }

    // Runs work unless the line has ended; false when it had.
    template <typename Work>
    bool Enter(Work&& work)
    {
        {
            std::lock_guard lock(mutex);
            if (ended)
                return false;
            ++inside;
        }
        struct Leave
        {
            Lifeline& line;
            ~Leave()
            {
                std::lock_guard lock(line.mutex);
                if (--line.inside == 0)
                    line.idle.notify_all();
            }
        } leave{*this};
        work();
        return true;
    }

    void End()
    {
        std::unique_lock lock(mutex);
        ended = true;
        idle.wait(lock, [this] { return inside == 0; });
    }

private:
    std::mutex mutex;
    std::condition_variable idle;
    bool ended = false;
    int inside = 0;
};
} // namespace HushwaverCore
