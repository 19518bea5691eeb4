// The device registry in process, against dbusmock's BlueZ on a private bus
// and a real PulseAudio daemon: which objects become devices, the active
// device rule, and the order of the registry's events.
#include "registry/DevicesInfoFetcher.h"

#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bluetooth/DBusDeviceInfo.h"
#include "bluetooth/DBusProxyHandle.h"
#include "core/SettingsService.h"
#include "devices/Device.h"
#include "rigs/DeviceJson.h"
#include "rigs/EventRecorder.h"
#include "rigs/ListenerHold.h"
#include "rigs/OutputCapture.h"
#include "rigs/QueueHold.h"
#include "rigs/ServiceSandbox.h"

using namespace HushwaverCore;
using namespace HushwaverRigs;
using HushwaverTests::DeviceJson;

namespace
{
// Holds the thread that logs a line holding a text, once armed, until
// released, or for Patience at most: a way into the middle of the
// registry's work where no event fires. The logger writes each line with
// one fwrite under its lock; the thread is held as it lets go of that lock,
// so that the others still log meanwhile. This program takes the place of
// fwrite and pthread_mutex_unlock for that.
class LogLineHold
{
public:
    void Arm(const std::string& line)
    {
        {
            std::lock_guard lock(mutex);
            text = line;
            marked = false;
            held = false;
            released = false;
        }
        armed = true;
    }

    bool WaitUntilHeld()
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, Patience, [this] { return held; });
    }

    void Release()
    {
        armed = false;
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        changed.notify_all();
    }

    // Marks the thread that writes the line, to be held at its next unlock.
    void Mark(const void* data, size_t size)
    {
        if (!armed)
            return;
        {
            std::lock_guard lock(mutex);
            if (held || marked ||
                std::string_view(static_cast<const char*>(data), size).find(text) == std::string_view::npos)
                return;
            marked = true;
        }
        // After the hold's own lock is let go: the next unlock is the logger's.
        onThisThread = true;
    }

    void HoldIfMarked()
    {
        if (!onThisThread)
            return;
        onThisThread = false;
        std::unique_lock lock(mutex);
        held = true;
        changed.notify_all();
        changed.wait_for(lock, Patience, [this] { return released; });
    }

private:
    std::atomic<bool> armed{false};
    std::mutex mutex;
    std::condition_variable changed;
    std::string text;
    bool marked = false;
    bool held = false;
    bool released = false;
    static thread_local bool onThisThread;
};

thread_local bool LogLineHold::onThisThread = false;
LogLineHold logLineHold;
} // namespace

// The functions these take the place of: the C library's, or, under
// ThreadSanitizer, its own, which follow the locks and writes for it.
#ifdef __SANITIZE_THREAD__
#define HUSHWAVER_REAL(name) dlsym(RTLD_DEFAULT, "__interceptor_" #name)
#else
#define HUSHWAVER_REAL(name) dlsym(RTLD_NEXT, #name)
#endif

extern "C" size_t fwrite(const void* data, size_t size, size_t count, FILE* stream)
{
    using Write = size_t (*)(const void*, size_t, size_t, FILE*);
    static const auto real = reinterpret_cast<Write>(HUSHWAVER_REAL(fwrite));
    logLineHold.Mark(data, size * count);
    return real(data, size, count, stream);
}

extern "C" int pthread_mutex_unlock(pthread_mutex_t* mutex)
{
    using Unlock = int (*)(pthread_mutex_t*);
    static std::atomic<Unlock> real{nullptr};
    Unlock unlock = real.load();
    if (unlock == nullptr)
    {
        unlock = reinterpret_cast<Unlock>(HUSHWAVER_REAL(pthread_mutex_unlock));
        real = unlock;
    }
    const int result = unlock(mutex);
    logLineHold.HoldIfMarked();
    return result;
}

namespace
{
const std::string A = ServiceSandbox::HeadsetAddress;
const std::string B = ServiceSandbox::SecondHeadsetAddress;
const std::string GalaxyAddress = "00:1A:7D:DA:71:20";

std::string AddressOf(const std::shared_ptr<Device>& device)
{
    return device ? device->GetDeviceInfo()->GetAddress() : "none";
}

// The level of a hands-free headset's battery, -1 while it has none.
int Battery(const std::shared_ptr<Device>& device)
{
    const auto json = DeviceJson(*device);
    const auto battery = json["capabilities"].find("battery");
    if (battery == json["capabilities"].end())
        return -1;
    return (*battery)["single"]["battery"].get<int>();
}

// The registry's events, in the order they fired, as "Event address" texts.
class RegistryEvents : public EventRecorder<std::string>
{
public:
    explicit RegistryEvents(DevicesInfoFetcher& registry)
    {
        Record(registry.ActiveDeviceChanged, As("ActiveDeviceChanged"));
        Record(registry.DeviceAdded, [additions = additions](const std::shared_ptr<Device>& device) {
            ++*additions;
            return "DeviceAdded " + AddressOf(device);
        });
        Record(registry.DeviceRemoved, As("DeviceRemoved"));
    }

    // Every device heard of as added, the taken ones too.
    size_t Additions() const { return *additions; }

private:
    // Shared with the listener, which may run as the recorder goes.
    const std::shared_ptr<std::atomic<size_t>> additions = std::make_shared<std::atomic<size_t>>(0);

    static std::function<std::string(const std::shared_ptr<Device>&)> As(const std::string& name)
    {
        return [name](const std::shared_ptr<Device>& device) { return name + " " + AddressOf(device); };
    }
};

std::vector<std::string> Addresses(DevicesInfoFetcher& registry)
{
    std::vector<std::string> addresses;
    for (const auto& [address, device] : registry.GetDevices())
        addresses.push_back(address);
    return addresses;
}

class Registry : public ::testing::Test
{
protected:
    void SetConnected(const std::string& path, bool connected)
    {
        sandbox.bluez.SetProperties(path, "org.bluez.Device1", {{"Connected", sdbus::Variant(connected)}});
    }

    // BlueZ says what `before` sends of the object, then forgets it, while
    // the object's work is held up; returns once the device has ended.
    void ForgetWhileItsWorkIsHeld(Device& device, const std::string& path, const std::function<void()>& before = {})
    {
        {
            QueueHold hold(*device.GetDeviceInfo()->Queue());
            ASSERT_TRUE(hold.WaitUntilHeld());
            if (before)
                before();
            sandbox.bluez.RemoveDevice(path);
            ASSERT_TRUE(WaitUntil([&] { return device.GetDeviceInfo()->IsReleased(); }));
        }
        ASSERT_TRUE(device.AwaitEnd(std::chrono::steady_clock::now() + Device::EndBound));
    }

    // The headset known under a second adapter too, hci1, where it is
    // neither paired nor connected; the object's path.
    std::string KnownUnderSecondAdapter(const BluezDevice& headset)
    {
        BluezDevice underSecondAdapter = headset;
        underSecondAdapter.paired = false;
        underSecondAdapter.connected = false;
        sandbox.bluez.AddAdapter("hci1");
        return sandbox.bluez.AddDevice("hci1", underSecondAdapter);
    }

    ServiceSandbox sandbox;
    TempDir configDir;
    std::shared_ptr<SettingsService> settings = std::make_shared<SettingsService>(configDir.Path() + "/config.toml");
};

TEST_F(Registry, ActiveDeviceIsTheConnectedOneWithTheGreatestAddressUntilItGoes)
{
    const std::string pathA = sandbox.AddDevice(ServiceSandbox::Headset(A, "Headset A", true, 50));
    const std::string pathB = sandbox.AddDevice(ServiceSandbox::Headset(B, "Headset B", true, 60));
    // Galaxy Buds by their colour id: the kind decides, so they are Galaxy
    // Buds of that model although they offer hands-free.
    BluezDevice galaxy = ServiceSandbox::Headset(GalaxyAddress, "Buds", false, std::nullopt);
    galaxy.uuids = {"2e73a4ad-332d-41fc-90e2-16bef06523f2", "d908aab5-7a90-4cbe-8641-86a553db0146",
                    "0000111e-0000-1000-8000-00805f9b34fb"};
    sandbox.AddDevice(galaxy);
    sandbox.AddDevice(ServiceSandbox::Keyboard());

    DevicesInfoFetcher registry(settings);
    RegistryEvents events(registry);
    EXPECT_EQ(Addresses(registry), (std::vector<std::string>{A, B, GalaxyAddress}));
    EXPECT_STREQ(registry.GetDevice(GalaxyAddress)->kind.name, "Galaxy Buds");
    EXPECT_EQ(registry.GetDevice(GalaxyAddress)->GetProductId(), 6);
    EXPECT_EQ(AddressOf(registry.GetActiveDevice()), B);
    EXPECT_EQ(AddressOf(registry.GetDevice(A)), A);
    EXPECT_EQ(registry.GetDevice("00:1a:7d:da:71:13"), nullptr);
    EXPECT_TRUE(registry.IsDefaultAdapterEnabled());

    // The active device goes: the other connected one takes its place, once.
    SetConnected(pathB, false);
    EXPECT_EQ(events.Take(1), std::vector<std::string>{"ActiveDeviceChanged " + A});
    // Coming back does not take the place back.
    SetConnected(pathB, true);
    SetConnected(pathA, true); // a repeated report changes nothing either
    // Battery reports after them tell when both objects' reports were handled.
    sandbox.bluez.SetBattery(pathA, 10);
    sandbox.bluez.SetBattery(pathB, 20);
    EXPECT_TRUE(WaitUntil([&] { return Battery(registry.GetDevice(A)) == 10 && Battery(registry.GetDevice(B)) == 20; }));
    EXPECT_EQ(events.Take(0), std::vector<std::string>{});
    EXPECT_EQ(AddressOf(registry.GetActiveDevice()), A);

    // BlueZ forgets the active device, disconnecting it first: the choice
    // moves at the disconnect, then it leaves.
    sandbox.bluez.RemoveDevice(pathA);
    EXPECT_EQ(events.Take(2), (std::vector<std::string>{"ActiveDeviceChanged " + B, "DeviceRemoved " + A}));
    EXPECT_EQ(Addresses(registry), (std::vector<std::string>{B, GalaxyAddress}));

    // A second announcement of a known address keeps the device it has; a
    // new headset is added.
    const auto before = registry.GetDevice(B);
    sandbox.bluez.EmitInterfacesAdded(
        pathB, {{"org.bluez.Device1",
                 {{"Address", sdbus::Variant(B)},
                  {"Paired", sdbus::Variant(true)},
                  {"UUIDs", sdbus::Variant(std::vector<std::string>{"0000111e-0000-1000-8000-00805f9b34fb"})}}}});
    sandbox.AddDevice(ServiceSandbox::Headset(A, "Headset A", false, std::nullopt));
    EXPECT_EQ(events.Take(1), std::vector<std::string>{"DeviceAdded " + A});
    EXPECT_EQ(registry.GetDevice(B), before);

    // No device connected any more: one change, to nothing.
    SetConnected(pathB, false);
    EXPECT_EQ(events.Take(1), std::vector<std::string>{"ActiveDeviceChanged none"});
}

// bluetoothd goes without its shutdown (crashed, killed) while connected
// AirPods are the active device, so their object goes with the link up: who
// listens hears them leave and the active device become none, and nothing of
// the departing AirPods' capabilities, which end without a word; their link
// closes.
TEST_F(Registry, TheActiveHeadsetsRemovalIsHeardAsItsLeavingOnly)
{
    auto airpods = sandbox.ConnectedAirPods(A, "Test AirPods", {"S", "L", "R"});
    sandbox.AddDevice(airpods.device);
    DevicesInfoFetcher registry(settings);
    const auto device = registry.GetDevice(A);
    ASSERT_TRUE(device);
    ASSERT_TRUE(WaitUntil([&] { return DeviceJson(*device)["capabilities"].contains("battery"); }));
    ASSERT_EQ(registry.GetActiveDevice(), device);

    RegistryEvents events(registry);
    events.Record(device->CapabilityChanged, [&](const Capability& changed) {
        if (changed.available)
            return std::string("CapabilityChanged");
        return std::string(registry.GetActiveDevice() == device ? "reset while active" : "reset");
    });
    OutputCapture output(LogLevel::Debug);
    sandbox.bluez.Stop();
    EXPECT_TRUE(WaitUntil([&] { return !airpods.earbuds->IsConnected(); })) << "the link stayed open";
    ASSERT_TRUE(device->AwaitEnd(std::chrono::steady_clock::now() + Device::EndBound));
    EXPECT_EQ(events.Values(), (std::vector<std::string>{"DeviceRemoved " + A, "ActiveDeviceChanged none"}));
    EXPECT_FALSE(output.Contains("was reset")) << output.Out();
    EXPECT_FALSE(output.Contains("Test AirPods: capability:")) << output.Out();
    EXPECT_EQ(DeviceJson(*device)["capabilities"], nlohmann::json::object());
}

// BlueZ forgets the connected AirPods (their link lost first, then
// "Connected" false, then the removal) while their object's work is held up,
// as a start packet's pause or a slow sound server holds it: the device
// still follows the disconnect before it leaves, so the user interface hears
// it disconnected and the active device become none, and the client stops
// from that report before the device ends.
TEST_F(Registry, AHeadsetForgottenWhileItsWorkIsHeldIsHeardDisconnectedBeforeItLeaves)
{
    auto airpods = sandbox.ConnectedAirPods(A, "Test AirPods", {"S", "L", "R"});
    const std::string path = sandbox.AddDevice(airpods.device);
    DevicesInfoFetcher registry(settings);
    const auto device = registry.GetDevice(A);
    ASSERT_TRUE(device);
    ASSERT_EQ(registry.GetActiveDevice(), device);

    RegistryEvents events(registry);
    events.Record(device->ConnectedChanged, [](bool connected) {
        return std::string(connected ? "ConnectedChanged true" : "ConnectedChanged false");
    });
    OutputCapture output(LogLevel::Debug);
    ASSERT_NO_FATAL_FAILURE(ForgetWhileItsWorkIsHeld(*device, path));
    EXPECT_EQ(events.Values(),
              (std::vector<std::string>{"ActiveDeviceChanged none", "ConnectedChanged false", "DeviceRemoved " + A}));
    const std::string log = output.Out();
    const auto stoppedAt = log.find("Test AirPods _client stopped from PropertiesChanged");
    ASSERT_NE(stoppedAt, std::string::npos) << log;
    EXPECT_LT(stoppedAt, log.find("OnDeviceRemoved: " + A)) << log;
    EXPECT_TRUE(WaitUntil([&] { return !airpods.earbuds->IsConnected(); })) << "the link stayed open";
}

// BlueZ reports the headset connected and then forgets it while the
// object's work is held up: the report is followed in turn, but the device
// has ended by then, so no link is made and the log says nothing started.
TEST_F(Registry, AConnectionReportedBeforeTheRemovalStartsNothing)
{
    auto airpods = sandbox.ConnectedAirPods(A, "Test AirPods", {"S", "L", "R"});
    const std::string path = sandbox.AddDevice(airpods.device);
    DevicesInfoFetcher registry(settings);
    const auto device = registry.GetDevice(A);
    ASSERT_TRUE(device);
    SetConnected(path, false);
    ASSERT_TRUE(WaitUntil([&] { return device->GetClientState() == ClientState::Stopped; }));
    ASSERT_TRUE(WaitUntil([&] { return !airpods.earbuds->IsConnected(); }));
    const int links = airpods.earbuds->ConnectionCount();

    OutputCapture output(LogLevel::Debug);
    ASSERT_NO_FATAL_FAILURE(ForgetWhileItsWorkIsHeld(*device, path, [&] { SetConnected(path, true); }));
    const std::string log = output.Out();
    EXPECT_NE(log.find("OnDeviceRemoved: " + A), std::string::npos) << log;
    EXPECT_EQ(log.find("_client started"), std::string::npos) << log;
    EXPECT_NE(log.find("Test AirPods _client not started from PropertiesChanged: the device has ended"),
              std::string::npos)
        << log;
    EXPECT_EQ(airpods.earbuds->ConnectionCount(), links) << "a link was made for a forgotten headset";
}

// How the AirPods stand when BlueZ lets go of their object without a
// disconnect first (the adapter pulled just after a connect): connected and
// the active device, or disconnected with a connection reported just before
// the removal, still waiting in the object's work.
struct Departure
{
    const char* name;
    bool connected;
    bool connectionReported;
};

const Departure Departures[] = {
    {"ConnectedAndActive", true, false},
    {"ConnectionReportedBeforeTheRemoval", false, true},
};

void PrintTo(const Departure& departure, std::ostream* out)
{
    *out << departure.name;
}

class RegistryLosingAHeadset : public Registry, public ::testing::WithParamInterface<Departure>
{
};

// The removal arrives while the object's work is held up: what BlueZ said
// before it is still followed in turn, but the gone headset is never made
// the active device, nor answered with, from the moment BlueZ lets go of its
// object: the active device is none throughout, and no client hears it named.
TEST_P(RegistryLosingAHeadset, TheGoneHeadsetIsNeverTheActiveDevice)
{
    auto airpods = sandbox.ConnectedAirPods(A, "Test AirPods", {"S", "L", "R"});
    const std::string path = sandbox.AddDevice(airpods.device);
    DevicesInfoFetcher registry(settings);
    const auto device = registry.GetDevice(A);
    ASSERT_TRUE(device);
    if (!GetParam().connected)
    {
        SetConnected(path, false);
        ASSERT_TRUE(WaitUntil([&] { return device->GetClientState() == ClientState::Stopped; }));
    }
    ASSERT_EQ(registry.GetActiveDevice(), GetParam().connected ? device : nullptr);

    RegistryEvents events(registry);
    // The active device as each connection change of the gone headset is
    // heard (the registry's own listener has run by then).
    EventRecorder<std::string> activeAsHeard(
        device->ConnectedChanged, [&](bool) { return AddressOf(registry.GetActiveDevice()); });
    {
        QueueHold hold(*device->GetDeviceInfo()->Queue());
        ASSERT_TRUE(hold.WaitUntilHeld());
        if (GetParam().connectionReported)
            SetConnected(path, true);
        sandbox.bluez.EmitInterfacesRemoved(path, {"org.bluez.Device1"});
        ASSERT_TRUE(WaitUntil([&] { return device->GetDeviceInfo()->IsReleased(); }));
        EXPECT_EQ(registry.GetActiveDevice(), nullptr) << "answered with a headset BlueZ let go of";
    }
    ASSERT_TRUE(device->AwaitEnd(std::chrono::steady_clock::now() + Device::EndBound));
    ASSERT_TRUE(WaitUntil([&] { return events.Count("DeviceRemoved " + A) == 1; })) << "the removal was not heard";
    EXPECT_EQ(events.Count("ActiveDeviceChanged " + A), 0);
    EXPECT_EQ(activeAsHeard.Values(),
              std::vector<std::string>(GetParam().connectionReported ? 1 : 0, "none"))
        << "the connection reported before the removal was not heard, or made the gone headset active";
    EXPECT_EQ(registry.GetActiveDevice(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(AdapterPulled, RegistryLosingAHeadset, ::testing::ValuesIn(Departures),
                         [](const ::testing::TestParamInfo<Departure>& info) { return info.param.name; });

// A headset paired again while its old object's work is held up (as start
// packets or a frozen sound server hold it): the registry hears of the old
// object's end before it hears of the new object, and keeps the new object's
// device.
TEST_F(Registry, AHeadsetPairedAgainIsRemovedBeforeItIsAddedAgain)
{
    const std::string path = sandbox.AddDevice(ServiceSandbox::Headset(A, "Headset A", false, 50));
    DevicesInfoFetcher registry(settings);
    RegistryEvents events(registry);
    const auto old = registry.GetDevice(A);
    ASSERT_TRUE(old);
    OutputCapture output(LogLevel::Debug);
    {
        QueueHold hold(*old->GetDeviceInfo()->Queue());
        sandbox.bluez.RemoveDevice(path);
        sandbox.AddDevice(ServiceSandbox::Headset(A, "Headset A", false, 60));
        // Past another headset's arrival, the new object has had its chance
        // to be announced while the old one is held.
        sandbox.AddDevice(ServiceSandbox::Headset(B, "Headset B", false, std::nullopt));
        ASSERT_TRUE(WaitUntil([&] { return registry.GetDevice(B) != nullptr; }));
    }
    EXPECT_EQ(events.Take(3), (std::vector<std::string>{"DeviceAdded " + B, "DeviceRemoved " + A, "DeviceAdded " + A}));
    const auto added = registry.GetDevice(A);
    ASSERT_TRUE(added);
    EXPECT_NE(added, old);
    EXPECT_FALSE(added->GetDeviceInfo()->IsReleased());
    const std::string log = output.Out();
    const auto removedAt = log.find("OnDeviceRemoved: " + A);
    const auto addedAt = log.find("OnDeviceAdded: " + A);
    ASSERT_NE(removedAt, std::string::npos) << log;
    ASSERT_NE(addedAt, std::string::npos) << log;
    EXPECT_LT(removedAt, addedAt) << log;
    EXPECT_LT(removedAt, log.find("Device with address (add): " + A)) << log;
}

// BlueZ connects a headset to pair it: the object comes unpaired, then
// "Connected", then "Paired", so the headset paired while the service runs
// is made already connected. It follows the active device's rule as any
// connection does: alone, it becomes the active device; beside a connected,
// active headset, that one keeps the place.
struct Pairing
{
    const char* name;
    bool besideAnActiveHeadset;
};

const Pairing Pairings[] = {
    {"Alone", false},
    {"BesideAnActiveHeadset", true},
};

void PrintTo(const Pairing& pairing, std::ostream* out)
{
    *out << pairing.name;
}

class RegistryPairing : public Registry, public ::testing::WithParamInterface<Pairing>
{
};

TEST_P(RegistryPairing, AHeadsetPairedWhileTheServiceRunsFollowsTheActiveDeviceRule)
{
    // The headset paired sorts after the one in use: the place is not
    // taken by address.
    std::string pathA;
    if (GetParam().besideAnActiveHeadset)
        pathA = sandbox.AddDevice(ServiceSandbox::Headset(A, "Headset A", true, 50));
    DevicesInfoFetcher registry(settings);
    RegistryEvents events(registry);
    const std::string before = AddressOf(registry.GetActiveDevice());

    BluezDevice pairing = ServiceSandbox::Headset(B, "Headset B", false, std::nullopt);
    pairing.paired = false;
    const std::string pathB = sandbox.AddDevice(pairing);
    SetConnected(pathB, true);
    sandbox.bluez.SetProperties(pathB, "org.bluez.Device1", {{"Paired", sdbus::Variant(true)}});
    if (GetParam().besideAnActiveHeadset)
    {
        EXPECT_EQ(before, A);
        EXPECT_EQ(events.Take(1), std::vector<std::string>{"DeviceAdded " + B});
        // Battery reports after it tell when both objects' reports were
        // handled, the new one's announcement among them.
        sandbox.bluez.AddBattery(pathB, 20);
        sandbox.bluez.SetBattery(pathA, 10);
        EXPECT_TRUE(
            WaitUntil([&] { return Battery(registry.GetDevice(A)) == 10 && Battery(registry.GetDevice(B)) == 20; }));
        EXPECT_EQ(events.Take(0), std::vector<std::string>{});
        EXPECT_EQ(AddressOf(registry.GetActiveDevice()), A);
    }
    else
    {
        EXPECT_EQ(before, "none");
        EXPECT_EQ(events.Take(2), (std::vector<std::string>{"DeviceAdded " + B, "ActiveDeviceChanged " + B}));
        EXPECT_EQ(AddressOf(registry.GetActiveDevice()), B);
    }
}

INSTANTIATE_TEST_SUITE_P(Pairing, RegistryPairing, ::testing::ValuesIn(Pairings),
                         [](const ::testing::TestParamInfo<Pairing>& info) { return info.param.name; });

// bluetoothd comes back with the headset connected (it reconnects it as it
// starts): the headset's new object is made into a device that is the
// active one, as the old one was.
TEST_F(Registry, AHeadsetConnectedWhenBlueZComesBackIsTheActiveDevice)
{
    sandbox.AddDevice(ServiceSandbox::Headset(A, "Headset A", true, 50));
    DevicesInfoFetcher registry(settings);
    const auto old = registry.GetDevice(A);
    ASSERT_EQ(registry.GetActiveDevice(), old);
    RegistryEvents events(registry);

    sandbox.bluez.Stop();
    sandbox.bluez.Start();
    sandbox.bluez.AddAdapter(ServiceSandbox::Adapter, true, true);
    sandbox.AddDevice(ServiceSandbox::Headset(A, "Headset A", true, 50));
    EXPECT_EQ(events.Take(4), (std::vector<std::string>{"DeviceRemoved " + A, "ActiveDeviceChanged none",
                                                        "DeviceAdded " + A, "ActiveDeviceChanged " + A}));
    const auto active = registry.GetActiveDevice();
    EXPECT_TRUE(active && active != old);
    EXPECT_EQ(active, registry.GetDevice(A));
}

// BlueZ sets a new bond first and searches the headset's services after:
// what the headset did not tell in its inquiry response ("Modalias", its own
// UUIDs) comes after "Paired", alone or with a connection, or with "Paired"
// in one report. The headset's device is made as what BlueZ says it is now:
// made again when the kind told differs from its device's, made at last
// when none was told before, kept when the UUIDs only grow.
enum class Earbuds
{
    None,
    AirPods,
    GalaxyBuds,
};

struct LateIdentity
{
    const char* name;
    Earbuds earbuds;
    // What BlueZ has of the headset as it pairs it; the rest comes later.
    std::vector<std::string> uuidsAtPairing;
    bool modaliasAtPairing;
    bool connectedAtPairing;
    bool withThePairing; // the rest in the "Paired" report itself
    const char* before;  // the kind made at the pairing, or nullptr for none
    const char* after;
    std::vector<std::string> events; // each with the headset's address, but "ActiveDeviceChanged none"
};

const std::string HandsFree = "0000111e-0000-1000-8000-00805f9b34fb";

const LateIdentity LateIdentities[] = {
    {"AirPodsToldByTheirModalias", Earbuds::AirPods, {HandsFree, "74ec2172-0bad-4d01-8f77-997b2be0722a"}, false,
     true, false, "hands-free", "AirPods",
     {"DeviceAdded", "ActiveDeviceChanged", "DeviceRemoved", "ActiveDeviceChanged none", "DeviceAdded",
      "ActiveDeviceChanged"}},
    {"AirPodsToldByTheirModaliasWithTheConnection", Earbuds::AirPods,
     {HandsFree, "74ec2172-0bad-4d01-8f77-997b2be0722a"}, false, false, false, "hands-free", "AirPods",
     {"DeviceAdded", "DeviceRemoved", "DeviceAdded", "ActiveDeviceChanged"}},
    {"GalaxyBudsToldByTheirUuids", Earbuds::GalaxyBuds, {HandsFree}, true, true, false, "hands-free", "Galaxy Buds",
     {"DeviceAdded", "ActiveDeviceChanged", "DeviceRemoved", "ActiveDeviceChanged none", "DeviceAdded",
      "ActiveDeviceChanged"}},
    // Without the colour UUID the model is a guess; the search tells it.
    {"GalaxyBudsToldTheirModelByTheirUuids", Earbuds::GalaxyBuds, {HandsFree, "2e73a4ad-332d-41fc-90e2-16bef06523f2"},
     true, true, false, "Galaxy Buds", "Galaxy Buds",
     {"DeviceAdded", "ActiveDeviceChanged", "DeviceRemoved", "ActiveDeviceChanged none", "DeviceAdded",
      "ActiveDeviceChanged"}},
    {"GalaxyBudsToldWithThePairing", Earbuds::GalaxyBuds, {HandsFree}, true, true, true, "Galaxy Buds",
     "Galaxy Buds", {"DeviceAdded", "ActiveDeviceChanged"}},
    {"AHeadsetWithNoUuidsBeforeThePairing", Earbuds::None, {}, true, true, false, nullptr, "hands-free",
     {"DeviceAdded", "ActiveDeviceChanged"}},
    {"UuidsThatGrowKeepTheDevice", Earbuds::AirPods, {HandsFree}, true, true, false, "AirPods", "AirPods",
     {"DeviceAdded", "ActiveDeviceChanged"}},
};

void PrintTo(const LateIdentity& row, std::ostream* out)
{
    *out << row.name;
}

class RegistryLearningWhatAHeadsetIs : public Registry, public ::testing::WithParamInterface<LateIdentity>
{
};

TEST_P(RegistryLearningWhatAHeadsetIs, TheDeviceIsWhatBlueZSaysTheHeadsetIs)
{
    const LateIdentity& row = GetParam();
    std::optional<SimulatedHeadset<SimulatedAirPods>> airpods;
    std::optional<SimulatedHeadset<SimulatedGalaxyBuds>> galaxy;
    BluezDevice headset = ServiceSandbox::Headset(A, "Headset A", true, std::nullopt);
    if (row.earbuds == Earbuds::AirPods)
        headset = airpods.emplace(sandbox.ConnectedAirPods(A, "Test AirPods", {"S", "L", "R"})).device;
    if (row.earbuds == Earbuds::GalaxyBuds)
        headset = galaxy.emplace(sandbox.ConnectedGalaxyBuds(A, "Galaxy Buds3 Pro", {.left = 90, .right = 85})).device;
    DevicesInfoFetcher registry(settings);
    RegistryEvents events(registry);
    OutputCapture output(LogLevel::Debug);

    BluezDevice pairing = headset;
    pairing.paired = false;
    pairing.connected = row.connectedAtPairing;
    pairing.uuids = row.uuidsAtPairing;
    if (!row.modaliasAtPairing)
        pairing.modalias.reset();
    const std::string path = sandbox.AddDevice(pairing);
    BluezMock::Properties rest = {{"UUIDs", sdbus::Variant(headset.uuids)}};
    if (headset.modalias)
        rest["Modalias"] = sdbus::Variant(*headset.modalias);
    if (!row.connectedAtPairing)
        rest["Connected"] = sdbus::Variant(true);
    BluezMock::Properties paired = {{"Paired", sdbus::Variant(true)}};
    if (row.withThePairing)
        paired.insert(rest.begin(), rest.end());
    sandbox.bluez.SetProperties(path, "org.bluez.Device1", paired);
    const bool remade = std::count(row.events.begin(), row.events.end(), "DeviceRemoved") != 0;
    // The earbuds' links: the first device's too, when it links and is made
    // again.
    const bool firstLinks = row.before && std::string(row.before) != "hands-free";
    const int links = firstLinks && remade ? 2 : 1;
    std::shared_ptr<Device> first;
    if (row.before)
    {
        ASSERT_TRUE(WaitUntil([&] { return (first = registry.GetDevice(A)) != nullptr; })) << output.Out();
        EXPECT_EQ(first->kind.name, std::string(row.before));
        // Linked before BlueZ's search ends.
        if (firstLinks)
        {
            ASSERT_TRUE(WaitUntil([&] { return first->GetClientState() == ClientState::Connected; }))
                << output.Out();
        }
    }
    else
    {
        // Its pairing is heard once a report after it is.
        sandbox.bluez.EmitPropertiesChanged(path, "org.bluez.Device1", {{"RSSI", sdbus::Variant(std::string("?"))}});
        ASSERT_TRUE(output.WaitForOut("Failed to handle PropertiesChanged for " + path));
        EXPECT_EQ(registry.GetDevice(A), nullptr);
    }
    if (!row.withThePairing)
        sandbox.bluez.SetProperties(path, "org.bluez.Device1", rest);

    std::vector<std::string> expected;
    for (const std::string& event : row.events)
        expected.push_back(event.ends_with("none") ? event : event + " " + A);
    EXPECT_EQ(events.Take(expected.size()), expected) << output.Out();
    // Nothing more, once what came after the rest was heard.
    sandbox.bluez.EmitPropertiesChanged(path, "org.bluez.Device1", {{"RSSI", sdbus::Variant(std::string("!"))}});
    ASSERT_TRUE(WaitUntil(
        [&] { return output.Count("Failed to handle PropertiesChanged for " + path) == (row.before ? 1u : 2u); }));
    EXPECT_EQ(events.Values(), std::vector<std::string>{});
    const auto device = registry.GetDevice(A);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->kind.name, std::string(row.after));
    EXPECT_EQ(registry.GetActiveDevice(), device);
    if (first)
    {
        if (remade)
            EXPECT_TRUE(first->HasEnded());
        else
            EXPECT_EQ(device, first) << "the device was made again";
    }
    // The new device's link is the earbuds' last, with the whole start, once
    // the first device's has closed.
    if (airpods)
    {
        EXPECT_TRUE(airpods->earbuds->WaitForPacket(AapBytes::PrivateKeys, links)) << output.Out();
        EXPECT_EQ(airpods->earbuds->ConnectionCount(), links);
        EXPECT_EQ(airpods->earbuds->OverlappingConnections(), 0);
    }
    if (galaxy)
    {
        EXPECT_TRUE(WaitUntil([&] {
            return device->GetClientState() == ClientState::Connected &&
                   DeviceJson(*device)["capabilities"].contains("battery");
        })) << DeviceJson(*device).dump();
        EXPECT_EQ(galaxy->earbuds->ConnectionCount(), links);
        EXPECT_EQ(DeviceJson(*device)["model"].get<int>(), 10) << "not the earbuds' model";
    }
}

INSTANTIATE_TEST_SUITE_P(AfterThePairing, RegistryLearningWhatAHeadsetIs, ::testing::ValuesIn(LateIdentities),
                         [](const ::testing::TestParamInfo<LateIdentity>& info) { return info.param.name; });

// AirPods paired before BlueZ read their Modalias are a hands-free device,
// the active one; another headset connects beside them. Told what they are,
// the AirPods' device is made again, and takes its place back from the other
// headset, which held it meanwhile.
TEST_F(Registry, AHeadsetMadeAgainTakesItsActivePlaceBack)
{
    auto airpods = sandbox.ConnectedAirPods(A, "Test AirPods", {"S", "L", "R"});
    BluezDevice toldLate = airpods.device;
    toldLate.modalias.reset();
    const std::string path = sandbox.AddDevice(toldLate);
    DevicesInfoFetcher registry(settings);
    const auto first = registry.GetDevice(A);
    ASSERT_TRUE(first);
    ASSERT_EQ(registry.GetActiveDevice(), first);
    RegistryEvents events(registry);
    sandbox.AddDevice(ServiceSandbox::Headset(B, "Headset B", true, 60));
    EXPECT_EQ(events.Take(1), std::vector<std::string>{"DeviceAdded " + B});

    sandbox.bluez.SetProperties(path, "org.bluez.Device1", {{"Modalias", sdbus::Variant(*airpods.device.modalias)}});
    EXPECT_EQ(events.Take(4), (std::vector<std::string>{"DeviceRemoved " + A, "ActiveDeviceChanged " + B,
                                                        "DeviceAdded " + A, "ActiveDeviceChanged " + A}));
    const auto device = registry.GetDevice(A);
    ASSERT_TRUE(device);
    EXPECT_STREQ(device->kind.name, "AirPods");
    EXPECT_EQ(registry.GetActiveDevice(), device);
    EXPECT_TRUE(first->HasEnded());
    EXPECT_TRUE(airpods.earbuds->WaitForPacket(AapBytes::PrivateKeys, 1));
}

// BlueZ tells the AirPods' device another kind while its end is slow (a
// change of its capabilities still being relayed), and the registry stops
// then: the stop waits for that end with its bound only, and makes no
// device after it.
TEST_F(Registry, StopsWithinItsBoundWhileAHeadsetIsMadeAgain)
{
    auto airpods = sandbox.ConnectedAirPods(A, "Test AirPods", {"S", "L", "R"});
    const std::string path = sandbox.AddDevice(airpods.device);
    auto registry = std::make_unique<DevicesInfoFetcher>(settings);
    const auto old = registry->GetDevice(A);
    ASSERT_TRUE(old);
    ASSERT_TRUE(airpods.earbuds->WaitForPacket(AapBytes::PrivateKeys, 1));
    ListenerHold slow(old->CapabilityChanged, ListenerHold::Once);
    Packet lowerBattery = AapBytes::Battery;
    lowerBattery[9] = 0x32;
    ASSERT_TRUE(airpods.earbuds->Send(lowerBattery));
    ASSERT_TRUE(slow.WaitUntilHeld());
    OutputCapture log;
    // A maker's Modalias that no kind claims, with the hands-free UUID.
    sandbox.bluez.SetProperties(path, "org.bluez.Device1",
                                {{"Modalias", sdbus::Variant(std::string("bluetooth:v0A12p0001d0100"))}});
    ASSERT_TRUE(log.WaitForOut("Device with address (made again as hands-free): " + A)) << log.Out();

    std::atomic<bool> stopped{false};
    std::thread stop([&] {
        registry.reset();
        stopped = true;
    });
    const bool inTime = WaitUntil([&] { return stopped.load(); }, Device::EndBound + std::chrono::seconds(5));
    slow.Release();
    stop.join();
    EXPECT_TRUE(inTime) << "the stop waited for the old device's end";
    EXPECT_TRUE(old->AwaitEnd(std::chrono::steady_clock::now() + Device::EndBound));
    FlushDisposedDBusProxies();
    EXPECT_FALSE(log.Contains("Test AirPods: Init")) << "a device was made after the stop began\n" << log.Out();
}

TEST_F(Registry, SetCapabilitiesNeedsItsMembers)
{
    sandbox.AddDevice(ServiceSandbox::Headset(A, "Headset A", false, std::nullopt));
    DevicesInfoFetcher registry(settings);

    // Missing members are only logged; an address that is not a string is the caller's error.
    EXPECT_NO_THROW(registry.SetCapabilities(nlohmann::json::parse(R"({"arguments":{"address":")" + A + "\"}}")));
    EXPECT_NO_THROW(registry.SetCapabilities(nlohmann::json::parse(R"({"arguments":[]})")));
    EXPECT_NO_THROW(registry.SetCapabilities(nlohmann::json::array()));
    EXPECT_THROW(registry.SetCapabilities(nlohmann::json::parse(R"({"arguments":{"address":5,"capabilities":{}}})")),
                 nlohmann::json::type_error);
    // Unknown addresses and capabilities nobody has are ignored.
    EXPECT_NO_THROW(registry.SetCapabilities(
        nlohmann::json::parse(R"({"arguments":{"address":"AA:AA:AA:AA:AA:AA","capabilities":{}}})")));
    EXPECT_NO_THROW(registry.SetCapabilities(
        nlohmann::json::parse(R"({"arguments":{"address":")" + A + R"(","capabilities":{"x":{"selected":1}}}})")));
}
} // namespace

// The registry goes while a headset's connection is still being made on its
// BlueZ object's queue (start packets go out 300 ms apart): the device, which
// that work holds, goes before the services it uses, with nothing left to
// run afterwards (AddressSanitizer reports a use after free otherwise).
TEST_F(Registry, GoesWhileAHeadsetIsBeingConnected)
{
    auto airpods = sandbox.ConnectedAirPods(A, "Test AirPods", {"S", "L", "R"});
    airpods.device.connected = false;
    const std::string path = sandbox.AddDevice(airpods.device);
    auto registry = std::make_unique<DevicesInfoFetcher>(settings);
    ASSERT_TRUE(registry->GetDevice(A));

    SetConnected(path, true);
    ASSERT_TRUE(airpods.earbuds->WaitForConnectionCount(1));
    registry.reset();
    FlushDisposedDBusProxies();
    EXPECT_TRUE(WaitUntil([&] { return !airpods.earbuds->IsConnected(); }));
}

// A headset paired while the registry makes the devices it found at start-up
// (here while the AirPods found connected get their start packets) is
// announced to it and gets its device.
TEST_F(Registry, AHeadsetPairedDuringTheStartIsNotLost)
{
    auto airpods = sandbox.ConnectedAirPods(A, "Test AirPods", {"S", "L", "R"});
    sandbox.AddDevice(airpods.device);
    std::unique_ptr<DevicesInfoFetcher> registry;
    std::thread start([&] { registry = std::make_unique<DevicesInfoFetcher>(settings); });
    const bool connecting = airpods.earbuds->WaitForConnectionCount(1);
    if (connecting)
        sandbox.AddDevice(ServiceSandbox::Headset(B, "Headset B", false, std::nullopt));
    start.join();
    ASSERT_TRUE(connecting);
    EXPECT_TRUE(WaitUntil([&] { return registry->GetDevice(B) != nullptr; })) << "B was lost";
    EXPECT_TRUE(registry->GetDevice(A));
}

// BlueZ restarts while a headset's connection is being made on its old
// object's queue and announces the headset again, connected: the old
// device's connection ends before the new device's begins, so the earbuds
// never hold two at once.
TEST_F(Registry, AfterABlueZRestartTheEarbudsGetOneConnectionAtATime)
{
    auto airpods = sandbox.ConnectedAirPods(A, "Test AirPods", {"S", "L", "R"});
    const std::string path = sandbox.AddDevice(airpods.device);
    DevicesInfoFetcher registry(settings);
    ASSERT_TRUE(airpods.earbuds->WaitForConnectionCount(1));
    SetConnected(path, false);
    SetConnected(path, true);
    ASSERT_TRUE(airpods.earbuds->WaitForConnectionCount(2)); // its start packets go out for a while

    sandbox.bluez.Stop();
    sandbox.bluez.Start();
    sandbox.bluez.AddAdapter(ServiceSandbox::Adapter, true, true);
    sandbox.bluez.AddDevice(ServiceSandbox::Adapter, airpods.device, true);
    ASSERT_TRUE(airpods.earbuds->WaitForConnectionCount(3, std::chrono::seconds(10)));
    EXPECT_EQ(airpods.earbuds->OverlappingConnections(), 0);
    ASSERT_TRUE(WaitUntil([&] {
        auto device = registry.GetDevice(A);
        return device && !device->GetDeviceInfo()->IsReleased();
    }));
}

namespace
{
// How BlueZ lets go of a headset's object and brings the headset back.
struct ObjectReplacement
{
    const char* name;
    std::function<void(BluezMock&, const BluezDevice&, const std::string& path)> replace;
};

const ObjectReplacement Replacements[] = {
    {"RePaired",
     [](BluezMock& bluez, const BluezDevice& headset, const std::string& path) {
         bluez.RemoveDevice(path);
         bluez.AddDevice(ServiceSandbox::Adapter, headset);
     }},
    {"BluetoothdRestarts",
     [](BluezMock& bluez, const BluezDevice& headset, const std::string&) {
         bluez.Stop();
         bluez.Start();
         bluez.AddAdapter(ServiceSandbox::Adapter, true, true);
         bluez.AddDevice(ServiceSandbox::Adapter, headset);
     }},
};

void PrintTo(const ObjectReplacement& replacement, std::ostream* out)
{
    *out << replacement.name;
}

struct ReconnectingAirPods;

class RegistryDuringAReconnect : public Registry, public ::testing::WithParamInterface<ObjectReplacement>
{
protected:
    static constexpr const char* Attempt = "Attempt to connect. Left 0";

    // The headset's object replaced while the earbuds, out of reach, hold the
    // old device's second connection attempt: once they answer, only the new
    // object's link reaches them, with its whole start.
    void ExpectOnlyTheNewObjectsLink(ReconnectingAirPods& headset, DevicesInfoFetcher& registry, OutputCapture& log);
};

// With AirPods connected and answering, until the earbuds drop the link while
// BlueZ still says connected and the device's reconnect begins: a second later
// on its own thread, with its start packets 300 ms apart.
struct ReconnectingAirPods
{
    explicit ReconnectingAirPods(ServiceSandbox& sandbox)
        : airpods(sandbox.ConnectedAirPods(A, "Test AirPods", {"S", "L", "R"})),
          path(sandbox.AddDevice(airpods.device))
    {
        // Unanswered key requests keep the start at its longest.
        airpods.earbuds->SetKeysReply({});
    }

    // The first connection has had its start; the second is being made.
    bool DropAndAwaitTheReconnect()
    {
        if (!airpods.earbuds->WaitForPacket(AapBytes::PrivateKeys, 1))
            return false;
        airpods.earbuds->DropLink();
        return airpods.earbuds->WaitForConnectionCount(2);
    }

    SimulatedHeadset<SimulatedAirPods> airpods;
    std::string path;
};
} // namespace

void RegistryDuringAReconnect::ExpectOnlyTheNewObjectsLink(ReconnectingAirPods& headset, DevicesInfoFetcher& registry,
                                                           OutputCapture& log)
{
    SimulatedAirPods& earbuds = *headset.airpods.earbuds;
    GetParam().replace(sandbox.bluez, headset.airpods.device, headset.path);
    EXPECT_TRUE(WaitUntil([&] { return log.Count(Attempt) == 3; }, std::chrono::seconds(10)))
        << "the new object's device did not try to connect";
    earbuds.InReach();
    ASSERT_TRUE(earbuds.WaitForPacket(AapBytes::PrivateKeys, 2));
    const std::vector<Packet> start = {AapBytes::Init, AapBytes::NotificationsEf, AapBytes::NotificationsFf,
                                       AapBytes::InitExt, AapBytes::PrivateKeys};
    EXPECT_EQ(earbuds.ReceivedOn(2), start);
    EXPECT_FALSE(earbuds.WaitForConnectionCount(3, std::chrono::milliseconds(1500)))
        << "the old object's connection attempt reached the earbuds";
    EXPECT_EQ(earbuds.OverlappingConnections(), 0);
    EXPECT_FALSE(log.Contains("connect failed")) << "a given-up attempt was reported as a failure";
    const auto device = registry.GetDevice(A);
    ASSERT_TRUE(device);
    EXPECT_FALSE(device->GetDeviceInfo()->IsReleased());
}

// BlueZ lets go of the headset's object while the device reconnects the
// earbuds, and brings the headset back: the old device's link, opened by its
// reconnect thread, closes before the new object's device opens its own, so
// the earbuds never hold two; the new link gets the whole start.
TEST_P(RegistryDuringAReconnect, TheEarbudsGetOneLinkAtATime)
{
    ReconnectingAirPods headset(sandbox);
    SimulatedAirPods& earbuds = *headset.airpods.earbuds;
    DevicesInfoFetcher registry(settings);
    ASSERT_TRUE(headset.DropAndAwaitTheReconnect());

    GetParam().replace(sandbox.bluez, headset.airpods.device, headset.path);
    ASSERT_TRUE(earbuds.WaitForConnectionCount(3, std::chrono::seconds(10)));
    EXPECT_EQ(earbuds.OverlappingConnections(), 0);
    ASSERT_TRUE(earbuds.WaitForPacket(AapBytes::PrivateKeys, 3));
    const std::vector<Packet> start = {AapBytes::Init, AapBytes::NotificationsEf, AapBytes::NotificationsFf,
                                       AapBytes::InitExt, AapBytes::PrivateKeys};
    EXPECT_EQ(earbuds.ReceivedOn(3), start);
    ASSERT_TRUE(WaitUntil([&] {
        auto device = registry.GetDevice(A);
        return device && !device->GetDeviceInfo()->IsReleased() && device->GetClientState() == ClientState::Connected;
    }));
    EXPECT_EQ(earbuds.ConnectionCount(), 3) << "the old device came back";
}

// The same while the earbuds are out of reach, so that both the old
// device's reconnect and the new device's start wait in their connection
// attempts (as while the kernel pages absent earbuds): the old one is given
// up when its object goes, and once the earbuds answer, only the new
// object's link reaches them, with its whole start.
TEST_P(RegistryDuringAReconnect, EarbudsOutOfReachGetOnlyTheNewObjectsLink)
{
    ReconnectingAirPods headset(sandbox);
    SimulatedAirPods& earbuds = *headset.airpods.earbuds;
    OutputCapture log;
    DevicesInfoFetcher registry(settings);
    ASSERT_TRUE(earbuds.WaitForPacket(AapBytes::PrivateKeys, 1));
    ASSERT_TRUE(earbuds.OutOfReach());
    earbuds.DropLink();
    ASSERT_TRUE(WaitUntil([&] { return log.Count(Attempt) == 2; })) << "the reconnect did not begin";

    ExpectOnlyTheNewObjectsLink(headset, registry, log);
}

// The same while BlueZ's "Connected" report has the device connect the
// out-of-reach earbuds on the headset's object's queue, where the removal
// then queues behind that attempt: the attempt is given up as BlueZ lets go
// of the object, and only the new object's link reaches the earbuds.
TEST_P(RegistryDuringAReconnect, EarbudsOutOfReachWhenReportedConnectedGetOnlyTheNewObjectsLink)
{
    ReconnectingAirPods headset(sandbox);
    SimulatedAirPods& earbuds = *headset.airpods.earbuds;
    OutputCapture log;
    DevicesInfoFetcher registry(settings);
    ASSERT_TRUE(earbuds.WaitForPacket(AapBytes::PrivateKeys, 1));
    SetConnected(headset.path, false);
    ASSERT_TRUE(WaitUntil([&] { return !earbuds.IsConnected(); }));
    ASSERT_TRUE(earbuds.OutOfReach());
    SetConnected(headset.path, true);
    ASSERT_TRUE(WaitUntil([&] { return log.Count(Attempt) == 2; })) << "the start did not begin";

    ExpectOnlyTheNewObjectsLink(headset, registry, log);
}

INSTANTIATE_TEST_SUITE_P(ObjectGoes, RegistryDuringAReconnect, ::testing::ValuesIn(Replacements),
                         [](const ::testing::TestParamInfo<ObjectReplacement>& info) { return info.param.name; });

// The registry goes while the earbuds are being reconnected: the device, which
// its reconnect thread holds, ends with the registry, before the services it
// uses go (AddressSanitizer reports a use after free otherwise, in the BLE
// service the device would let go of last).
TEST_F(Registry, GoesWhileTheEarbudsAreBeingReconnected)
{
    ReconnectingAirPods headset(sandbox);
    auto registry = std::make_unique<DevicesInfoFetcher>(settings);
    const std::weak_ptr<Device> device = registry->GetDevice(A);
    ASSERT_FALSE(device.expired());
    ASSERT_TRUE(headset.DropAndAwaitTheReconnect());

    registry.reset();
    EXPECT_TRUE(device.expired()) << "the device outlived the registry";
    EXPECT_TRUE(WaitUntil([&] { return !headset.airpods.earbuds->IsConnected(); }));
    FlushDisposedDBusProxies();
    EXPECT_EQ(headset.airpods.earbuds->ConnectionCount(), 2);
}

namespace
{
const std::vector<Packet> AirPodsStart = {AapBytes::Init, AapBytes::NotificationsEf, AapBytes::NotificationsFf,
                                          AapBytes::InitExt, AapBytes::PrivateKeys};

// The earbuds' nth link comes once the ones before it have closed, with the
// whole start.
void ExpectTheNextLinkAlone(SimulatedAirPods& earbuds, int nth)
{
    ASSERT_TRUE(earbuds.WaitForConnectionCount(nth, std::chrono::seconds(10)));
    EXPECT_EQ(earbuds.OverlappingConnections(), 0);
    ASSERT_TRUE(earbuds.WaitForPacket(AapBytes::PrivateKeys, nth));
    EXPECT_EQ(earbuds.ReceivedOn(nth), AirPodsStart);
}

void ExpectTheSecondLinkAfterTheFirst(SimulatedAirPods& earbuds)
{
    ExpectTheNextLinkAlone(earbuds, 2);
}
} // namespace

// BlueZ lets go of the AirPods' object while the work of its removal is held
// up (as a sound server that does not answer holds it), then announces the
// headset once with a property of another type, which makes no object, and
// then as it should: the new object's device connects only once the old
// device's link has closed, and gets the whole start.
TEST_F(Registry, AMalformedAnnouncementBetweenTheObjectsLeavesOneLinkAtATime)
{
    auto airpods = sandbox.ConnectedAirPods(A, "Test AirPods", {"S", "L", "R"});
    SimulatedAirPods& earbuds = *airpods.earbuds;
    earbuds.SetKeysReply({}); // so that every start asks for them
    const std::string path = sandbox.AddDevice(airpods.device);
    DevicesInfoFetcher registry(settings);
    const auto old = registry.GetDevice(A);
    ASSERT_TRUE(old);
    ASSERT_TRUE(earbuds.WaitForPacket(AapBytes::PrivateKeys, 1));
    {
        QueueHold hold(*old->GetDeviceInfo()->Queue());
        sandbox.bluez.RemoveDevice(path);
        sandbox.bluez.EmitInterfacesAdded(
            path, {{"org.bluez.Device1", {{"Address", sdbus::Variant(A)}, {"Paired", sdbus::Variant(std::string("yes"))}}}});
        sandbox.AddDevice(airpods.device);
        EXPECT_FALSE(earbuds.WaitForConnectionCount(2, std::chrono::milliseconds(1500)))
            << "the new object's device connected before the old object's removal";
    }
    ASSERT_NO_FATAL_FAILURE(ExpectTheSecondLinkAfterTheFirst(earbuds));
    ASSERT_TRUE(WaitUntil([&] {
        auto device = registry.GetDevice(A);
        return device && device != old && device->GetClientState() == ClientState::Connected;
    }));
}

// The AirPods are known under a second adapter too, unpaired there. While
// the work of their first object's removal is held up (a sound server that
// does not answer), they become paired under the second: the device of that
// object waits for that work, as a re-paired object does, and connects once
// the first object's device has ended, its link closed; clients hear of the
// old device's removal once, before the new one.
TEST_F(Registry, AReplacedDeviceEndsBeforeItsSuccessorConnects)
{
    auto airpods = sandbox.ConnectedAirPods(A, "Test AirPods", {"S", "L", "R"});
    SimulatedAirPods& earbuds = *airpods.earbuds;
    earbuds.SetKeysReply({}); // so that every start asks for them
    const std::string path = sandbox.AddDevice(airpods.device);
    const std::string secondPath = KnownUnderSecondAdapter(airpods.device);
    DevicesInfoFetcher registry(settings);
    RegistryEvents events(registry);
    const auto old = registry.GetDevice(A);
    ASSERT_TRUE(old);
    ASSERT_TRUE(earbuds.WaitForPacket(AapBytes::PrivateKeys, 1));
    {
        QueueHold hold(*old->GetDeviceInfo()->Queue());
        sandbox.bluez.RemoveDevice(path);
        SetConnected(secondPath, true);
        sandbox.bluez.SetProperties(secondPath, "org.bluez.Device1", {{"Paired", sdbus::Variant(true)}});
        EXPECT_FALSE(earbuds.WaitForConnectionCount(2, std::chrono::milliseconds(1500)))
            << "the new object's device connected before the old object's work was done";
    }
    ASSERT_NO_FATAL_FAILURE(ExpectTheSecondLinkAfterTheFirst(earbuds));
    EXPECT_TRUE(WaitUntil([&] {
        const auto device = registry.GetDevice(A);
        return device && device->GetDeviceInfo()->GetPath() == secondPath;
    }));
    const auto heard = events.Values();
    const auto removed = std::find(heard.begin(), heard.end(), "DeviceRemoved " + A);
    EXPECT_LT(removed, std::find(heard.begin(), heard.end(), "DeviceAdded " + A));
    EXPECT_NE(removed, heard.end());
    EXPECT_EQ(std::count(heard.begin(), heard.end(), "DeviceRemoved " + A), 1);
}


// The AirPods are known under two adapters (unpaired under the second), their
// device made for the first object, whose end is slow: a change of its
// capabilities is still being relayed. bluetoothd restarts and knows them
// under both: clients hear the old device leave, and its end runs, held,
// while the two new objects are announced.
class RegistryReplacingASlowDevice : public Registry
{
protected:
    void SetUp() override
    {
        earbuds.SetKeysReply({}); // so that every start asks for them
        const std::string path = sandbox.AddDevice(airpods.device);
        KnownUnderSecondAdapter(airpods.device);
        registry = std::make_unique<DevicesInfoFetcher>(settings);
        events = std::make_unique<RegistryEvents>(*registry);
        old = registry->GetDevice(A);
        ASSERT_TRUE(old);
        ASSERT_EQ(old->GetDeviceInfo()->GetPath(), path);
        ASSERT_TRUE(earbuds.WaitForPacket(AapBytes::PrivateKeys, 1));
        // The device's end waits for a change of its capabilities being
        // relayed, on the earbuds' reader, as it waits for a slow sound
        // server.
        slow = std::make_unique<ListenerHold>(old->CapabilityChanged, ListenerHold::Once);
        Packet lowerBattery = AapBytes::Battery;
        lowerBattery[9] = 0x32; // the left earbud at 50
        ASSERT_TRUE(earbuds.Send(lowerBattery));
        ASSERT_TRUE(slow->WaitUntilHeld());

        sandbox.bluez.Stop();
        sandbox.bluez.Start();
        sandbox.bluez.AddAdapter(ServiceSandbox::Adapter, true, true);
        sandbox.bluez.AddAdapter("hci1");
        sandbox.bluez.AddDevice(ServiceSandbox::Adapter, airpods.device);
        sandbox.bluez.AddDevice("hci1", airpods.device);
        ASSERT_TRUE(WaitUntil([&] { return events->Count("DeviceRemoved " + A) == 1; }))
            << "the old device was not heard to leave";
    }

    void TearDown() override
    {
        if (slow)
            slow->Release();
        events.reset();
        registry.reset();
    }

    SimulatedHeadset<SimulatedAirPods> airpods = sandbox.ConnectedAirPods(A, "Test AirPods", {"S", "L", "R"});
    SimulatedAirPods& earbuds = *airpods.earbuds;
    std::unique_ptr<DevicesInfoFetcher> registry;
    std::unique_ptr<RegistryEvents> events;
    std::shared_ptr<Device> old;
    std::unique_ptr<ListenerHold> slow;
};

// Neither new object's device is made while the old one ends: the new device
// connects once the old one has ended, its link closed, and gets the whole
// start, and only one of the two objects makes one. Clients hear the old
// device leave once, before the new one comes.
TEST_F(RegistryReplacingASlowDevice, TheNewDeviceConnectsOnceTheOldOneHasEnded)
{
    EXPECT_FALSE(earbuds.WaitForConnectionCount(2, std::chrono::milliseconds(1500)))
        << "a new object's device connected while the old one was ending";
    slow->Release();
    ASSERT_NO_FATAL_FAILURE(ExpectTheSecondLinkAfterTheFirst(earbuds));
    ASSERT_TRUE(WaitUntil([&] {
        const auto device = registry->GetDevice(A);
        return device && device != old && device->GetClientState() == ClientState::Connected;
    }));
    EXPECT_FALSE(registry->GetDevice(A)->GetDeviceInfo()->IsReleased());
    EXPECT_EQ(earbuds.ConnectionCount(), 2);
    const auto heard = events->Values();
    const auto removed = std::find(heard.begin(), heard.end(), "DeviceRemoved " + A);
    EXPECT_NE(removed, heard.end());
    EXPECT_LT(removed, std::find(heard.begin(), heard.end(), "DeviceAdded " + A));
    EXPECT_EQ(std::count(heard.begin(), heard.end(), "DeviceRemoved " + A), 1);
}

// The registry's stop waits for the old device's end with its bound, as for
// any device, and makes no device after it.
TEST_F(RegistryReplacingASlowDevice, StopsWithinItsBound)
{
    events.reset();
    // On a thread of its own, so that a stop that waits for the slow end
    // fails here rather than hanging.
    OutputCapture log;
    std::atomic<bool> stopped{false};
    std::thread stop([&] {
        registry.reset();
        stopped = true;
    });
    const bool inTime = WaitUntil([&] { return stopped.load(); }, Device::EndBound + std::chrono::seconds(5));
    slow->Release();
    stop.join();
    EXPECT_TRUE(inTime) << "the stop waited for the old device's end";
    EXPECT_TRUE(old->AwaitEnd(std::chrono::steady_clock::now() + Device::EndBound));
    FlushDisposedDBusProxies();
    EXPECT_FALSE(log.Contains("Test AirPods: Init")) << "a device was made after the stop began";
}

// Connected AirPods are paired while the service runs, out of reach: their
// device is made on their object's queue, where its first connect waits on
// the earbuds. The registry's stop gives that attempt up and returns within
// its bound instead of waiting for the earbuds, which never see the attempt.
TEST_F(Registry, StopsInTimeWhileADeviceBeingMadeWaitsOnTheEarbuds)
{
    auto airpods = sandbox.ConnectedAirPods(A, "Test AirPods", {"S", "L", "R"});
    OutputCapture log;
    auto registry = std::make_unique<DevicesInfoFetcher>(settings);
    ASSERT_TRUE(airpods.earbuds->OutOfReach());
    sandbox.AddDevice(airpods.device);
    ASSERT_TRUE(WaitUntil([&] { return log.Contains(A + " Attempt to connect"); })) << "the first connect did not begin";
    ASSERT_FALSE(registry->GetDevice(A)) << "the device was made before its first connect ended";

    // On a thread of its own, so that a stop that waits for the earbuds
    // fails here rather than hanging: back in reach, they let it end.
    std::atomic<bool> stopped{false};
    std::thread stop([&] {
        registry.reset();
        stopped = true;
    });
    const bool inTime = WaitUntil([&] { return stopped.load(); }, Device::EndBound + std::chrono::seconds(5));
    airpods.earbuds->InReach();
    stop.join();
    EXPECT_TRUE(inTime) << "the stop waited for the earbuds";
    FlushDisposedDBusProxies();
    EXPECT_FALSE(airpods.earbuds->WaitForConnectionCount(1, std::chrono::milliseconds(1500)))
        << "the given-up attempt reached the earbuds";
    EXPECT_FALSE(log.Contains("connect failed")) << "a given-up attempt was reported as a failure";
}

// Connected AirPods are paired under hci0 while the service runs, out of
// reach: their device is made on that object's queue, where its first
// connect waits on the earbuds. They are known under hci1 too, where they
// become paired meanwhile: that object's work waits behind the making, and
// BlueZ forgets them there (unpaired, or the dongle pulled) while it waits.
// The removal is handled.
class RegistryWithAnObjectWaitingForTheMaking : public Registry
{
protected:
    void SetUp() override
    {
        const std::string secondPath = KnownUnderSecondAdapter(airpods.device);
        misreported = "Failed to handle PropertiesChanged for " + secondPath;
        output = std::make_unique<OutputCapture>(LogLevel::Debug);
        registry = std::make_unique<DevicesInfoFetcher>(settings);
        events = std::make_unique<RegistryEvents>(*registry);
        ASSERT_TRUE(earbuds.OutOfReach());
        path = sandbox.AddDevice(airpods.device);
        ASSERT_TRUE(output->WaitForOut(A + " Attempt to connect")) << "the first connect did not begin";
        ASSERT_FALSE(registry->GetDevice(A)) << "the device was made before its first connect ended";

        sandbox.bluez.EmitPropertiesChanged(secondPath, "org.bluez.Device1",
                                            {{"Paired", sdbus::Variant(true)}, {"RSSI", WrongRssi()}});
        ASSERT_TRUE(Witnessed(1)) << "the object under hci1 did not take its turn";
        ASSERT_FALSE(output->Contains("its other object waits for this one")) << output->Out();
        ASSERT_FALSE(registry->GetDevice(A));

        // Forgotten under hci1 while its work waits for the making. A
        // malformed announcement behind the removal is logged, in order,
        // where the removal's failure would be.
        sandbox.bluez.RemoveDevice(secondPath);
        const std::string malformedPath = BluezMock::DevicePath(ServiceSandbox::Adapter, B);
        sandbox.bluez.EmitInterfacesAdded(
            malformedPath, {{"org.bluez.Device1", {{"Address", sdbus::Variant(B)}, {"Paired", sdbus::Variant(std::string("yes"))}}}});
        ASSERT_TRUE(output->WaitForOut("Failed to handle BlueZ InterfacesAdded for " + malformedPath));
        // (What is captured is replayed at the end: a message printed here
        // would be captured too, and counted.)
        EXPECT_FALSE(output->Contains("Failed to handle BlueZ InterfacesRemoved")) << "the removal under hci1 failed";
    }

    void TearDown() override
    {
        events.reset();
        registry.reset();
        output.reset();
    }

    static sdbus::Variant WrongRssi() { return sdbus::Variant(std::string("near")); }

    // A report of a wrong type after the object's news: the object's work
    // logs it in the same job, once the registry has heard the news and
    // taken its turn. True once the nth such line of the object under hci1
    // is there.
    bool Witnessed(size_t nth)
    {
        return WaitUntil([&] { return output->Count(misreported) == nth; });
    }

    // The headset known there again, paired, its announcement witnessed as
    // the second report of a wrong type there.
    void PairedUnderSecondAdapterAgain()
    {
        BluezDevice pairedThere = airpods.device;
        pairedThere.connected = false;
        const std::string again = sandbox.bluez.AddDevice("hci1", pairedThere);
        sandbox.bluez.EmitPropertiesChanged(again, "org.bluez.Device1", {{"RSSI", WrongRssi()}});
    }

    SimulatedHeadset<SimulatedAirPods> airpods = sandbox.ConnectedAirPods(A, "Test AirPods", {"S", "L", "R"});
    SimulatedAirPods& earbuds = *airpods.earbuds;
    std::string path;
    std::string misreported;
    std::unique_ptr<OutputCapture> output;
    std::unique_ptr<DevicesInfoFetcher> registry;
    std::unique_ptr<RegistryEvents> events;
};

// Once the earbuds answer, the first object's device connects, once, and an
// object of theirs under hci1 after the removal (there before they answer,
// so behind the making) makes no second device and opens no second link.
TEST_F(RegistryWithAnObjectWaitingForTheMaking, TheMadeDeviceConnectsOnce)
{
    PairedUnderSecondAdapterAgain();
    earbuds.InReach();
    ASSERT_TRUE(earbuds.WaitForPacket(AapBytes::PrivateKeys, 1));
    ASSERT_TRUE(Witnessed(2)) << "the new object under hci1 was not announced";
    const auto device = registry->GetDevice(A);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->GetDeviceInfo()->GetPath(), path);
    EXPECT_FALSE(device->GetDeviceInfo()->IsReleased());
    EXPECT_TRUE(WaitUntil([&] { return device->GetClientState() == ClientState::Connected; }));
    EXPECT_EQ(Addresses(*registry), std::vector<std::string>{A});
    EXPECT_TRUE(WaitUntil([&] { return registry->GetActiveDevice() == device; }));
    EXPECT_EQ(earbuds.ConnectionCount(), 1);
    EXPECT_EQ(earbuds.OverlappingConnections(), 0);
    EXPECT_EQ(events->Count("DeviceAdded " + A), 1);
    EXPECT_EQ(events->Count("DeviceRemoved " + A), 0);
    EXPECT_EQ(output->Count("OnDeviceRemoved: " + A), 1) << "the removal under hci1 did not reach the registry";
    EXPECT_FALSE(output->Contains("Failed to add device")) << output->Out();
}

// BlueZ forgets them under hci0 too, which gives the making up: the object
// forgotten under hci1 makes no device once the making is over (the
// registry would keep one for a gone object), and the object under hci1
// after both removals makes the headset's one device.
TEST_F(RegistryWithAnObjectWaitingForTheMaking, NoDeviceIsMadeForTheGoneObject)
{
    sandbox.bluez.RemoveDevice(path);
    ASSERT_TRUE(WaitUntil([&] { return output->Count("OnDeviceRemoved: " + A) == 2; }))
        << "the removals did not reach the registry";
    PairedUnderSecondAdapterAgain();
    ASSERT_TRUE(Witnessed(2)) << "the new object under hci1 was not announced";
    const auto device = registry->GetDevice(A);
    ASSERT_TRUE(device);
    EXPECT_FALSE(device->GetDeviceInfo()->IsReleased());
    EXPECT_EQ(device->GetDeviceInfo()->GetPath(), BluezMock::DevicePath("hci1", A));
    // The device being made as its object went is heard of, then of its
    // leaving (the active device may change between); the new object's
    // device is the only one heard of after.
    std::vector<std::string> comingAndGoing = events->Values();
    std::erase_if(comingAndGoing, [](const std::string& event) { return event.starts_with("ActiveDeviceChanged"); });
    EXPECT_EQ(comingAndGoing, (std::vector<std::string>{"DeviceAdded " + A, "DeviceRemoved " + A, "DeviceAdded " + A}));
}

namespace
{
// A headset paired under several adapters (a laptop's own and a dongle): the
// adapter of the object that holds its device, the others in the order BlueZ
// announces the headset there, and the heir, whose object takes the device
// over when the holder's goes: the first of the others by path. next: the
// one that takes it over should the heir's object go first as well (none:
// nothing is made).
struct AdapterOrder
{
    const char* name;
    std::string holder;
    std::vector<std::string> others;
    std::string heir;
    std::optional<std::string> next;
};

const AdapterOrder AdapterOrders[] = {
    {"HolderUnderTheFirstAdapter", "hci0", {"hci1"}, "hci1", std::nullopt},
    {"HolderUnderTheSecondAdapter", "hci1", {"hci0"}, "hci0", std::nullopt},
    // The first adapter's object, announced after a third's, is the heir by
    // its path.
    {"HolderBetweenTwoOthers", "hci1", {"hci2", "hci0"}, "hci0", "hci2"},
};

// The rows whose headset has an object later by path than the heir's.
std::vector<AdapterOrder> WithAThirdObject()
{
    std::vector<AdapterOrder> rows;
    std::copy_if(std::begin(AdapterOrders), std::end(AdapterOrders), std::back_inserter(rows),
                 [](const AdapterOrder& order) { return order.next.has_value(); });
    return rows;
}

void PrintTo(const AdapterOrder& order, std::ostream* out)
{
    *out << order.name;
}

// The headset's connection changes as clients hear them, "connected" or
// "disconnected": those of the first device, and of every device the
// registry announces after it, each hooked as it is announced, as the
// service's broadcasts hook them.
class ConnectionsHeard
{
public:
    ConnectionsHeard(DevicesInfoFetcher& registry, const std::shared_ptr<Device>& first)
    {
        Hook(first);
        added = registry.DeviceAdded.SubscribeScoped(
            [this](unsigned long, std::shared_ptr<Device> device) { Hook(device); });
    }

    std::vector<std::string> Values() { return heard.Values(); }

private:
    void Hook(const std::shared_ptr<Device>& device)
    {
        std::lock_guard lock(mutex);
        devices.push_back(device);
        heard.Record(device->ConnectedChanged,
                     [](bool connected) { return std::string(connected ? "connected" : "disconnected"); });
    }

    std::mutex mutex;
    std::vector<std::shared_ptr<Device>> devices; // outlive the listeners on them
    EventRecorder<std::string> heard;
    Subscription added; // last: released first
};

// Connected AirPods paired under the holder's adapter when the registry
// starts, their device made for that object, and paired under the others
// while it runs, not connected there: those objects get no device.
class RegistryWithAHeadsetUnderSeveralAdapters : public Registry, public ::testing::WithParamInterface<AdapterOrder>
{
protected:
    void SetUp() override
    {
        const AdapterOrder& order = GetParam();
        earbuds.SetKeysReply({}); // so that every start asks for them
        for (const std::string& adapter : order.others)
            if (adapter != ServiceSandbox::Adapter)
                sandbox.bluez.AddAdapter(adapter);
        if (order.holder != ServiceSandbox::Adapter)
            sandbox.bluez.AddAdapter(order.holder);
        holderPath = sandbox.bluez.AddDevice(order.holder, airpods.device);
        output = std::make_unique<OutputCapture>(LogLevel::Debug);
        registry = std::make_unique<DevicesInfoFetcher>(settings);
        events = std::make_unique<RegistryEvents>(*registry);
        old = registry->GetDevice(A);
        ASSERT_TRUE(old);
        ASSERT_EQ(old->GetDeviceInfo()->GetPath(), holderPath);
        // As each device is heard of: whether the old device had ended then,
        // and whether the news came in its object's work, in turn with its
        // reports.
        made = std::make_unique<EventRecorder<std::string>>(
            registry->DeviceAdded, [this](const std::shared_ptr<Device>& device) {
                return std::string(old->HasEnded() ? "after" : "before") + " the old device's end, " +
                       (device->GetDeviceInfo()->Queue()->InJob() ? "in its object's work" : "elsewhere");
            });
        heard = std::make_unique<ConnectionsHeard>(*registry, old);
        ASSERT_TRUE(earbuds.WaitForPacket(AapBytes::PrivateKeys, 1));

        for (const std::string& adapter : order.others)
        {
            const std::string path = sandbox.bluez.AddDevice(adapter, PairedElsewhere());
            ASSERT_NO_FATAL_FAILURE(Witness(path));
        }
        ASSERT_EQ(registry->GetDevice(A), old) << "another object took the headset's device";
    }

    void TearDown() override
    {
        heard.reset();
        made.reset();
        events.reset();
        registry.reset();
        output.reset();
    }

    // The headset as BlueZ has it under the other adapters: paired, not
    // connected.
    virtual BluezDevice PairedElsewhere() const
    {
        BluezDevice pairedThere = airpods.device;
        pairedThere.connected = false;
        return pairedThere;
    }

    static std::string PathUnder(const std::string& adapter) { return BluezMock::DevicePath(adapter, A); }
    std::string HeirPath() const { return PathUnder(GetParam().heir); }

    // Whether the BlueZ loop has handed on everything BlueZ said until now: a
    // malformed announcement sent behind it is logged once it has.
    bool LoopHasHandedOnWhatCameBefore()
    {
        const std::string malformedPath = BluezMock::DevicePath(ServiceSandbox::Adapter, B);
        sandbox.bluez.EmitInterfacesAdded(
            malformedPath,
            {{"org.bluez.Device1", {{"Address", sdbus::Variant(B)}, {"Paired", sdbus::Variant(std::string("yes"))}}}});
        return output->WaitForOut("Failed to handle BlueZ InterfacesAdded for " + malformedPath);
    }

    // A report of a wrong type to the object: its work logs it once all it
    // had before is done (the registry has heard its news).
    void Witness(const std::string& path)
    {
        const std::string line = "Failed to handle PropertiesChanged for " + path;
        const size_t before = output->Count(line);
        sandbox.bluez.EmitPropertiesChanged(path, "org.bluez.Device1", {{"RSSI", sdbus::Variant(std::string("near"))}});
        ASSERT_TRUE(WaitUntil([&] { return output->Count(line) == before + 1; })) << path << " was not heard";
    }

    // The headset's device, once it is the one of the object at path that
    // BlueZ still has, and the registry has told of it; null if it does not
    // come.
    std::shared_ptr<Device> AwaitTheDeviceOf(const std::string& path)
    {
        std::shared_ptr<Device> device;
        WaitUntil([&] {
            device = registry->GetDevice(A);
            return device && device->GetDeviceInfo()->GetPath() == path && !device->GetDeviceInfo()->IsReleased() &&
                   ToldOfTheLastDevice();
        });
        return device && device->GetDeviceInfo()->GetPath() == path ? device : nullptr;
    }

    // The registry holds a device before it tells of it (in its object's
    // work): told, once the last news not taken is its addition and the
    // listener that subscribed last, made, has heard every addition, of any
    // headset.
    bool ToldOfTheLastDevice()
    {
        std::vector<std::string> told = events->Values();
        std::erase_if(told, [](const std::string& event) { return event.starts_with("ActiveDeviceChanged"); });
        return !told.empty() && told.back() == "DeviceAdded " + A && made->Values().size() == events->Additions();
    }

    // Linked and reporting: the earbuds' batteries show.
    static bool Reporting(Device& device)
    {
        return device.GetClientState() == ClientState::Connected &&
               DeviceJson(device)["capabilities"].contains("battery");
    }

    // The headset's device moves to the object at path, where the headset is
    // connected, and links there.
    void ExpectTheDeviceLinkedThrough(const std::string& path, int nth, std::shared_ptr<Device>& device)
    {
        device = AwaitTheDeviceOf(path);
        ASSERT_TRUE(device) << "the headset has no device of " << path << "\n" << output->Out();
        ASSERT_NO_FATAL_FAILURE(ExpectLinked(device, nth));
    }

    // The device links once the old link has closed (the earbuds' nth link,
    // with the whole start), shows connected with the earbuds' batteries,
    // and is the active device.
    void ExpectLinked(const std::shared_ptr<Device>& device, int nth)
    {
        ASSERT_NO_FATAL_FAILURE(ExpectTheNextLinkAlone(earbuds, nth));
        EXPECT_TRUE(WaitUntil([&] { return Reporting(*device); })) << DeviceJson(*device).dump();
        EXPECT_TRUE(DeviceJson(*device)["connected"].get<bool>());
        EXPECT_TRUE(WaitUntil([&] { return registry->GetActiveDevice() == device; }))
            << "active: " << AddressOf(registry->GetActiveDevice());
        // Clients hear of the connection on the device's thread just after
        // the registry's own listener made it active: what they heard is
        // read once that has come (the tests compare it), or the wait's end.
        WaitUntil([&] {
            const auto values = heard->Values();
            return !values.empty() && values.back() == "connected";
        });
        EXPECT_EQ(earbuds.ConnectionCount(), nth);
    }

    // The user pairs the headset again under the holder's adapter: BlueZ
    // adds the object unpaired, connects the headset, then has it paired.
    // The new object's path.
    std::string PairAgainUnderTheHolder()
    {
        BluezDevice pairing = airpods.device;
        pairing.paired = false;
        pairing.connected = false;
        const std::string path = sandbox.bluez.AddDevice(GetParam().holder, pairing);
        SetConnected(path, true);
        sandbox.bluez.SetProperties(path, "org.bluez.Device1", {{"Paired", sdbus::Variant(true)}});
        return path;
    }

    // The device the headset inherited under the heir's adapter moves to
    // the object at path, paired again where the headset is connected, and
    // links there; clients hear it leave, come, connect and become active.
    void ExpectLinkedThroughTheNewObject(const std::string& path, const std::shared_ptr<Device>& inherited)
    {
        std::shared_ptr<Device> device;
        ASSERT_NO_FATAL_FAILURE(ExpectTheDeviceLinkedThrough(path, 2, device));
        EXPECT_TRUE(inherited->HasEnded());
        EXPECT_EQ(events->Take(6),
                  (std::vector<std::string>{"ActiveDeviceChanged none", "DeviceRemoved " + A, "DeviceAdded " + A,
                                            "DeviceRemoved " + A, "DeviceAdded " + A, "ActiveDeviceChanged " + A}));
        EXPECT_EQ(heard->Values(), (std::vector<std::string>{"disconnected", "connected"}));
        EXPECT_EQ(made->Values(), std::vector<std::string>(2, "after the old device's end, in its object's work"));
    }

    // Nothing moves: the object at path has had its news heard, and the
    // device stays where it is, with its link.
    void ExpectNothingMovedAfter(const std::string& path, const std::shared_ptr<Device>& device, int links)
    {
        ASSERT_NO_FATAL_FAILURE(Witness(path));
        EXPECT_EQ(registry->GetDevice(A), device);
        EXPECT_EQ(device->GetClientState(), ClientState::Connected);
        EXPECT_EQ(earbuds.ConnectionCount(), links);
    }

    SimulatedHeadset<SimulatedAirPods> airpods = sandbox.ConnectedAirPods(A, "Test AirPods", {"S", "L", "R"});
    SimulatedAirPods& earbuds = *airpods.earbuds;
    std::string holderPath;
    std::unique_ptr<OutputCapture> output;
    std::unique_ptr<DevicesInfoFetcher> registry;
    std::unique_ptr<RegistryEvents> events;
    std::unique_ptr<EventRecorder<std::string>> made;
    std::unique_ptr<ConnectionsHeard> heard;
    std::shared_ptr<Device> old;
};

// The rows with a third object of the headset, later by path than the heir.
class RegistryWithAHeadsetUnderThreeAdapters : public RegistryWithAHeadsetUnderSeveralAdapters
{
};
} // namespace

// BlueZ forgets the headset under the holder's adapter (unpaired there, or
// the dongle pulled), disconnecting it there first. The heir's object gets
// the headset's device once the old one has ended, and it shows disconnected,
// as BlueZ has it there. The headset then connects through the heir's
// adapter: the device links, the old link closed, with the whole start,
// clients hear it connect, and the earbuds' batteries show.
TEST_P(RegistryWithAHeadsetUnderSeveralAdapters, TheHeirsObjectTakesTheDeviceOverAndLinksWhenConnectedThere)
{
    sandbox.bluez.RemoveDevice(holderPath);
    const auto device = AwaitTheDeviceOf(HeirPath());
    ASSERT_TRUE(device) << "the headset has no device under the other adapter";
    EXPECT_EQ(events->Take(3),
              (std::vector<std::string>{"ActiveDeviceChanged none", "DeviceRemoved " + A, "DeviceAdded " + A}));
    EXPECT_FALSE(DeviceJson(*device)["connected"].get<bool>());
    EXPECT_EQ(device->GetClientState(), ClientState::Stopped);

    EventRecorder<bool> connected(device->ConnectedChanged);
    SetConnected(HeirPath(), true);
    ASSERT_NO_FATAL_FAILURE(ExpectTheSecondLinkAfterTheFirst(earbuds));
    EXPECT_TRUE(WaitUntil([&] { return Reporting(*device); })) << DeviceJson(*device).dump();
    EXPECT_EQ(connected.Take(1), std::vector<bool>{true});
    EXPECT_EQ(events->Take(1), std::vector<std::string>{"ActiveDeviceChanged " + A});
    EXPECT_EQ(registry->GetActiveDevice(), device);
    EXPECT_EQ(earbuds.ConnectionCount(), 2);
    EXPECT_EQ(made->Values(), std::vector<std::string>{"after the old device's end, in its object's work"});
    EXPECT_EQ(Addresses(*registry), std::vector<std::string>{A});
}

// The headset disconnects under the holder's adapter, and later connects
// through the heir's alone: the heir's object takes the device over. The old
// device ends, clients hear it leave and the new one connect there; it links
// after the old link closed, with the whole start, becomes the active device,
// and the earbuds' batteries show. BlueZ forgetting the headset under the
// holder's adapter then changes nothing.
TEST_P(RegistryWithAHeadsetUnderSeveralAdapters, TheHeadsetConnectedThroughTheHeirsAdapterAloneGetsItsDeviceThere)
{
    SetConnected(holderPath, false);
    ASSERT_TRUE(WaitUntil([&] { return !earbuds.IsConnected(); }));
    EXPECT_EQ(events->Take(1), std::vector<std::string>{"ActiveDeviceChanged none"});

    SetConnected(HeirPath(), true);
    std::shared_ptr<Device> device;
    ASSERT_NO_FATAL_FAILURE(ExpectTheDeviceLinkedThrough(HeirPath(), 2, device));
    EXPECT_EQ(events->Take(3), (std::vector<std::string>{"DeviceRemoved " + A, "DeviceAdded " + A,
                                                         "ActiveDeviceChanged " + A}));
    EXPECT_EQ(heard->Values(), (std::vector<std::string>{"disconnected", "connected"}));
    EXPECT_EQ(made->Values(), std::vector<std::string>{"after the old device's end, in its object's work"});
    EXPECT_TRUE(old->HasEnded());

    sandbox.bluez.RemoveDevice(holderPath);
    ASSERT_TRUE(output->WaitForOut("OnDeviceRemoved: " + A)) << "the removal did not reach the registry";
    ASSERT_NO_FATAL_FAILURE(ExpectNothingMovedAfter(HeirPath(), device, 2));
    EXPECT_EQ(events->Take(0), std::vector<std::string>{});
}

// BlueZ forgets the headset under the heir's adapter too while the work of
// the holder's removal is held up (a sound server that does not answer): no
// device is made for the gone object. A third object takes the device over;
// without one, the headset paired again gets its device from its new object
// alone.
TEST_P(RegistryWithAHeadsetUnderSeveralAdapters, AnHeirThatGoesFirstGetsNoDevice)
{
    {
        QueueHold hold(*old->GetDeviceInfo()->Queue());
        sandbox.bluez.RemoveDevice(holderPath);
        sandbox.bluez.RemoveDevice(HeirPath());
        ASSERT_TRUE(LoopHasHandedOnWhatCameBefore()) << "the removals were not handed on";
    }
    std::string successor = holderPath;
    if (GetParam().next)
    {
        successor = PathUnder(*GetParam().next);
    }
    else
    {
        ASSERT_TRUE(WaitUntil([&] { return output->Count("OnDeviceRemoved: " + A) == 2; }))
            << "the removals did not reach the registry";
        BluezDevice pairedAgain = airpods.device;
        pairedAgain.connected = false;
        sandbox.bluez.AddDevice(GetParam().holder, pairedAgain);
    }
    const auto device = AwaitTheDeviceOf(successor);
    ASSERT_TRUE(device) << "the headset has no device of " << successor;
    EXPECT_NE(device, old);
    std::vector<std::string> comingAndGoing = events->Values();
    std::erase_if(comingAndGoing, [](const std::string& event) { return event.starts_with("ActiveDeviceChanged"); });
    EXPECT_EQ(comingAndGoing, (std::vector<std::string>{"DeviceRemoved " + A, "DeviceAdded " + A}));
    EXPECT_EQ(made->Values(), std::vector<std::string>{"after the old device's end, in its object's work"});
}

// BlueZ forgets the headset under the heir's adapter after the hand-over
// chose it, while the old device's end (a change being relayed to a slow
// listener) still holds the heir's turn back: the heir makes nothing, and the
// third object, where BlueZ still has the headset paired, gets the device.
TEST_P(RegistryWithAHeadsetUnderThreeAdapters, AnHeirThatGoesAfterItWasChosenPassesTheDeviceOn)
{
    ListenerHold slow(old->CapabilityChanged, ListenerHold::Once);
    Packet lowerBattery = AapBytes::Battery;
    lowerBattery[9] = 0x32;
    ASSERT_TRUE(earbuds.Send(lowerBattery));
    ASSERT_TRUE(slow.WaitUntilHeld());
    // Removed without a disconnect first, so that the old device's end stays
    // held by the change being relayed.
    sandbox.bluez.EmitInterfacesRemoved(holderPath, {"org.bluez.Device1"});
    ASSERT_TRUE(output->WaitForOut("handed over to " + HeirPath())) << output->Out();
    sandbox.bluez.RemoveDevice(HeirPath());
    ASSERT_TRUE(LoopHasHandedOnWhatCameBefore()) << "the heir's removal was not handed on";
    slow.Release();
    const auto device = AwaitTheDeviceOf(PathUnder(*GetParam().next));
    ASSERT_TRUE(device) << "the headset, still paired under " << *GetParam().next << ", has no device\n"
                        << output->Out();
    EXPECT_EQ(registry->GetDevice(A), device);
    EXPECT_EQ(made->Values(), std::vector<std::string>{"after the old device's end, in its object's work"});
}

// The usual mend for a misbehaving headset: the user removes it under the
// holder's adapter, and the heir's object gets its device, not connected
// there; then the user pairs it again under that adapter, where BlueZ
// connects it to pair it. The new object takes the device over and links.
TEST_P(RegistryWithAHeadsetUnderSeveralAdapters, PairedAgainWhereItWasForgottenTheHeadsetLinksThere)
{
    sandbox.bluez.RemoveDevice(holderPath);
    const auto inherited = AwaitTheDeviceOf(HeirPath());
    ASSERT_TRUE(inherited) << "the headset has no device under the other adapter";
    EXPECT_EQ(inherited->GetClientState(), ClientState::Stopped);

    const std::string path = PairAgainUnderTheHolder();
    ASSERT_NO_FATAL_FAILURE(ExpectLinkedThroughTheNewObject(path, inherited));
}

// The same, in the order that once lost the new object's connection: the
// heir's announcement of the device it inherited follows the headset's
// connection only once the new object is paired, and the move it decides
// there comes before the new object's own announcement takes its turn. The
// device is made on the new object as moved there, whichever of the two
// jobs makes it: clients hear it connect, and it is the active device.
TEST_P(RegistryWithAHeadsetUnderSeveralAdapters, PairedAgainAsTheInheritedDeviceIsAnnouncedItIsHeardToConnect)
{
    std::shared_ptr<Device> inherited;
    std::string path;
    {
        ListenerHold announcing(registry->DeviceAdded, ListenerHold::Once);
        sandbox.bluez.RemoveDevice(holderPath);
        ASSERT_TRUE(announcing.WaitUntilHeld()) << "the heir's device was not announced";
        inherited = AwaitTheDeviceOf(HeirPath());
        ASSERT_TRUE(inherited) << "the headset has no device under the other adapter";

        logLineHold.Arm("Device with address (add): " + A);
        path = PairAgainUnderTheHolder();
        const bool held = logLineHold.WaitUntilHeld();
        announcing.Release();
        const bool moved = output->WaitForOut("Device with address (moved to " + path + "): " + A);
        logLineHold.Release();
        ASSERT_TRUE(held) << "the new object's announcement was not held\n" << output->Out();
        ASSERT_TRUE(moved) << "the inherited device did not move to the new object\n" << output->Out();
    }
    ASSERT_NO_FATAL_FAILURE(ExpectLinkedThroughTheNewObject(path, inherited));
}

// The headset's link moves to the heir's adapter, break before make: BlueZ
// reports it disconnected under the holder's and at once connected under
// the heir's, each on its object's queue, so the registry may hear them in
// either order. Either way the device moves once, and links once the old
// link has closed.
TEST_P(RegistryWithAHeadsetUnderSeveralAdapters, TheLinkMovingBreakBeforeMakeTakesTheDeviceAlong)
{
    SetConnected(holderPath, false);
    SetConnected(HeirPath(), true);
    std::shared_ptr<Device> device;
    ASSERT_NO_FATAL_FAILURE(ExpectTheDeviceLinkedThrough(HeirPath(), 2, device));
    std::vector<std::string> comingAndGoing = events->Values();
    std::erase_if(comingAndGoing, [](const std::string& event) { return event.starts_with("ActiveDeviceChanged"); });
    EXPECT_EQ(comingAndGoing, (std::vector<std::string>{"DeviceRemoved " + A, "DeviceAdded " + A}));
    EXPECT_EQ(events->Values().back(), "ActiveDeviceChanged " + A);
    EXPECT_EQ(events->Count("ActiveDeviceChanged " + A), 1);
    EXPECT_EQ(heard->Values(), (std::vector<std::string>{"disconnected", "connected"}));
    EXPECT_EQ(made->Values(), std::vector<std::string>{"after the old device's end, in its object's work"});
}

// The headset's link moves to the heir's adapter, make before break, while
// another headset is connected too: connected through both adapters, the
// device stays where it is; once the holder's adapter loses the link, the
// device moves to the heir's object and links there. While the move is held
// up (a client slow to hear of the device leaving), the active device asked
// for is not the leaving one. It was the active device, so it takes that
// place back from the other headset, which held it meanwhile.
TEST_P(RegistryWithAHeadsetUnderSeveralAdapters, TheLinkMovingMakeBeforeBreakTakesTheDeviceAndItsPlaceAlong)
{
    sandbox.AddDevice(ServiceSandbox::Headset(B, "Headset B", true, 60));
    ASSERT_TRUE(WaitUntil([&] { return registry->GetDevice(B) != nullptr; }));
    EXPECT_EQ(events->Take(1), std::vector<std::string>{"DeviceAdded " + B});
    ASSERT_EQ(registry->GetActiveDevice(), old);

    SetConnected(HeirPath(), true);
    ASSERT_NO_FATAL_FAILURE(ExpectNothingMovedAfter(HeirPath(), old, 1));
    {
        ListenerHold leaving(registry->DeviceRemoved, ListenerHold::Once);
        SetConnected(holderPath, false);
        ASSERT_TRUE(leaving.WaitUntilHeld()) << "the device did not move";
        const auto active = registry->GetActiveDevice();
        EXPECT_TRUE(active == nullptr || active == registry->GetDevice(B))
            << "the active device during the move: " << (active == old ? "the leaving one" : AddressOf(active));
    }
    std::shared_ptr<Device> device;
    ASSERT_NO_FATAL_FAILURE(ExpectTheDeviceLinkedThrough(HeirPath(), 2, device));
    EXPECT_EQ(events->Take(4), (std::vector<std::string>{"DeviceRemoved " + A, "ActiveDeviceChanged " + B,
                                                         "DeviceAdded " + A, "ActiveDeviceChanged " + A}));
    EXPECT_EQ(heard->Values(), (std::vector<std::string>{"disconnected", "connected"}));
    // Headset B's device, then the moved one.
    EXPECT_EQ(made->Values(), (std::vector<std::string>{"before the old device's end, in its object's work",
                                                        "after the old device's end, in its object's work"}));
}

// The headset's link moves to the heir's adapter, make before break, and
// BlueZ's service search under the holder's adapter reports more UUIDs of
// the object the device is leaving, before the heir's turn to make it (its
// work held): the report makes no device there, and the device is made once,
// on the heir's object, where it links.
TEST_P(RegistryWithAHeadsetUnderSeveralAdapters, AnIdentityReportOfTheObjectTheDeviceLeavesMakesNoSecondDevice)
{
    SetConnected(HeirPath(), true);
    ASSERT_NO_FATAL_FAILURE(ExpectNothingMovedAfter(HeirPath(), old, 1));
    const std::string heirHeld = "Failed to handle PropertiesChanged for " + HeirPath();
    {
        ListenerHold leaving(registry->DeviceRemoved, ListenerHold::Once);
        SetConnected(holderPath, false);
        ASSERT_TRUE(leaving.WaitUntilHeld()) << "the device did not move";
        logLineHold.Arm(heirHeld);
        sandbox.bluez.EmitPropertiesChanged(HeirPath(), "org.bluez.Device1",
                                            {{"RSSI", sdbus::Variant(std::string("far"))}});
        const bool held = logLineHold.WaitUntilHeld();
        if (!held)
            logLineHold.Release();
        ASSERT_TRUE(held) << "the heir's work was not held\n" << output->Out();
        std::vector<std::string> searched = airpods.device.uuids;
        searched.push_back("0000110b-0000-1000-8000-00805f9b34fb");
        sandbox.bluez.SetProperties(holderPath, "org.bluez.Device1", {{"UUIDs", sdbus::Variant(searched)}});
    }
    // The holder's object has heard the report, while the heir's turn waits.
    Witness(holderPath);
    logLineHold.Release();
    ASSERT_FALSE(HasFatalFailure());
    std::shared_ptr<Device> device;
    ASSERT_NO_FATAL_FAILURE(ExpectTheDeviceLinkedThrough(HeirPath(), 2, device));
    EXPECT_EQ(events->Take(4), (std::vector<std::string>{"DeviceRemoved " + A, "ActiveDeviceChanged none",
                                                         "DeviceAdded " + A, "ActiveDeviceChanged " + A}));
    EXPECT_EQ(events->Values(), std::vector<std::string>{});
    EXPECT_EQ(made->Values(), std::vector<std::string>{"after the old device's end, in its object's work"});
}

// Connected through the holder's adapter and a later one by path at once,
// BlueZ lets go of the holder's object without a word of a disconnect (the
// dongle pulled): the connected object gets the device, not the first
// paired one by path, and links.
TEST_P(RegistryWithAHeadsetUnderThreeAdapters, RemovedWhileConnectedThroughALaterObjectTheDeviceGoesThere)
{
    const std::string connectedPath = PathUnder(*GetParam().next);
    SetConnected(connectedPath, true);
    ASSERT_NO_FATAL_FAILURE(ExpectNothingMovedAfter(connectedPath, old, 1));
    sandbox.bluez.EmitInterfacesRemoved(holderPath, {"org.bluez.Device1"});
    std::shared_ptr<Device> device;
    ASSERT_NO_FATAL_FAILURE(ExpectTheDeviceLinkedThrough(connectedPath, 2, device));
    EXPECT_EQ(events->Take(4), (std::vector<std::string>{"DeviceRemoved " + A, "ActiveDeviceChanged none",
                                                         "DeviceAdded " + A, "ActiveDeviceChanged " + A}));
    EXPECT_EQ(heard->Values(), std::vector<std::string>{"connected"});
    EXPECT_EQ(made->Values(), std::vector<std::string>{"after the old device's end, in its object's work"});
}

// A headset connected through two adapters at once (a multipoint headset
// sees them as two hosts) keeps its device where it is: the device moves
// only away from an object that is not connected, so it goes to the heir's
// object once the holder's loses the link, stays there when the holder's
// is connected again, and comes back only once the heir's loses it.
TEST_P(RegistryWithAHeadsetUnderSeveralAdapters, ConnectedThroughBothTheDeviceStaysWhereItIs)
{
    SetConnected(HeirPath(), true);
    ASSERT_NO_FATAL_FAILURE(ExpectNothingMovedAfter(HeirPath(), old, 1));
    SetConnected(holderPath, false);
    std::shared_ptr<Device> moved;
    ASSERT_NO_FATAL_FAILURE(ExpectTheDeviceLinkedThrough(HeirPath(), 2, moved));

    SetConnected(holderPath, true);
    ASSERT_NO_FATAL_FAILURE(ExpectNothingMovedAfter(holderPath, moved, 2));
    ASSERT_NO_FATAL_FAILURE(ExpectNothingMovedAfter(HeirPath(), moved, 2));

    SetConnected(HeirPath(), false);
    std::shared_ptr<Device> back;
    ASSERT_NO_FATAL_FAILURE(ExpectTheDeviceLinkedThrough(holderPath, 3, back));
    EXPECT_NE(back, old);
    EXPECT_TRUE(moved->HasEnded());
    EXPECT_EQ(events->Count("DeviceRemoved " + A), 2);
    EXPECT_EQ(events->Count("DeviceAdded " + A), 2);
    EXPECT_EQ(heard->Values(), (std::vector<std::string>{"disconnected", "connected", "disconnected", "connected"}));
}

INSTANTIATE_TEST_SUITE_P(HandOver, RegistryWithAHeadsetUnderSeveralAdapters, ::testing::ValuesIn(AdapterOrders),
                         [](const ::testing::TestParamInfo<AdapterOrder>& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(HandOver, RegistryWithAHeadsetUnderThreeAdapters,
                         ::testing::ValuesIn(WithAThirdObject()),
                         [](const ::testing::TestParamInfo<AdapterOrder>& info) { return info.param.name; });

namespace
{
// BlueZ has the headset paired under the other adapters without having read
// its records there (no Modalias, no UUIDs), as after a pairing that stopped
// halfway: its kind cannot be told from those objects, and no device can be
// made of them.
class RegistryWithAHeadsetHalfPairedElsewhere : public RegistryWithAHeadsetUnderSeveralAdapters
{
protected:
    BluezDevice PairedElsewhere() const override
    {
        BluezDevice halfPaired = RegistryWithAHeadsetUnderSeveralAdapters::PairedElsewhere();
        halfPaired.modalias.reset();
        halfPaired.uuids.clear();
        return halfPaired;
    }

    void SetModalias(const std::string& path, const std::string& modalias)
    {
        sandbox.bluez.SetProperties(path, "org.bluez.Device1", {{"Modalias", sdbus::Variant(modalias)}});
    }

    static std::string KindOf(const Device& device) { return device.kind.name; }

    // The address's device as a failure tells of it: none, or its kind and
    // its object.
    std::string DeviceOf(const std::string& address)
    {
        const auto device = registry->GetDevice(address);
        return device ? KindOf(*device) + " of " + device->GetDeviceInfo()->GetPath() : "none";
    }

    // The heir's turn makes nothing after all, and the device is made again
    // on the holder's object, shown disconnected, with no active device:
    // BlueZ reads the headset's Modalias under the heir's adapter, the link
    // moves there (make before break), and by the heir's turn BlueZ has a
    // Modalias of another maker there.
    void MakeNothingOfTheHeir(std::shared_ptr<Device>& back)
    {
        SetModalias(HeirPath(), *airpods.device.modalias);
        SetConnected(HeirPath(), true);
        ASSERT_NO_FATAL_FAILURE(ExpectNothingMovedAfter(HeirPath(), old, 1));
        {
            ListenerHold leaving(registry->DeviceRemoved, ListenerHold::Once);
            SetConnected(holderPath, false);
            ASSERT_TRUE(leaving.WaitUntilHeld()) << "the device did not move\n" << output->Out();
            EXPECT_EQ(registry->GetActiveDevice(), nullptr) << "the leaving device is answered as the active one";
            SetModalias(HeirPath(), "usb:v1D6Bp0246d0540");
            ASSERT_NO_FATAL_FAILURE(Witness(HeirPath()));
        }
        back = AwaitTheDeviceOf(holderPath);
        ASSERT_TRUE(back) << "the headset's device: " << DeviceOf(A) << "\n" << output->Out();
        EXPECT_TRUE(back != old);
        EXPECT_EQ(KindOf(*back), "AirPods");
        EXPECT_FALSE(DeviceJson(*back)["connected"].get<bool>());
        EXPECT_EQ(events->Take(3), (std::vector<std::string>{"DeviceRemoved " + A, "ActiveDeviceChanged none",
                                                             "DeviceAdded " + A}));
        EXPECT_EQ(heard->Values(), std::vector<std::string>{"disconnected"});
        EXPECT_EQ(registry->GetActiveDevice(), nullptr);
    }

    // The headset leaves the heir's adapter for the holder's, where the
    // AirPods device it has, shown disconnected, links again, the earbuds'
    // second link; clients hear it become the active device and connect.
    void ExpectLinkedBackThroughTheHolder(const std::shared_ptr<Device>& device)
    {
        SetConnected(HeirPath(), false);
        SetConnected(holderPath, true);
        ASSERT_NO_FATAL_FAILURE(ExpectLinked(device, 2));
        EXPECT_TRUE(registry->GetDevice(A) == device) << "the headset's device: " << DeviceOf(A);
        EXPECT_EQ(KindOf(*device), "AirPods");
        EXPECT_EQ(events->Take(1), std::vector<std::string>{"ActiveDeviceChanged " + A});
        EXPECT_EQ(heard->Values(), (std::vector<std::string>{"disconnected", "connected"}));
    }
};
} // namespace

// The headset loses its link under the holder's adapter and connects through
// the heir's, where no device can be made of it: the AirPods device stays on
// the holder's object, shown disconnected, and clients hear nothing but its
// disconnection. Back through the holder's adapter, the same device links
// again, with the whole start, and is the active device.
TEST_P(RegistryWithAHeadsetHalfPairedElsewhere, ConnectedThroughAnObjectThatIdentifiesNothingTheDeviceStays)
{
    SetConnected(holderPath, false);
    ASSERT_TRUE(WaitUntil([&] { return !earbuds.IsConnected(); }));
    SetConnected(HeirPath(), true);
    ASSERT_NO_FATAL_FAILURE(Witness(HeirPath()));
    ASSERT_NO_FATAL_FAILURE(Witness(holderPath));
    EXPECT_TRUE(registry->GetDevice(A) == old)
        << "the headset's device left the holder's object for " << DeviceOf(A) << "\n" << output->Out();
    EXPECT_EQ(KindOf(*old), "AirPods");
    EXPECT_FALSE(DeviceJson(*old)["connected"].get<bool>());
    EXPECT_FALSE(old->HasEnded());
    EXPECT_EQ(events->Take(1), std::vector<std::string>{"ActiveDeviceChanged none"});
    EXPECT_EQ(heard->Values(), std::vector<std::string>{"disconnected"});
    EXPECT_EQ(registry->GetActiveDevice(), nullptr);

    ASSERT_NO_FATAL_FAILURE(ExpectLinkedBackThroughTheHolder(old));
    EXPECT_EQ(made->Values(), std::vector<std::string>{});
}

// An heir that makes nothing after all gives the device back: BlueZ reads
// the headset's Modalias under the heir's adapter, and the link moves there,
// make before break; but by the heir's turn BlueZ has a Modalias of another
// maker there, and no device is made of it. The device is made again on the
// holder's object it left, shown disconnected; the active device asked for
// meanwhile is never the leaving one.
TEST_P(RegistryWithAHeadsetHalfPairedElsewhere, AnHeirThatMakesNothingAfterAllGivesTheDeviceBack)
{
    std::shared_ptr<Device> back;
    ASSERT_NO_FATAL_FAILURE(MakeNothingOfTheHeir(back));
    // Back through the holder's adapter, the device links there and is the
    // active device.
    ASSERT_NO_FATAL_FAILURE(ExpectLinkedBackThroughTheHolder(back));
    EXPECT_EQ(made->Values(), std::vector<std::string>{"after the old device's end, in its object's work"});
}

// Once BlueZ reads the headset's Modalias again under the heir's adapter,
// where it is still connected, the device given back moves there after all
// and links: the report is the heir's next chance.
TEST_P(RegistryWithAHeadsetHalfPairedElsewhere, TheHeirToldWhatTheHeadsetIsAfterAllTakesTheDevice)
{
    std::shared_ptr<Device> back;
    ASSERT_NO_FATAL_FAILURE(MakeNothingOfTheHeir(back));
    SetModalias(HeirPath(), *airpods.device.modalias);
    std::shared_ptr<Device> device;
    ASSERT_NO_FATAL_FAILURE(ExpectTheDeviceLinkedThrough(HeirPath(), 2, device));
    EXPECT_TRUE(back->HasEnded());
    EXPECT_EQ(KindOf(*device), "AirPods");
    EXPECT_EQ(events->Take(3),
              (std::vector<std::string>{"DeviceRemoved " + A, "DeviceAdded " + A, "ActiveDeviceChanged " + A}));
    EXPECT_EQ(heard->Values(), (std::vector<std::string>{"disconnected", "connected"}));
    EXPECT_EQ(made->Values(), std::vector<std::string>(2, "after the old device's end, in its object's work"));
}

INSTANTIATE_TEST_SUITE_P(HandOver, RegistryWithAHeadsetHalfPairedElsewhere, ::testing::ValuesIn(AdapterOrders),
                         [](const ::testing::TestParamInfo<AdapterOrder>& info) { return info.param.name; });
