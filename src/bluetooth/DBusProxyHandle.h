#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

namespace HushwaverCore
{
class BluezConnection;

// A proxy on one object of "org.bluez" riding the shared BlueZ connection
// (BluezConnection): its signals and asynchronous replies arrive on that
// connection's loop thread, together with those of every other BlueZ object.
//
// Made by CreateDBusProxyHandle, whose setup registers the handlers (wrapped
// in GuardDBusHandler) and match rules on the loop thread. Released, it is
// destroyed on the loop thread once the handler in progress is done; a
// release on any other thread waits for that, so no handler of it runs once
// the release has returned. Released inside a handler, the handle goes a
// moment later, so handlers must only touch state they keep alive themselves.
class DBusProxyHandle
{
public:
    ~DBusProxyHandle();
    DBusProxyHandle(const DBusProxyHandle&) = delete;
    DBusProxyHandle& operator=(const DBusProxyHandle&) = delete;

    sdbus::IProxy& Proxy() { return *proxy; }
    // A match rule of the bus (for signals of other senders than BlueZ) whose
    // messages go to the handler on the loop thread. Only during the setup.
    void AddMatch(const std::string& rule, sdbus::message_handler handler);

private:
    friend std::shared_ptr<DBusProxyHandle> CreateDBusProxyHandle(const std::string&,
                                                                  const std::function<void(DBusProxyHandle&)>&);
    DBusProxyHandle(std::shared_ptr<BluezConnection> connection, const std::string& objectPath);

    std::shared_ptr<BluezConnection> connection;
    std::unique_ptr<sdbus::IProxy> proxy;
    std::vector<sdbus::Slot> matches;
};

// setup registers the proxy's handlers and matches; the registration is
// finished when it returns (both on the loop thread, which is waited for).
// Throws sdbus::Error, and what setup throws.
std::shared_ptr<DBusProxyHandle> CreateDBusProxyHandle(const std::string& objectPath,
                                                       const std::function<void(DBusProxyHandle&)>& setup = {});

// True while the calling thread runs a guarded D-Bus handler.
bool InDBusHandler();

// Waits until every handle released so far is destroyed. Must not be called
// on the D-Bus thread.
void FlushDisposedDBusProxies();

// Wraps a handler so that it marks its thread as a D-Bus thread while it runs
// and no exception ever leaves it (anything that escapes is logged with what).
template <typename... Args, typename Handler>
std::function<void(Args...)> GuardDBusHandler(const char* what, Handler handler);

namespace Detail
{
class DBusHandlerMark
{
public:
    DBusHandlerMark();
    ~DBusHandlerMark();
};
void LogEscapedException(const char* what, const char* text);
} // namespace Detail

template <typename... Args, typename Handler>
std::function<void(Args...)> GuardDBusHandler(const char* what, Handler handler)
{
    return [what, handler = std::move(handler)](Args... args) {
        Detail::DBusHandlerMark mark;
        try
        {
            handler(std::forward<Args>(args)...);
        }
        catch (const std::exception& e)
        {
            Detail::LogEscapedException(what, e.what());
        }
        catch (...)
        {
            Detail::LogEscapedException(what, "unknown exception");
        }
    };
}
} // namespace HushwaverCore
