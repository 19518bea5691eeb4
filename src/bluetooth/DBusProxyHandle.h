#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

namespace HushwaverCore
{
// A proxy on one object of "org.bluez" with a private system-bus connection
// (DBUS_SYSTEM_BUS_ADDRESS is honoured) whose event loop runs on a thread of
// its own. Usage: create, register handlers on Proxy() wrapped in
// GuardDBusHandler, then Start(); from then on signals and asynchronous
// replies arrive on the loop thread.
//
// Destruction leaves the event loop (joining its thread) before the proxy and
// its handlers go, so no handler runs while they are torn down. A handle
// released on a D-Bus thread (inside a guarded handler) cannot join that
// thread: it is handed to a disposer thread that destroys it a moment later,
// so handlers must only touch state they keep alive themselves.
class DBusProxyHandle
{
public:
    explicit DBusProxyHandle(const std::string& objectPath); // throws sdbus::Error
    ~DBusProxyHandle();
    DBusProxyHandle(const DBusProxyHandle&) = delete;
    DBusProxyHandle& operator=(const DBusProxyHandle&) = delete;

    sdbus::IProxy& Proxy() { return *proxy; }
    // A match rule of the bus (for signals of other senders than BlueZ) whose
    // messages go to the handler on the loop thread; in place when it
    // returns. Before Start, like the proxy's handlers.
    void AddMatch(const std::string& rule, sdbus::message_handler handler);
    // finishRegistration (the match rules are in place when it returns), then
    // beforeLoop (e.g. sends whose answers the loop will see), then the event
    // loop thread starts.
    void Start(const std::function<void()>& beforeLoop = {});

private:
    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<sdbus::IProxy> proxy;
    std::vector<sdbus::Slot> matches;
    bool loopRunning = false;
};

// Shared handle whose deleter is safe on any thread (see above).
std::shared_ptr<DBusProxyHandle> CreateDBusProxyHandle(const std::string& objectPath);

// True while the calling thread runs a guarded D-Bus handler.
bool InDBusHandler();

// Waits until every handle handed to the disposer thread is destroyed. Must
// not be called on a D-Bus thread.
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
