/*
 * Passes byte packets from Push to a waiting Pop through a deque under one mutex. Close sets a
 * flag and wakes every waiter, and Pop returns nothing until Open clears it.
 */
#include "bluetooth/BlockingQueue.h"

#include "core/Logger.h"

namespace HushwaverCore
{
BlockingQueue::~BlockingQueue()
{
    Close();
    Logger::Log(LogLevel::Debug, "~BlockingQueue");
}

void BlockingQueue::Push(const std::vector<uint8_t>& bytes)
{
    {
        std::lock_guard lock(mutex);
        packets.push_back(bytes);
    }
    // The notify comes after the lock is released, so the woken Pop does not block on it.
    condition.notify_one();
}

std::optional<std::vector<uint8_t>> BlockingQueue::Pop()
{
    std::unique_lock lock(mutex);
    condition.wait(lock, [this] { return closed || !packets.empty(); });
    if (closed)
        return std::nullopt;
    std::vector<uint8_t> packet = std::move(packets.front());
    packets.pop_front();
    return packet;
}

void BlockingQueue::Close()
{
    {
        std::lock_guard lock(mutex);
        closed = true;
    }
    condition.notify_all();
}

void BlockingQueue::Open()
{
    std::lock_guard lock(mutex);
    closed = false;
}
} // namespace HushwaverCore
