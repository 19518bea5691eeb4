#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>

#include "core/Event.h"

namespace HushwaverCore
{
// What the service undoes when it is stopped. A duty is held by whoever made
// the change it undoes (a module loaded into the sound server, a volume
// lowered), for as long as that change stands. A duty keeps by value all it
// needs: it runs on a thread of its own and may outlive its holder.
class StopDuties
{
public:
    using Clock = std::chrono::steady_clock;

    // The duties of this process.
    static StopDuties& Process();

    StopDuties() = default;
    StopDuties(const StopDuties&) = delete;
    StopDuties& operator=(const StopDuties&) = delete;

    // Held until the subscription goes. While RunAll runs, a new duty runs at
    // once on the adding thread instead.
    [[nodiscard]] Subscription Add(std::function<void()> duty);

    // Runs every duty held now, each on a thread of its own, and waits until
    // all are done or the deadline has passed: a sound server that does not
    // answer holds nobody past it. True when all were done in time; a duty
    // that throws counts as done.
    bool RunAll(Clock::time_point deadline);

    // True while RunAll runs: what the stop itself sets off (a recording
    // that ends with the virtual microphone) must not start changes of its own.
    bool Stopping();

    size_t Count();

private:
    void Remove(unsigned long id);

    std::mutex mutex;
    unsigned long lastId = 0;
    std::map<unsigned long, std::function<void()>> duties;
    bool running = false;
};
} // namespace HushwaverCore
