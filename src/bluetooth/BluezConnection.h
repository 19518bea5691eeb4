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

namespace HushwaverCore
{
// The one system-bus connection (DBUS_SYSTEM_BUS_ADDRESS is honoured) that
// every BlueZ proxy of the process rides, and the one thread that runs its
// event loop: signals, asynchronous replies and the jobs handed to it run
// there, one after the other, however many objects BlueZ announces.
//
// sdbus-c++ lets any thread create and send calls on the connection; a
// synchronous call from another thread waits for its reply through the loop,
// one from the loop thread is answered in place. Registering or dropping a
// proxy's signal handlers is not safe while the loop runs elsewhere, so that
// happens on the loop thread (Run, Post).
//
// The "PropertiesChanged" signals of every object below /org/bluez arrive
// through one match rule and go to the watcher of their path (Watch), so an
// object that only reports its properties costs no match rule of its own.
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
    // Hands the job to the loop thread and returns at once; on the loop
    // thread it runs after the handler in progress.
    void Post(std::function<void()> job);
    // Waits until every job handed over so far has run. Not on the loop thread.
    void Flush();

    // The handler receives every "PropertiesChanged" of the object at path,
    // on the loop thread, until Unwatch (from any thread) of the returned id;
    // a report already being handled may still finish.
    uint64_t Watch(const std::string& path, MessageHandler handler);
    void Unwatch(const std::string& path, uint64_t id);

private:
    BluezConnection();
    void Loop();
    void Wake();
    void RunJobs();
    void Dispatch(sdbus::Message& message);

    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<sdbus::IProxy> busDriver; // answers the pings that wake the loop for jobs
    sdbus::Slot propertiesMatch;
    std::thread loopThread;
    std::atomic<std::thread::id> loopThreadId;

    std::mutex jobsMutex; // guards jobs and wakePending
    std::vector<std::function<void()>> jobs;
    bool wakePending = false;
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
