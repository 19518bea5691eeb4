#include "bluetooth/BluezConnection.h"

#include <cstdlib>
#include <future>
#include <string>

#include "core/Disposer.h"
#include "core/Logger.h"

namespace HushwaverCore
{
namespace
{
// Every "PropertiesChanged" of BlueZ's objects, for all of them at once.
constexpr const char* PropertiesRule = "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',"
                                       "member='PropertiesChanged',path_namespace='/org/bluez'";
constexpr const char* ObjectManagerRule = "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.ObjectManager',"
                                          "path='/'";
// The bus tells who owns BlueZ's name: empty new owner when bluetoothd stops
// or crashes, a new one when it starts again.
constexpr const char* OwnerRule = "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                  "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.bluez'";
// A signal the connection sends to itself alone: it expects no reply, so the
// loop runs the jobs in a handler of its own, not inside a call's bookkeeping.
constexpr const char* WakePath = "/org/hushwaver/BluezLoop";
constexpr const char* WakeInterface = "org.hushwaver.BluezLoop";
constexpr const char* WakeMember = "Wake";

std::mutex currentMutex;
std::weak_ptr<BluezConnection> current;

// The library's error, with a text that says what is missing: still an
// sdbus::Error for whoever catches those.
class NoSystemBus : public sdbus::Error
{
public:
    explicit NoSystemBus(const sdbus::Error& cause)
        : sdbus::Error(cause.getName(), cause.getMessage()), text(cause.getMessage() + Explanation())
    {
    }
    const char* what() const noexcept override { return text.c_str(); }

private:
    static std::string Explanation()
    {
        const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        return std::string(": no D-Bus system bus at ") +
               (address != nullptr && address[0] != '\0' ? address : "unix:path=/run/dbus/system_bus_socket") +
               "; the service needs the system bus with BlueZ (bluetoothd) on it";
    }

    std::string text;
};

std::unique_ptr<sdbus::IConnection> OpenSystemBus()
{
    try
    {
        return sdbus::createSystemBusConnection();
    }
    catch (const sdbus::Error& error)
    {
        throw NoSystemBus(error);
    }
}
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
    : connection(OpenSystemBus()), uniqueName(connection->getUniqueName()),
      waker(sdbus::createObject(*connection, WakePath))
{
    matches.push_back(connection->addMatch(
        PropertiesRule, [this](sdbus::Message& message) { Dispatch(message.getPath(), message); }));
    matches.push_back(connection->addMatch(
        ObjectManagerRule, [this](sdbus::Message& message) { Dispatch(message.getMemberName(), message); }));
    matches.push_back(
        connection->addMatch(OwnerRule, [this](sdbus::Message& message) { Dispatch(OwnerChangedKey, message); }));
    const std::string wakeRule = std::string("type='signal',sender='") + uniqueName + "',path='" + WakePath +
                                 "',interface='" + WakeInterface + "',member='" + WakeMember + "'";
    matches.push_back(connection->addMatch(wakeRule, [this](sdbus::Message&) { RunJobs(); }));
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
        matches.clear();
        waker.reset();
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
        lines->Post([why = std::string(e.what())] {
            Logger::Log(LogLevel::Error, "The BlueZ D-Bus event loop ended: %s", why.c_str());
        });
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
            // A wake-up on its way already: the job counts on it.
            handedOverDuringWake = !wake;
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
    while (true)
    {
        try
        {
            sdbus::Signal wake = waker->createSignal(WakeInterface, WakeMember);
            wake.setDestination(uniqueName);
            waker->emitSignal(wake);
            return;
        }
        catch (const sdbus::Error& e)
        {
            lines->Post([why = std::string(e.what())] {
                Logger::Log(LogLevel::Error, "Failed to wake the BlueZ D-Bus event loop: %s", why.c_str());
            });
        }
        // Jobs handed over while this wake-up was on its way sent none of
        // their own: they get another. Else the connection is broken, and its
        // loop ends and runs what is left; or the next job handed over tries
        // again. Each new try is for jobs handed over during the last one, so
        // a connection that stays broken ends the tries with its posts.
        std::lock_guard lock(jobsMutex);
        wakePending = std::exchange(handedOverDuringWake, false) && !loopEnded;
        if (!wakePending)
            return;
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
            lines->Post([why = std::string(e.what())] {
                Logger::Log(LogLevel::Error, "Unexpected error in a BlueZ D-Bus job: %s", why.c_str());
            });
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

uint64_t BluezConnection::Watch(const std::string& key, MessageHandler handler)
{
    std::lock_guard lock(watchMutex);
    uint64_t id = ++lastWatchId;
    watchers[key].push_back(Watcher{id, std::make_shared<MessageHandler>(std::move(handler))});
    return id;
}

void BluezConnection::Unwatch(const std::string& key, uint64_t id)
{
    std::shared_ptr<MessageHandler> removed; // destroyed outside the lock
    std::lock_guard lock(watchMutex);
    auto it = watchers.find(key);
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

void BluezConnection::Dispatch(const std::string& key, sdbus::Message& message)
{
    std::shared_ptr<MessageHandler> first;
    std::vector<std::shared_ptr<MessageHandler>> more;
    {
        std::lock_guard lock(watchMutex);
        auto it = watchers.find(key);
        if (it == watchers.end())
            return;
        first = it->second.front().handler;
        for (size_t i = 1; i < it->second.size(); ++i)
            more.push_back(it->second[i].handler);
    }
    // A handler only reads the message and hands its work on; what escapes
    // it must not reach the library.
    auto deliver = [&](MessageHandler& handler) {
        try
        {
            handler(message);
        }
        catch (const std::exception& e)
        {
            lines->Post([member = message.getMemberName(), path = message.getPath(), why = std::string(e.what())] {
                Logger::Log(LogLevel::Error, "Failed to handle BlueZ %s for %s: %s", member.c_str(), path.c_str(),
                            why.c_str());
            });
        }
    };
    deliver(*first);
    for (auto& handler : more)
    {
        message.rewind(true);
        deliver(*handler);
    }
}
} // namespace HushwaverCore
