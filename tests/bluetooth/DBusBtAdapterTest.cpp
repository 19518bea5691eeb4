/*
 * Tests how DBusService picks a Bluetooth adapter, follows its power and forwards power and
 * discovery calls, all against BluezMock on private buses. In most tests adapters are added before
 * the service is made, so it finds them at start; the one with the smallest object path is
 * selected, and only its Powered reports reach PoweredChanged. Completion collects the results of
 * asynchronous callbacks and the thread they ran on, while EventRecorder watches PoweredChanged.
 * BlueZ errors are thrown by the forms without a callback and handed to the callback by the
 * others, and with no adapter every callback is answered at once with NotReady.
 */
#include <gtest/gtest.h>

#include <future>

#include "bluetooth/DBusService.h"
#include "rigs/BluezMock.h"
#include "rigs/DBusDaemon.h"
#include "rigs/EventRecorder.h"
#include "rigs/OutputCapture.h"

using namespace HushwaverCore;
using namespace HushwaverRigs;

namespace
{
// Waits for an asynchronous completion; "ok", the error's text, or "none" when it never came.
class Completion
{
public:
    // The lambda captures this, so the Completion must outlive every call that may still answer
    // it; the teardown test declares it outside the service's scope for that reason.
    DBusBtAdapter::Callback Callback()
    {
        return [this](const sdbus::Error* error) {
            std::lock_guard lock(mutex);
            thread = std::this_thread::get_id();
            // A null error counts as success; later results are kept but Wait only ever returns
            // the first.
            results.push_back(error == nullptr ? "ok" : error->what());
        };
    }
    std::string Wait()
    {
        // Polls through WaitUntil, so "none" means no callback came before it gave up.
        if (!WaitUntil([&] {
                std::lock_guard lock(mutex);
                return !results.empty();
            }))
            return "none";
        std::lock_guard lock(mutex);
        return results.front();
    }
    std::thread::id Thread()
    {
        std::lock_guard lock(mutex);
        return thread;
    }

private:
    std::mutex mutex;
    std::vector<std::string> results;
    // Holds the thread of the latest callback; it stays a default id until one runs.
    std::thread::id thread;
};

// Members are built in declaration order, so the private buses exist before the mock starts and
// outlive it.
class DBusBtAdapterTest : public ::testing::Test
{
protected:
    PrivateBuses buses;
    BluezMock bluez;
};
} // namespace

TEST_F(DBusBtAdapterTest, SmallestPathIsSelectedAndTheNextTakesOverOnRemoval)
{
    // hci1 is powered and hci0 is not, yet hci0 wins because only the path decides the selection.
    bluez.AddAdapter("hci1", true);
    bluez.AddAdapter("hci0", false);
    OutputCapture output;
    DBusService service;
    DBusBtAdapter& adapter = service.GetAdapter();
    EXPECT_TRUE(adapter.IsSelected("/org/bluez/hci0"));
    EXPECT_FALSE(adapter.IsPowered());
    EXPECT_NE(output.Out().find("INF Using Bluetooth adapter: /org/bluez/hci0\n"), std::string::npos);
    // The unselected adapter must not appear in the log at all.
    EXPECT_EQ(output.Out().find("hci1"), std::string::npos);

    EventRecorder<bool> powered(adapter.PoweredChanged);
    bluez.RemoveAdapter("hci0");
    // Removing hci0 fires twice, false and then true, ending on the power of the newly selected
    // hci1.
    ASSERT_TRUE(powered.WaitForCount(2));
    EXPECT_EQ(powered.Values(), (std::vector<bool>{false, true}));
    EXPECT_TRUE(adapter.IsSelected("/org/bluez/hci1"));
    EXPECT_TRUE(adapter.IsPowered());
    std::string log = output.Out();
    size_t removed = log.find("INF Bluetooth adapter removed: /org/bluez/hci0\n");
    ASSERT_NE(removed, std::string::npos) << log;
    // Searching from the removal's offset checks that the new selection is logged after the
    // removal.
    EXPECT_NE(log.find("INF Using Bluetooth adapter: /org/bluez/hci1\n", removed), std::string::npos) << log;
}

TEST_F(DBusBtAdapterTest, RemainingAdaptersAreChosenInStringOrder)
{
    bluez.AddAdapter("hci0");
    DBusService service;
    DBusBtAdapter& adapter = service.GetAdapter();
    EventRecorder<bool> powered(adapter.PoweredChanged);
    // Made after the service, so hci0's start-up log is not captured and only what follows is
    // checked.
    OutputCapture output;
    // Adding and removing adapters other than the selected one changes nothing.
    bluez.AddAdapter("hci2");
    bluez.AddAdapter("hci10");
    bluez.AddAdapter("hci3");
    bluez.RemoveAdapter("hci3");
    bluez.SetAdapterPowered("hci2", false); // not followed: not selected
    // Waiting for this one event lets the earlier additions, removals and hci2's change be handled
    // first; they must add no event of their own.
    bluez.SetAdapterPowered("hci0", true);  // a sentinel on the selected one
    ASSERT_TRUE(powered.WaitForCount(1));
    EXPECT_EQ(powered.Values(), std::vector<bool>{true});
    EXPECT_EQ(output.Out().find("Bluetooth adapter"), std::string::npos);

    bluez.RemoveAdapter("hci0");
    // Two more events come with the switch. hci10 is taken over hci2 because paths compare as
    // strings: "hci10" sorts before "hci2", since '1' < '2'.
    ASSERT_TRUE(powered.WaitForCount(3));
    EXPECT_TRUE(adapter.IsSelected("/org/bluez/hci10"));
}

TEST_F(DBusBtAdapterTest, PowerIsSwitchedAndFollowedBothWays)
{
    bluez.AddAdapter("hci0", false);
    DBusService service;
    DBusBtAdapter& adapter = service.GetAdapter();
    EventRecorder<bool> powered(adapter.PoweredChanged);

    Completion on;
    service.EnableDefaultBluetoothAdapter(on.Callback());
    EXPECT_EQ(on.Wait(), "ok");
    // The callback runs on a thread other than the test's own.
    EXPECT_NE(on.Thread(), std::this_thread::get_id());
    ASSERT_TRUE(powered.WaitForCount(1));
    EXPECT_TRUE(adapter.IsPowered());

    Completion off;
    service.DisableDefaultBluetoothAdapter(off.Callback());
    EXPECT_EQ(off.Wait(), "ok");
    ASSERT_TRUE(powered.WaitForCount(2));
    EXPECT_FALSE(adapter.IsPowered());

    // The forms without a callback, and power changed from outside.
    service.EnableDefaultBluetoothAdapter();
    ASSERT_TRUE(powered.WaitForCount(3));
    // A power change made by BlueZ itself fires the event just as the service's own calls do.
    bluez.SetAdapterPowered("hci0", false);
    ASSERT_TRUE(powered.WaitForCount(4));
    EXPECT_EQ(powered.Values(), (std::vector<bool>{true, false, true, false}));
}

TEST_F(DBusBtAdapterTest, EveryPoweredReportFiresAndOthersAreIgnored)
{
    bluez.AddAdapter("hci0", true);
    DBusService service;
    DBusBtAdapter& adapter = service.GetAdapter();
    EventRecorder<bool> powered(adapter.PoweredChanged);
    OutputCapture output;
    const std::string path = "/org/bluez/hci0";
    // Of these six reports only the two true ones fire: the invalidation and the other interface
    // are ignored, and the string value and the misshapen report are logged.
    bluez.EmitPropertiesChanged(path, "org.bluez.Adapter1", {{"Powered", sdbus::Variant(true)}});
    bluez.EmitPropertiesChanged(path, "org.bluez.Adapter1", {{"Discovering", sdbus::Variant(true)}}, {"Powered"});
    bluez.EmitPropertiesChanged(path, "org.bluez.Media1", {{"Powered", sdbus::Variant(false)}});
    bluez.EmitPropertiesChanged(path, "org.bluez.Adapter1", {{"Powered", sdbus::Variant(std::string("off"))}});
    bluez.EmitMisshapenPropertiesChanged(path, "org.bluez.Adapter1", "off");
    bluez.EmitPropertiesChanged(path, "org.bluez.Adapter1", {{"Powered", sdbus::Variant(true)}});
    ASSERT_TRUE(powered.WaitForCount(2));
    EXPECT_EQ(powered.Values(), (std::vector<bool>{true, true}));
    // Both bad reports are the adapter's to tell, in its own work.
    EXPECT_EQ(output.Count("ERR Failed to handle adapter PropertiesChanged for /org/bluez/hci0: "), 2u)
        << output.Out();
}

TEST_F(DBusBtAdapterTest, DiscoveryAndItsFilterReachTheAdapter)
{
    bluez.AddAdapter("hci0");
    DBusService service;
    const std::string path = "/org/bluez/hci0";

    // The filter reaches BlueZ as a single map argument, checked key by key below.
    service.SetDiscoveryFilter({{"Transport", sdbus::Variant(std::string("le"))},
                                {"DuplicateData", sdbus::Variant(true)}});
    service.StartDiscovery();
    service.StopDiscovery();
    ASSERT_TRUE(bluez.WaitForCall(path, "StopDiscovery"));
    // The three calls arrive in the order they were made.
    EXPECT_EQ(bluez.Calls(path), (std::vector<std::string>{"SetDiscoveryFilter", "StartDiscovery", "StopDiscovery"}));
    auto filters = bluez.CallArguments(path, "SetDiscoveryFilter");
    ASSERT_EQ(filters.size(), 1u);
    auto filter = filters[0].at(0).get<std::map<std::string, sdbus::Variant>>();
    EXPECT_EQ(filter.at("Transport").get<std::string>(), "le");
    EXPECT_TRUE(filter.at("DuplicateData").get<bool>());
    EXPECT_EQ(filter.size(), 2u);

    Completion start, stop, setFilter;
    service.SetDiscoveryFilter({{"Transport", sdbus::Variant(std::string("le"))}}, setFilter.Callback());
    service.StartDiscovery(start.Callback());
    service.StopDiscovery(stop.Callback());
    EXPECT_EQ(setFilter.Wait(), "ok");
    EXPECT_EQ(start.Wait(), "ok");
    EXPECT_EQ(stop.Wait(), "ok");

    // BlueZ's errors: thrown by the synchronous form, handed to the callback by the other.
    bluez.FailMethod(path, "org.bluez.Adapter1", "StartDiscovery", "org.bluez.Error.InProgress", "busy");
    try
    {
        service.StartDiscovery();
        ADD_FAILURE() << "no error";
    }
    catch (const sdbus::Error& e)
    {
        // The thrown error keeps BlueZ's error name.
        EXPECT_EQ(e.getName(), "org.bluez.Error.InProgress");
    }
    Completion failed;
    service.StartDiscovery(failed.Callback());
    // A callback's error text has the form "[name] message".
    EXPECT_EQ(failed.Wait(), "[org.bluez.Error.InProgress] busy");
}

TEST_F(DBusBtAdapterTest, WithoutAnAdapterOperationsFailAtOnce)
{
    OutputCapture output;
    DBusService service;
    DBusBtAdapter& adapter = service.GetAdapter();
    EXPECT_FALSE(adapter.IsPowered());
    EXPECT_FALSE(adapter.GetProxy());

    // The same text is handed to every operation and later appears in the log lines.
    const std::string error = "[org.bluez.Error.NotReady] No Bluetooth adapter is available";
    std::vector<std::function<void(DBusBtAdapter::Callback)>> operations = {
        [&](auto callback) { service.EnableDefaultBluetoothAdapter(callback); },
        [&](auto callback) { service.DisableDefaultBluetoothAdapter(callback); },
        [&](auto callback) { service.StartDiscovery(callback); },
        [&](auto callback) { service.StopDiscovery(callback); },
        [&](auto callback) { service.SetDiscoveryFilter({}, callback); },
    };
    for (size_t i = 0; i < operations.size(); ++i)
    {
        std::vector<std::string> seen;
        std::thread::id thread;
        // The callback must run before the operation returns, because seen and thread are checked
        // straight after it.
        operations[i]([&](const sdbus::Error* e) {
            seen.push_back(e != nullptr ? e->what() : "ok");
            thread = std::this_thread::get_id();
        });
        EXPECT_EQ(seen, std::vector<std::string>{error}) << i;
        // With no adapter the answer comes on the caller's own thread.
        EXPECT_EQ(thread, std::this_thread::get_id()) << i;
    }
    // The synchronous forms do nothing; the default callback logs.
    service.StartDiscovery();
    service.SetDiscoveryFilter({});
    service.StopDiscovery();
    // The discovery and filter forms without a callback stay silent, while enable and disable log
    // their failure.
    EXPECT_EQ(output.Out().find("ERR"), std::string::npos) << output.Out();
    service.EnableDefaultBluetoothAdapter();
    service.DisableDefaultBluetoothAdapter();
    EXPECT_NE(output.Out().find("ERR Failed to enable Bluetooth adapter: " + error), std::string::npos);
    EXPECT_NE(output.Out().find("ERR Failed to disable Bluetooth adapter: " + error), std::string::npos);

    // The first adapter that appears selects itself.
    EventRecorder<bool> powered(adapter.PoweredChanged);
    // An adapter that appears later is selected without any call, and PoweredChanged reports it.
    bluez.AddAdapter("hci0", true);
    ASSERT_TRUE(powered.WaitForCount(1));
    EXPECT_TRUE(adapter.IsSelected("/org/bluez/hci0"));
    EXPECT_TRUE(adapter.GetProxy());
}

TEST_F(DBusBtAdapterTest, ACallStillPendingWhenItsAdapterGoesIsAnswered)
{
    bluez.AddAdapter("hci0", true);
    DBusService service;
    // BlueZ announces the adapter's removal before it answers the call.
    bluez.SetMethodCode("/org/bluez/hci0", "org.bluez.Adapter1", "StartDiscovery", "",
                        "objects['/'].EmitSignal('org.freedesktop.DBus.ObjectManager', 'InterfacesRemoved', 'oas', "
                        "[dbus.ObjectPath('/org/bluez/hci0'), ['org.bluez.Adapter1']])\n"
                        "time.sleep(0.5)");
    Completion start;
    service.StartDiscovery(start.Callback());
    // The pending call is answered with NotReady rather than BlueZ's late reply.
    EXPECT_EQ(start.Wait(), "[org.bluez.Error.NotReady] No Bluetooth adapter is available");
    EXPECT_FALSE(service.GetAdapter().IsSelected("/org/bluez/hci0"));
}

TEST_F(DBusBtAdapterTest, ACallStillPendingAtTeardownIsAnswered)
{
    bluez.AddAdapter("hci0", true);
    Completion start;
    {
        DBusService service;
        // Freezing the mock keeps StartDiscovery unanswered until the service has been destroyed.
        bluez.Freeze();
        service.StartDiscovery(start.Callback());
    }
    bluez.Thaw();
    // The call is answered with NotReady even though the service that made it is gone.
    EXPECT_EQ(start.Wait(), "[org.bluez.Error.NotReady] No Bluetooth adapter is available");
}
