#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace HushwaverCore
{
// The restarts of a BLE scan after the adapter is powered on: each runs on a
// named thread of its own after a delay. The owner calls Stop before anything
// a restart touches goes away; it cuts the waits short and joins every thread.
class ScanRestarts
{
public:
    ScanRestarts(std::string threadName, std::chrono::milliseconds delay);
    ~ScanRestarts();
    ScanRestarts(const ScanRestarts&) = delete;
    ScanRestarts& operator=(const ScanRestarts&) = delete;

    // Runs restart after the delay unless Stop comes first. Does not block, so
    // it may be called on a D-Bus thread: finished restarts are joined here,
    // one still running is left to Stop (it may be waiting for that thread).
    void Schedule(std::function<void()> restart);
    // Nothing is scheduled afterwards. Not to be called from a restart or on a
    // D-Bus thread a restart may wait for.
    void Stop();

private:
    struct Restart
    {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    std::string threadName;
    std::chrono::milliseconds delay;
    std::mutex mutex;
    std::condition_variable condition;
    bool stopping = false;
    std::list<Restart> restarts;
};
} // namespace HushwaverCore
