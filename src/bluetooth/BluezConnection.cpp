#include "bluetooth/BluezConnection.h"

#include <future>

#include "core/Disposer.h"
#include "core/Logger.h"

namespace HushwaverCore
{
namespace
{
// Every "PropertiesChanged" of BlueZ's objects, for all of them at once.
constexpr const char* PropertiesRule = "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',"
                                       "member='PropertiesChanged',path_namespace='/org/bluez'";
// The bus answers a ping at once; the answer wakes the loop for its jobs.
constexpr auto WakeTimeout = std::chrono::seconds(10);

std::mutex currentMutex;
std::weak_ptr<BluezConnection> current;
} // namespace

std::shared_ptr<BluezConnection> BluezConnection::Get()
{
    if (auto existing = Current())
        return existing;
    // Made outside the lock, which the loop thread of the connection of the
    // moment takes too (devices made there), while the library holds the
    // connection's own lock. Its loop thread cannot join itself: a last
    // reference dropped there is finished by the disposer thread.
    std::shared_ptr<BluezConnection> made(new BluezConnection(), [](BluezConnection* connection) {
        if (connection->OnLoopThread())
            Disposer::Dispose([connection] { delete connection; });
        else
            delete connection;
    });
    std::lock_guard lock(currentMutex);
    if (auto existing = current.lock())
        return existing; // another thread was quicker: ours goes once the lock is released
    current = made;
    return made;
}

std::shared_ptr<BluezConnection> BluezConnection::Current()
{
    std::lock_guard lock(currentMutex);
    return current.lock();
}

BluezConnection::BluezConnection()
    : connection(sdbus::createSystemBusConnection()),
      busDriver(sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus"))
{
    propertiesMatch = connection->addMatch(PropertiesRule, [this](sdbus::Message& message) { Dispatch(message); });
    loopThread = std::thread([this] { Loop(); });
    loopThreadId = loopThread.get_id();
}

BluezConnection::~BluezConnection()
{
    try
    {
        connection->leaveEventLoop();
    }
    catch (const std::exception& e)
    {
        Logger::Log(LogLevel::Error, "Failed to stop the BlueZ D-Bus event loop: %s", e.what());
    }
    if (loopThread.joinable())
        loopThread.join();
    RunJobs();
    try
    {
        propertiesMatch.reset();
        busDriver.reset();
        connection.reset();
    }
    catch (const std::exception& e)
    {
        Logger::Log(LogLevel::Error, "Failed to close a BlueZ D-Bus connection: %s", e.what());
    }
}

bool BluezConnection::OnLoopThread() const
{
    return std::this_thread::get_id() == loopThreadId.load();
}

void BluezConnection::Loop()
{
    loopThreadId = std::this_thread::get_id();
    try
    {
        connection->enterEventLoop();
    }
    catch (const std::exception& e)
    {
        Logger::Log(LogLevel::Error, "The BlueZ D-Bus event loop ended: %s", e.what());
    }
    {
        std::lock_guard lock(jobsMutex);
        loopEnded = true;
    }
    // From here on jobs run where they are handed over: no handler runs any more.
    RunJobs();
}

void BluezConnection::Post(std::function<void()> job)
{
    bool wake = false;
    {
        std::lock_guard lock(jobsMutex);
        if (!loopEnded)
        {
            jobs.push_back(std::move(job));
            wake = !std::exchange(wakePending, true);
            job = nullptr;
        }
    }
    if (job)
        job(); // the loop has ended: no handler runs any more
    else if (wake)
        Wake();
}

void BluezConnection::Wake()
{
    try
    {
        busDriver->callMethodAsync("Ping").onInterface("org.freedesktop.DBus.Peer").withTimeout(WakeTimeout)
            .uponReplyInvoke([this](const sdbus::Error*) { RunJobs(); });
    }
    catch (const sdbus::Error& e)
    {
        // The connection is broken: its loop ends and runs what is left.
        Logger::Log(LogLevel::Error, "Failed to wake the BlueZ D-Bus event loop: %s", e.what());
    }
}

void BluezConnection::RunJobs()
{
    std::vector<std::function<void()>> batch;
    {
        std::lock_guard lock(jobsMutex);
        batch.swap(jobs);
        wakePending = false;
    }
    for (auto& job : batch)
    {
        try
        {
            job();
        }
        catch (const std::exception& e)
        {
            Logger::Log(LogLevel::Error, "Unexpected error in a BlueZ D-Bus job: %s", e.what());
        }
        job = nullptr; // what it holds goes here, on this thread
    }
}

void BluezConnection::Run(const std::function<void()>& job)
{
    if (OnLoopThread())
    {
        job();
        return;
    }
    std::promise<void> done;
    std::future<void> result = done.get_future();
    Post([&job, &done] {
        try
        {
            job();
            done.set_value();
        }
        catch (...)
        {
            done.set_exception(std::current_exception());
        }
    });
    result.get();
}

void BluezConnection::Flush()
{
    Run([] {});
}

uint64_t BluezConnection::Watch(const std::string& path, MessageHandler handler)
{
    std::lock_guard lock(watchMutex);
    uint64_t id = ++lastWatchId;
    watchers[path].push_back(Watcher{id, std::make_shared<MessageHandler>(std::move(handler))});
    return id;
}

void BluezConnection::Unwatch(const std::string& path, uint64_t id)
{
    std::shared_ptr<MessageHandler> removed; // destroyed outside the lock
    std::lock_guard lock(watchMutex);
    auto it = watchers.find(path);
    if (it == watchers.end())
        return;
    auto& list = it->second;
    for (auto entry = list.begin(); entry != list.end(); ++entry)
    {
        if (entry->id == id)
        {
            removed = std::move(entry->handler);
            list.erase(entry);
            break;
        }
    }
    if (list.empty())
        watchers.erase(it);
}

void BluezConnection::Dispatch(sdbus::Message& message)
{
    std::shared_ptr<MessageHandler> first;
    std::vector<std::shared_ptr<MessageHandler>> more;
    {
        std::lock_guard lock(watchMutex);
        auto it = watchers.find(message.getPath());
        if (it == watchers.end())
            return;
        first = it->second.front().handler;
        for (size_t i = 1; i < it->second.size(); ++i)
            more.push_back(it->second[i].handler);
    }
    (*first)(message);
    for (auto& handler : more)
    {
        message.rewind(true);
        (*handler)(message);
    }
}
} // namespace HushwaverCore
