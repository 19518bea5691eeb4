/*
 * Creates proxies on BlueZ objects over the shared connection and makes sure each one is destroyed
 * on that connection's loop thread. The factory's deleter posts the deletion when the last holder
 * is on the loop thread, and runs it there and waits otherwise. The destructor drops the proxy and
 * logs whatever that throws.
 */
#include "bluetooth/DBusProxyHandle.h"

#include "bluetooth/BluezConnection.h"
#include "core/Disposer.h"
#include "core/Logger.h"

namespace HushwaverCore
{
DBusProxyHandle::DBusProxyHandle(std::shared_ptr<BluezConnection> connection, const std::string& objectPath)
    : connection(std::move(connection)), proxy(sdbus::createProxy(this->connection->Connection(), "org.bluez", objectPath))
{
}

DBusProxyHandle::~DBusProxyHandle()
{
    // A destructor must not let an exception escape, so a failing release is only logged.
    try
    {
        // On the loop thread, outside any reply handler.
        proxy.reset();
    }
    catch (const std::exception& e)
    {
        Logger::Log(LogLevel::Error, "Failed to release a BlueZ D-Bus proxy: %s", e.what());
    }
}

std::shared_ptr<DBusProxyHandle> CreateDBusProxyHandle(const std::string& objectPath)
{
    std::shared_ptr<BluezConnection> connection = BluezConnection::Get();
    return std::shared_ptr<DBusProxyHandle>(new DBusProxyHandle(connection, objectPath), [](DBusProxyHandle* handle) {
        // Copied before the delete so the connection and its loop outlive the handle being
        // deleted.
        std::shared_ptr<BluezConnection> loop = handle->connection;
        if (loop->OnLoopThread())
            loop->Post([handle] { delete handle; });
        else
            loop->Run([handle] { delete handle; });
    });
}

bool InBluezWork()
{
    if (SerialQueue::InAnyJob())
        return true;
    auto connection = BluezConnection::Current();
    return connection && connection->OnLoopThread();
}

void FlushDisposedDBusProxies()
{
    // Flushing the loop from its own thread would wait on itself, so it is skipped there.
    if (auto connection = BluezConnection::Current(); connection && !connection->OnLoopThread())
        connection->Flush();
    // A connection whose last holder went on its loop thread is closed there.
    Disposer::Flush();
}

namespace Detail
{
void LogEscapedException(const char* what, const char* text)
{
    Logger::Log(LogLevel::Error, "Unexpected error in %s: %s", what, text);
}
} // namespace Detail
} // namespace HushwaverCore
