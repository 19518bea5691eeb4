#include <dlfcn.h>
#include <systemd/sd-bus.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bluetooth/BluezConnection.h"
#include "rigs/DBusDaemon.h"
#include "rigs/OutputCapture.h"
#include "rigs/Process.h"

using namespace HushwaverCore;
using namespace HushwaverRigs;
using namespace std::chrono_literals;

namespace
{
// Makes the signals that wake the BlueZ loop fail to send, as on a broken
// connection, and hands over a job while the first of them is on its way.
struct WakeFaults
{
    static constexpr int EveryTime = -1;

    std::mutex mutex;
    int failuresLeft = 0;
    std::function<void()> meanwhile; // run on another thread, once

    void Arm(int failures, std::function<void()> job)
    {
        std::lock_guard lock(mutex);
        failuresLeft = failures;
        meanwhile = std::move(job);
    }

    void Disarm() { Arm(0, nullptr); }
} wakeFaults;

bool IsWake(sd_bus_message* message)
{
    // The test does not link the library that sends; it asks the one loaded.
    using Get = const char* (*)(sd_bus_message*);
    static const auto member = reinterpret_cast<Get>(dlsym(RTLD_DEFAULT, "sd_bus_message_get_member"));
    static const auto interface = reinterpret_cast<Get>(dlsym(RTLD_DEFAULT, "sd_bus_message_get_interface"));
    if (member == nullptr || interface == nullptr)
        return false;
    const char* memberName = member(message);
    const char* interfaceName = interface(message);
    return memberName != nullptr && interfaceName != nullptr && std::strcmp(memberName, "Wake") == 0 &&
           std::strcmp(interfaceName, "org.hushwaver.BluezLoop") == 0;
}
} // namespace

extern "C" int sd_bus_send(sd_bus* bus, sd_bus_message* message, uint64_t* cookie)
{
    if (IsWake(message))
    {
        bool fail = false;
        std::function<void()> meanwhile;
        {
            std::lock_guard lock(wakeFaults.mutex);
            if (wakeFaults.failuresLeft != 0)
            {
                fail = true;
                if (wakeFaults.failuresLeft > 0)
                    --wakeFaults.failuresLeft;
                meanwhile = std::exchange(wakeFaults.meanwhile, nullptr);
            }
        }
        if (fail)
        {
            if (meanwhile)
            {
                // Another thread's post while this wake-up is on its way; a
                // post that waited for this one would not hold the test.
                std::promise<void> posted;
                auto done = posted.get_future();
                std::thread([meanwhile = std::move(meanwhile), posted = std::move(posted)]() mutable {
                    meanwhile();
                    posted.set_value();
                }).detach();
                done.wait_for(5s);
            }
            return -ENOTCONN;
        }
    }
    using Send = int (*)(sd_bus*, sd_bus_message*, uint64_t*);
    static const auto real = reinterpret_cast<Send>(dlsym(RTLD_NEXT, "sd_bus_send"));
    return real(bus, message, cookie);
}

// A job handed over while the wake-up of the loop is on its way sends no
// wake-up of its own. When that wake-up fails, the job is woken for all the
// same, without a later post; and when every wake-up fails, as on a broken
// connection, posting still ends, and what waits runs once a wake-up gets
// through.
TEST(BluezConnection, AJobHandedOverDuringAFailedWakeUpIsWokenFor)
{
    struct Row
    {
        const char* name;
        int failures;
    };
    const Row rows[] = {
        {"one wake-up fails", 1},
        {"every wake-up fails", WakeFaults::EveryTime},
    };
    PrivateBuses buses;
    OutputCapture output;
    auto connection = BluezConnection::Get();
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        std::mutex mutex;
        std::vector<std::string> ran;
        auto job = [&](const char* name) {
            return [&mutex, &ran, name] {
                std::lock_guard lock(mutex);
                ran.emplace_back(name);
            };
        };
        auto count = [&] {
            std::lock_guard lock(mutex);
            return ran.size();
        };
        wakeFaults.Arm(row.failures, [&] { connection->Post(job("meanwhile")); });
        auto posting = std::async(std::launch::async, [&] { connection->Post(job("first")); });
        const bool returned = posting.wait_for(5s) == std::future_status::ready;
        if (row.failures == 1)
        {
            EXPECT_TRUE(WaitUntil([&] { return count() == 2; })) << "both jobs wait for another post";
        }
        wakeFaults.Disarm();
        ASSERT_TRUE(returned) << "the post kept trying";
        connection->Post(job("after"));
        connection->Flush();
        std::lock_guard lock(mutex);
        EXPECT_EQ(ran, (std::vector<std::string>{"first", "meanwhile", "after"}));
    }
}
