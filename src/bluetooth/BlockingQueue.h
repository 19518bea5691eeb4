#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace HushwaverCore
{
// Outgoing packets of one Client. Closing wakes the writer; packets still
// queued stay until they are taken out or the queue is destroyed, so they go
// out first once the queue is opened again.
class BlockingQueue
{
public:
    BlockingQueue() = default;
    ~BlockingQueue();
    BlockingQueue(const BlockingQueue&) = delete;
    BlockingQueue& operator=(const BlockingQueue&) = delete;

    void Push(const std::vector<uint8_t>& bytes);
    // Waits for a packet; nothing once the queue is closed, even with packets left.
    std::optional<std::vector<uint8_t>> Pop();
    void Close();
    void Open();

private:
    std::deque<std::vector<uint8_t>> packets;
    std::mutex mutex;
    std::condition_variable condition;
    bool closed = false;
};
} // namespace HushwaverCore
