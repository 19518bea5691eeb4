#include "core/SerialQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "rigs/OutputCapture.h"

using namespace HushwaverCore;
using namespace HushwaverRigs;
using namespace std::chrono_literals;

namespace
{
// Holds a queue's thread until released; released at the end of the test
// whatever happened.
class Gate
{
public:
    ~Gate() { Open(); }
    void Open()
    {
        std::lock_guard lock(mutex);
        if (!opened)
        {
            opened = true;
            promise.set_value();
        }
    }
    std::function<void()> Hold()
    {
        return [future = future] { future.wait_for(20s); };
    }

private:
    std::mutex mutex;
    bool opened = false;
    std::promise<void> promise;
    std::shared_future<void> future = promise.get_future().share();
};
} // namespace

// Jobs run one at a time, in the order posted, also those posted from a job.
TEST(SerialQueue, JobsRunOneAtATimeInOrder)
{
    auto queue = SerialQueue::Create("test queue");
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 500; ++i)
        queue->Post([&, i] {
            if (inside.fetch_add(1) != 0)
                overlapped = true;
            EXPECT_TRUE(queue->InJob());
            {
                std::lock_guard lock(mutex);
                order.push_back(i);
            }
            if (i == 499)
                queue->Post([&] {
                    std::lock_guard lock(mutex);
                    order.push_back(500);
                });
            --inside;
        });
    queue->Drain();
    queue->Drain(); // the job posted last, from a job
    std::vector<int> expected(501);
    for (int i = 0; i <= 500; ++i)
        expected[i] = i;
    EXPECT_EQ(order, expected);
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(queue->InJob());
}

// A queue whose job waits holds up its own jobs only: however many queues
// are stuck, another queue's job runs at once.
TEST(SerialQueue, AStuckQueueHoldsUpOnlyItself)
{
    Gate gate;
    std::vector<std::shared_ptr<SerialQueue>> stuck;
    for (int i = 0; i < 6; ++i)
    {
        stuck.push_back(SerialQueue::Create("stuck queue"));
        stuck.back()->Post(gate.Hold());
    }
    std::atomic<bool> behind{false};
    stuck[0]->Post([&] { behind = true; });

    auto free = SerialQueue::Create("free queue");
    std::promise<std::chrono::steady_clock::time_point> ran;
    auto ranAt = ran.get_future();
    const auto posted = std::chrono::steady_clock::now();
    free->Post([&] { ran.set_value(std::chrono::steady_clock::now()); });
    ASSERT_EQ(ranAt.wait_for(5s), std::future_status::ready);
    EXPECT_LT(ranAt.get() - posted, 1s);
    EXPECT_FALSE(behind);

    gate.Open();
    stuck[0]->Drain();
    EXPECT_TRUE(behind);
    for (auto& queue : stuck)
        queue->Drain();
}

// What a job throws is logged and the jobs behind it still run; Drain from a
// job of the queue itself does not wait for itself.
TEST(SerialQueue, AThrowingJobStopsNothing)
{
    OutputCapture output;
    auto queue = SerialQueue::Create("test queue");
    std::atomic<int> ran{0};
    queue->Post([] { throw std::runtime_error("broken"); });
    queue->Post([&] {
        queue->Drain();
        ++ran;
    });
    queue->Drain();
    EXPECT_EQ(ran, 1);
    EXPECT_NE(output.Out().find("Unexpected error in test queue: broken"), std::string::npos) << output.Out();
}

// Threads post to many queues in bursts with pauses between, so the pool's
// threads fall asleep and are woken again many times over: every job runs
// once, and each poster's jobs of one queue in the order posted.
TEST(SerialQueue, EveryJobOfManyPostersRunsOnceInOrder)
{
    constexpr int Queues = 40;
    constexpr int Posters = 6;
    constexpr int Rounds = 200;
    std::vector<std::shared_ptr<SerialQueue>> queues;
    for (int q = 0; q < Queues; ++q)
        queues.push_back(SerialQueue::Create("test queue"));
    // Each queue's list is touched only by its own jobs, one at a time.
    std::vector<std::vector<int>> seen(Queues);
    std::vector<std::thread> posters;
    for (int p = 0; p < Posters; ++p)
        posters.emplace_back([&, p] {
            std::mt19937 random(static_cast<unsigned>(p));
            for (int round = 0; round < Rounds; ++round)
            {
                const int q = static_cast<int>(random() % Queues);
                queues[q]->Post([&seen, q, value = p * Rounds + round] { seen[q].push_back(value); });
                if (random() % 4 == 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(random() % 400));
            }
        });
    for (auto& poster : posters)
        poster.join();
    size_t total = 0;
    for (int q = 0; q < Queues; ++q)
    {
        queues[q]->Drain();
        std::vector<int> last(Posters, -1);
        for (int value : seen[q])
        {
            EXPECT_GT(value % Rounds, last[value / Rounds]) << "queue " << q;
            last[value / Rounds] = value % Rounds;
        }
        total += seen[q].size();
    }
    EXPECT_EQ(total, static_cast<size_t>(Posters * Rounds));
}
