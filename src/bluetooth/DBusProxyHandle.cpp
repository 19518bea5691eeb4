#include "bluetooth/DBusProxyHandle.h"

#include "core/Disposer.h"
#include "core/Logger.h"

namespace HushwaverCore
{
namespace
{
thread_local int handlerDepth = 0;
} // namespace

DBusProxyHandle::DBusProxyHandle(const std::string& objectPath)
    : connection(sdbus::createSystemBusConnection()),
      proxy(sdbus::createProxy(*connection, "org.bluez", objectPath))
{
}

void DBusProxyHandle::AddMatch(const std::string& rule, sdbus::message_handler handler)
{
    matches.push_back(connection->addMatch(rule, std::move(handler)));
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
        matches.clear();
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
            Disposer::Dispose([handle] { delete handle; });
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
    Disposer::Flush();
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
