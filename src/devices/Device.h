#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Event.h"
#include "devices/Capability.h"
#include "devices/DeviceKindDescriptor.h"

namespace sdbus
{
class Error;
}

namespace HushwaverCore
{
class Client;
class DBusDeviceInfo;
class JsonWriter;
class MediaController;
class PulseAudioClient;
class SettingsService;

// State of a device's socket client.
enum class ClientState : int
{
    Stopped = 0,    // not running: headset disconnected, or reconnects used up
    Restarting = 1, // link lost while BlueZ still reports the headset connected
    Connected = 2,  // client started, or data arrived
};

// The base of every headset kind. It follows BlueZ's "Connected" for the
// headset, runs the kind's socket client (start packets, reconnects), relays
// its capabilities' changes and produces the device JSON.
//
// The lifetime rule, kept by this class for every kind:
//  - A device is only ever made by its kind's Create, through MakeShared (a
//    kind's constructor is private, with Device as its friend): Create appends
//    the capabilities, start packets and client, then calls Init.
//  - A device's life ends with its BlueZ object, or with the registry, even
//    while others still hold it: the registry calls End in the work of the
//    headset's BlueZ object, and everything the device runs ends in one
//    place, EndWhatRuns. From Halt (End's first step) on no client start or
//    reconnect begins; a reconnect's delay, the pauses between start packets
//    and a connection being made to the earbuds are cut short, but a link
//    that is up stays up. The reconnect threads and the starts under way are
//    waited for; then, in the order of the device's destruction, the
//    capabilities' listeners are let go, the capabilities end while the link
//    is still up (Capability::End: the AirPods microphone switches the
//    earbuds' stream off), and only then the client stops (what they sent
//    goes out first, for SentBound at most; the earbuds are asked to
//    disconnect, its reader and writer end at once without their answer, the
//    link closes) and the state is left Stopped for good, quietly. Nobody
//    hears of the departing device's capabilities, nor of a connection
//    change its object reports once the end has begun (the headset's
//    connection moved to another of its objects, and back: the device the
//    registry makes then tells of it). Nothing there waits on the earbuds
//    beyond SentBound, so End needs no bound of its own: the client's
//    threads wait on the link beside its stop signal, and do not count on
//    the kernel, whose shutdown of a Bluetooth socket wakes no thread blocked
//    in it, nor on earbuds that stopped reading.
//  - The device halts by itself when BlueZ lets go of its object, before
//    the removal's work reaches the object's queue, where it may wait
//    behind a start that waits on the earbuds.
//  - Halt also has the kind let go of the registry's services
//    (LetGoOfServices): a device someone still holds keeps nothing that goes
//    with the registry. The registry's own end halts every device at once,
//    then waits for their ends, in their objects' work, with a bound
//    (EndBound): a sound server that never answers may hold one.
//  - MakeShared's deleter tears the device down before any destructor runs:
//    everything the device runs ends as above (without a bound, since nobody
//    else holds the device), every listener the device still holds is
//    released, then the capabilities go in creation order. So no packet or
//    BlueZ report reaches a capability or a kind's member once destruction
//    has begun, and neither kinds nor capabilities have anything to remember.
//  - Listeners that run on the client's reader thread, a reconnect thread or
//    the queue of the headset's BlueZ object keep the device alive while they
//    run. When the last reference goes on one of the device's own threads
//    (reader or reconnect), which the teardown must join, or in BlueZ's work,
//    the process-wide disposer finishes it.
//  - BlueZ's "Connected" reports arrive one by one on the queue of the
//    headset's BlueZ object: each starts or stops the client with its own
//    value, in order, after the previous one finished (a socket connection
//    and start packets hold up that headset's reports alone).
//  - A capability holds its listeners as Subscription members, declared after
//    the state they touch.
class Device : public std::enable_shared_from_this<Device>
{
public:
    using CompletionCallback = std::function<void(const sdbus::Error*)>;

    static constexpr int MaxRestartAttempts = 12;
    static constexpr std::chrono::milliseconds RestartDelay{1000};
    static constexpr std::chrono::milliseconds StartDataPause{300};
    // How long the registry waits for a device's end.
    static constexpr std::chrono::seconds EndBound{3};
    // How long a device's end waits for what its capabilities sent on their
    // way out to reach the link, before it closes it.
    static constexpr std::chrono::milliseconds SentBound{500};

    virtual ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // The bytes of one client read, on the client's reader thread, after the
    // state has become ClientState::Connected.
    virtual void OnDataReceived(const std::vector<uint8_t>& data) = 0;
    // Asked before each start packet; true skips the rest of this start.
    virtual bool IsStartDataNoLongerNeeded();
    virtual uint16_t GetVendorId();
    virtual uint16_t GetProductId(); // "model" in the device JSON

    std::shared_ptr<DBusDeviceInfo> GetDeviceInfo() const { return deviceInfo; }
    std::shared_ptr<PulseAudioClient> GetPulseAudioClient() const { return pulseAudioClient; }
    ClientState GetClientState() const { return clientState; }
    // BlueZ's name and address of the headset, read through GetDeviceInfo.
    std::string GetName() const;
    std::string GetAddress() const;

    // Per-device settings live in a table named after the address with every
    // ':' replaced by '_' (00:11:22:33:44:55 -> 00_11_22_33_44_55).
    std::string GetSettingsSection() const;
    std::optional<int64_t> GetIntSetting(const std::string& key) const;
    std::optional<bool> GetBoolSetting(const std::string& key) const;
    std::optional<std::string> GetStringSetting(const std::string& key) const;
    void SetBoolSetting(const std::string& key, bool value);
    void SetIntSetting(const std::string& key, int64_t value);
    void SetStringSetting(const std::string& key, const std::string& value);

    // Queues the bytes on the client; dropped on a device without one.
    void SendData(const std::vector<uint8_t>& data);

    // The device JSON: "address", "color", "connected", "model", "name" and
    // "vendor", and with capabilities the merged object of every available
    // capability under "capabilities" (of two with one name, the later).
    // WriteJson writes it straight to text.
    void WriteJson(JsonWriter& writer, bool withCapabilities);

    // Hands the request's "capabilities" object to every capability in
    // creation order, on the caller's thread; exceptions reach the caller.
    void SetCapabilities(const nlohmann::json& capabilities);

    // Ask BlueZ to connect or disconnect the headset. The callback runs on the
    // device object's D-Bus thread when BlueZ answers (null on success), or at
    // once on this thread with the error when the call cannot be sent.
    void ConnectAsync(CompletionCallback callback);
    void DisconnectAsync(CompletionCallback callback);
    void Connect();
    void Disconnect();

    // Ends the device's life (see the lifetime rule above) and waits until
    // everything it ran has ended; a second call returns at once. Never on
    // one of the device's own threads.
    void End();
    // End's first step, at once and from any thread: nothing new begins, and
    // every wait of the device (on the earbuds too) is cut short. A link that
    // is up stays up until End has ended the capabilities.
    void Halt();
    // For a device made for an object that is connected already, when it
    // takes the headset's connection over from the device of another of the
    // headset's objects: whoever listens hears it connect, as from a report.
    // Nothing while it is not connected or once it has ended. On the
    // object's queue, in order with its reports. True when it was heard.
    bool AnnounceConnected();
    // Waits until End has finished, until the deadline at most; true when it
    // has.
    bool AwaitEnd(std::chrono::steady_clock::time_point deadline);
    bool HasEnded() const;

    // The kind this device is of.
    const DeviceKindDescriptor& kind;

    // Fields, open to the kinds and to their capabilities.
    const std::shared_ptr<DBusDeviceInfo> deviceInfo;
    const std::shared_ptr<PulseAudioClient> pulseAudioClient;
    const std::shared_ptr<SettingsService> settingsService;
    const std::shared_ptr<MediaController> mediaController;

    std::atomic<bool> connected{false}; // the device's copy of BlueZ "Connected"
    Event<bool> ConnectedChanged;
    std::atomic<ClientState> clientState{ClientState::Stopped};
    Event<ClientState> ClientStateChanged;
    Event<const Capability&> CapabilityChanged;
    Event<uint8_t> HandsFreeBatteryChanged;

    std::atomic<int> restartAttempts{0};
    std::atomic<bool> restartPending{false};

    std::unique_ptr<Client> client;                 // empty for kinds without a socket protocol
    std::vector<std::vector<uint8_t>> startData;    // sent in order at every client start
    std::vector<std::unique_ptr<Capability>> capabilities;

protected:
    Device(const DeviceKindDescriptor& kind, std::shared_ptr<DBusDeviceInfo> deviceInfo,
           const DeviceServices& services);

    // The only way a kind builds itself: a shared device whose deleter tears it
    // down before the destructors run and never on one of the device's own threads.
    template <typename Kind, typename... Args>
    static std::shared_ptr<Kind> MakeShared(Args&&... args)
    {
        return std::shared_ptr<Kind>(new Kind(std::forward<Args>(args)...), Deleter{});
    }

    // Called once by each kind's Create, after capabilities, start packets and client exist.
    void Init();

    // Where a kind lets go of what it holds of the registry's services beyond
    // the shared pointers (listeners on them, services whose last holder it
    // must not be): an ended device may outlive the registry. Called once, by
    // Halt, on its caller's thread.
    virtual void LetGoOfServices() {}

    void SetClientState(ClientState state);
    // Starts the client unless it runs; a failed start goes the reconnect way.
    // False when the device has ended: nothing starts then.
    bool StartClient();
    void RestartClientAfterConnectionLost();

private:
    struct Deleter
    {
        void operator()(Device* device) const noexcept;
        static void Destroy(Device* device) noexcept;
    };

    // The device's life, shared with the reconnect threads (which hold no
    // strong reference while they wait) and with the thread that ends it.
    struct Life
    {
        std::mutex mutex;
        std::condition_variable changed;
        bool ended = false;    // no start or reconnect begins, every wait ends
        int starts = 0;        // client starts under way
        bool ending = false;   // End has begun
        bool finished = false; // End has finished
    };
    struct RestartThread
    {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    // Marks the device ended, wakes every wait and gives up a connection
    // being made; once.
    void MarkEnded();
    // End has begun (it runs in the object's work, so what the object
    // reports from then on came after it).
    bool EndHasBegun() const;
    // Ends everything the device runs and waits for it, without a bound: the
    // reconnect threads are joined, the starts under way finished, the
    // capabilities ended (once), the client stopped and the state left
    // Stopped. Never throws; never on one of the device's own threads.
    void EndWhatRuns() noexcept;
    // Ends what the device runs, releases every listener the device holds and
    // destroys the capabilities in creation order. Run once, by the deleter,
    // while the kind's own members still exist; never throws.
    void TearDown() noexcept;

    // Runs one listener's work; what it throws is logged as "<name>: <what>: <error>".
    void Guarded(const char* what, const std::function<void()>& work);
    // One call on the BlueZ device object; a failure is logged as "<name>: <verb>
    // failed: <error>" and handed to onError.
    void CallBluez(const char* verb, const std::function<void(DBusDeviceInfo&)>& call,
                   const CompletionCallback& onError);

    void OnClientData(const std::vector<uint8_t>& data);
    void OnClientConnectionLost();
    void OnBluezBattery(uint8_t percent);
    void OnBluezConnected(bool value);
    void SendStartData(Client& startedClient);
    void OnClientStarted();
    // A reconnect after RestartDelay.
    void StartRestartThread();
    void RunRestartAttempt();
    void FollowBluezConnected(bool value);

    const std::shared_ptr<Life> life = std::make_shared<Life>();
    std::atomic<bool> servicesLetGo{false}; // LetGoOfServices has run
    std::atomic<bool> capabilitiesEnded{false}; // the end has ended the capabilities
    std::mutex restartThreadsMutex;
    std::vector<RestartThread> restartThreads;

    Subscription clientData;
    Subscription clientConnectionLost;
    Subscription bluezBattery;
    Subscription bluezConnected;
    std::vector<Subscription> capabilityRelays;
};
} // namespace HushwaverCore
