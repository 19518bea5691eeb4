#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "core/SerialQueue.h"

namespace HushwaverCore
{
// The one system-bus connection (DBUS_SYSTEM_BUS_ADDRESS is honoured) that
// every BlueZ proxy of the process rides, and the one thread that runs its
// event loop, however many objects BlueZ announces.
//
// The loop thread only dispatches: nothing there waits, and it writes no line
// itself. BlueZ's reports
// ("PropertiesChanged" of every object below /org/bluez, the object
// manager's "InterfacesAdded" and "InterfacesRemoved", and "NameOwnerChanged"
// of "org.bluez") arrive through match rules made once, with the connection,
// and go to the watcher of their key (Watch): the object's path, or the
// signal's name for the object manager and the owner. Watchers and the reply
// handlers of asynchronous calls read their message there and hand the work
// to their object's SerialQueue (see DBusProxyHandle.h); no proxy registers
// handlers of its own.
//
// sdbus-c++ lets any thread create proxies and send calls on the connection;
// a synchronous call from another thread waits for its reply through the
// loop, and any call from another thread waits while the loop thread runs a
// handler. Proxies are destroyed on the loop thread (Post), where their pending
// replies are delivered.
//
// Made on first use and shared; it lives while anyone holds it, and a holder
// may let go anywhere, also on the loop thread.
class BluezConnection
{
public:
    using MessageHandler = std::function<void(sdbus::Message&)>;

    // The connection of the moment, made with its loop thread when nobody
    // holds one. Throws sdbus::Error when the bus cannot be reached.
    static std::shared_ptr<BluezConnection> Get();
    // The connection of the moment, if anyone holds one.
    static std::shared_ptr<BluezConnection> Current();

    ~BluezConnection();
    BluezConnection(const BluezConnection&) = delete;
    BluezConnection& operator=(const BluezConnection&) = delete;

    sdbus::IConnection& Connection() { return *connection; }
    bool OnLoopThread() const;

    // Runs the job on the loop thread: in place when called there, else
    // waits until it has run; what it throws is thrown here.
    void Run(const std::function<void()>& job);
    // Hands the job to the loop thread without waiting for it to run; on the
    // loop thread it runs after the handler in progress. From another thread
    // the hand-over sends a wake-up signal on the connection, and sdbus-c++
    // 1.x holds the connection for the whole dispatch of a message, handlers
    // included: like any call on the connection, a post waits while a
    // handler or a job runs on the loop thread. A job there must never wait
    // for a thread that posts.
    void Post(std::function<void()> job);
    // Waits until every job handed over so far has run. Not on the loop thread.
    void Flush();

    // Keys of the reports that are not an object's "PropertiesChanged".
    static constexpr const char* InterfacesAddedKey = "InterfacesAdded";
    static constexpr const char* InterfacesRemovedKey = "InterfacesRemoved";
    static constexpr const char* OwnerChangedKey = "NameOwnerChanged";

    // The handler receives every report of its key (an object's path for its
    // "PropertiesChanged", else one of the keys above), on the loop thread,
    // until Unwatch (from any thread) of the returned id; a report already
    // being handled may still finish.
    uint64_t Watch(const std::string& key, MessageHandler handler);
    void Unwatch(const std::string& key, uint64_t id);

private:
    BluezConnection();
    void Loop();
    void Wake();
    void RunJobs();
    void Dispatch(const std::string& key, sdbus::Message& message);

    // Where the loop's own error lines are written: writing may wait.
    const std::shared_ptr<SerialQueue> lines = SerialQueue::Create("BlueZ loop lines");
    std::unique_ptr<sdbus::IConnection> connection;
    std::string uniqueName;
    // Sends the signal, to this connection alone, that wakes the loop for jobs.
    std::unique_ptr<sdbus::IObject> waker;
    std::vector<sdbus::Slot> matches;
    std::thread loopThread;
    std::atomic<std::thread::id> loopThreadId;

    std::mutex jobsMutex; // guards jobs, wakePending and handedOverDuringWake
    std::vector<std::function<void()>> jobs;
    bool wakePending = false;
    // A job was handed over while the wake-up of the moment was on its way,
    // and sent none of its own.
    bool handedOverDuringWake = false;
    std::atomic<bool> loopEnded{false};

    struct Watcher
    {
        uint64_t id;
        std::shared_ptr<MessageHandler> handler;
    };
    std::mutex watchMutex; // guards watchers and lastWatchId
    std::unordered_map<std::string, std::vector<Watcher>> watchers;
    uint64_t lastWatchId = 0;
};
} // namespace HushwaverCore
