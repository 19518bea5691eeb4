#include "bluetooth/DBusProxyHandle.h"

#include "bluetooth/BluezConnection.h"
#include "core/Disposer.h"
#include "core/Logger.h"

namespace HushwaverCore
{
namespace
{
thread_local int handlerDepth = 0;
} // namespace

DBusProxyHandle::DBusProxyHandle(std::shared_ptr<BluezConnection> connection, const std::string& objectPath)
    : connection(std::move(connection)), proxy(sdbus::createProxy(this->connection->Connection(), "org.bluez", objectPath))
{
}

void DBusProxyHandle::AddMatch(const std::string& rule, sdbus::message_handler handler)
{
    matches.push_back(connection->Connection().addMatch(rule, std::move(handler)));
}

DBusProxyHandle::~DBusProxyHandle()
{
    try
    {
        // On the loop thread, outside any handler: dropping the handlers is safe here.
        proxy.reset();
        matches.clear();
    }
    catch (const std::exception& e)
    {
        Logger::Log(LogLevel::Error, "Failed to release a BlueZ D-Bus proxy: %s", e.what());
    }
}

std::shared_ptr<DBusProxyHandle> CreateDBusProxyHandle(const std::string& objectPath,
                                                       const std::function<void(DBusProxyHandle&)>& setup)
{
    std::shared_ptr<BluezConnection> connection = BluezConnection::Get();
    std::shared_ptr<DBusProxyHandle> handle(new DBusProxyHandle(connection, objectPath), [](DBusProxyHandle* handle) {
        std::shared_ptr<BluezConnection> loop = handle->connection;
        if (loop->OnLoopThread())
            loop->Post([handle] { delete handle; });
        else
            loop->Run([handle] { delete handle; });
    });
    connection->Run([&] {
        if (setup)
            setup(*handle);
        handle->proxy->finishRegistration();
    });
    return handle;
}

bool InDBusHandler()
{
    return handlerDepth > 0;
}

void FlushDisposedDBusProxies()
{
    if (auto connection = BluezConnection::Current(); connection && !connection->OnLoopThread())
        connection->Flush();
    // A connection whose last holder went on its loop thread is closed there.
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
