#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include <sdbus-c++/sdbus-c++.h>

#include "core/SerialQueue.h"

namespace HushwaverCore
{
class BluezConnection;

// How BlueZ's reports and answers reach our objects. The shared connection's
// loop thread (BluezConnection) only dispatches: a watcher or reply handler
// there reads its message and posts the work to the SerialQueue of the object
// it belongs to (OnQueue). So each object handles its reports and answers in
// the order BlueZ sent them, each work item after the previous one finished,
// and work that waits (a synchronous call, the sound server, a socket, a
// disk) holds up only its own object, never the loop or the other objects.

// A proxy on one object of "org.bluez" riding the shared BlueZ connection. It
// registers no handlers: reports come through BluezConnection::Watch. Made on
// any thread; released, it is destroyed on the loop thread, which delivers
// its pending replies (a release elsewhere waits for that, one on the loop
// thread does not).
class DBusProxyHandle
{
public:
    ~DBusProxyHandle();
    DBusProxyHandle(const DBusProxyHandle&) = delete;
    DBusProxyHandle& operator=(const DBusProxyHandle&) = delete;

    sdbus::IProxy& Proxy() { return *proxy; }
    BluezConnection& Connection() { return *connection; }

private:
    friend std::shared_ptr<DBusProxyHandle> CreateDBusProxyHandle(const std::string&);
    DBusProxyHandle(std::shared_ptr<BluezConnection> connection, const std::string& objectPath);

    std::shared_ptr<BluezConnection> connection;
    std::unique_ptr<sdbus::IProxy> proxy;
};

// Throws sdbus::Error when the bus cannot be reached.
std::shared_ptr<DBusProxyHandle> CreateDBusProxyHandle(const std::string& objectPath);

// True on the BlueZ loop thread and in the work of a BlueZ object's queue.
bool InBluezWork();

// Waits until every handle released so far is destroyed. Must not be called
// on the BlueZ loop thread.
void FlushDisposedDBusProxies();

namespace Detail
{
void LogEscapedException(const char* what, const char* text);

// A handler's argument as it is kept until its work runs: an error by value,
// everything else decayed.
template <typename T>
struct Carried
{
    using Type = std::decay_t<T>;
    static Type Keep(T value) { return Type(std::forward<T>(value)); }
    static const Type& Give(const Type& kept) { return kept; }
};
template <>
struct Carried<const sdbus::Error*>
{
    using Type = std::optional<sdbus::Error>;
    // Made anew, not copied: a copy would share the library's message text,
    // which the loop thread frees when it drops the original.
    static Type Keep(const sdbus::Error* error)
    {
        return error ? Type(sdbus::Error(error->getName(), error->getMessage())) : std::nullopt;
    }
    static const sdbus::Error* Give(const Type& kept) { return kept ? &*kept : nullptr; }
};
} // namespace Detail

// A reply handler for the loop thread: it keeps its arguments and posts work
// with them to the queue. What work throws is logged with what.
template <typename... Args, typename Work>
std::function<void(Args...)> OnQueue(std::shared_ptr<SerialQueue> queue, const char* what, Work work)
{
    return [queue = std::move(queue), what, work = std::move(work)](Args... args) {
        queue->Post([what, work, kept = std::make_tuple(Detail::Carried<Args>::Keep(std::forward<Args>(args))...)] {
            try
            {
                std::apply([&](const auto&... values) { work(Detail::Carried<Args>::Give(values)...); }, kept);
            }
            catch (const std::exception& e)
            {
                Detail::LogEscapedException(what, e.what());
            }
            catch (...)
            {
                Detail::LogEscapedException(what, "unknown exception");
            }
        });
    };
}
} // namespace HushwaverCore
