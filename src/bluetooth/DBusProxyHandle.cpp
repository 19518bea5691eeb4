#include "bluetooth/DBusProxyHandle.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/Logger.h"

namespace HushwaverCore
{
namespace
{
thread_local int handlerDepth = 0;

// Destroys handles that were released on a D-Bus thread, where leaving the
// event loop would mean joining the very thread that runs. Owns its thread;
// joined at process exit.
class ProxyDisposer
{
public:
    static ProxyDisposer& Instance()
    {
        static ProxyDisposer instance;
        return instance;
    }

    void Add(DBusProxyHandle* handle)
    {
        std::lock_guard lock(mutex);
        if (!thread.joinable())
            thread = std::thread([this] { Run(); });
        pending.push_back(handle);
        condition.notify_all();
    }

    void Flush()
    {
        std::unique_lock lock(mutex);
        condition.wait(lock, [this] { return pending.empty() && !busy; });
    }

    ~ProxyDisposer()
    {
        {
            std::lock_guard lock(mutex);
            stopping = true;
            condition.notify_all();
        }
        if (thread.joinable())
            thread.join();
    }

private:
    void Run()
    {
        pthread_setname_np(pthread_self(), "dbus-disposer");
        std::unique_lock lock(mutex);
        while (true)
        {
            condition.wait(lock, [this] { return stopping || !pending.empty(); });
            if (pending.empty())
                return;
            DBusProxyHandle* handle = pending.front();
            pending.pop_front();
            busy = true;
            lock.unlock();
            delete handle;
            lock.lock();
            busy = false;
            condition.notify_all();
        }
    }

    std::mutex mutex;
    std::condition_variable condition;
    std::deque<DBusProxyHandle*> pending;
    bool busy = false;
    bool stopping = false;
    std::thread thread;
};
} // namespace

DBusProxyHandle::DBusProxyHandle(const std::string& objectPath)
    : connection(sdbus::createSystemBusConnection()),
      proxy(sdbus::createProxy(*connection, "org.bluez", objectPath))
{
}

void DBusProxyHandle::Start(const std::function<void()>& beforeLoop)
{
    proxy->finishRegistration();
    if (beforeLoop)
        beforeLoop();
    connection->enterEventLoopAsync();
    loopRunning = true;
}

DBusProxyHandle::~DBusProxyHandle()
{
    try
    {
        // The loop thread is joined first: no handler runs while the proxy
        // and the handlers it holds are destroyed.
        if (loopRunning)
            connection->leaveEventLoop();
        proxy.reset();
        connection.reset();
    }
    catch (const std::exception& e)
    {
        Logger::Log(LogLevel::Error, "Failed to close a BlueZ D-Bus connection: %s", e.what());
    }
}

std::shared_ptr<DBusProxyHandle> CreateDBusProxyHandle(const std::string& objectPath)
{
    return std::shared_ptr<DBusProxyHandle>(new DBusProxyHandle(objectPath), [](DBusProxyHandle* handle) {
        if (InDBusHandler())
            ProxyDisposer::Instance().Add(handle);
        else
            delete handle;
    });
}

bool InDBusHandler()
{
    return handlerDepth > 0;
}

void FlushDisposedDBusProxies()
{
    ProxyDisposer::Instance().Flush();
}

namespace Detail
{
DBusHandlerMark::DBusHandlerMark()
{
    ++handlerDepth;
}

DBusHandlerMark::~DBusHandlerMark()
{
    --handlerDepth;
}

void LogEscapedException(const char* what, const char* text)
{
    Logger::Log(LogLevel::Error, "Unexpected error in %s: %s", what, text);
}
} // namespace Detail
} // namespace HushwaverCore
