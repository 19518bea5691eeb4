// A device follows BlueZ's "Connected": it starts its client with the start
// packets, reconnects a link that drops while BlueZ still reports the headset,
// gives up after twelve attempts, and stops when BlueZ reports it gone.

#include <chrono>
#include <functional>
#include <ostream>
#include <thread>

#include <gtest/gtest.h>

#include "DeviceRig.h"
#include "rigs/DeviceJson.h"
#include "rigs/OutputCapture.h"

using namespace HushwaverTests;
using HushwaverRigs::OutputCapture;
using HushwaverRigs::SimulatedPeer;

namespace
{
using Packets = std::vector<std::vector<uint8_t>>;

// Fixture for every lifecycle test and the base of DeviceEnd. Members are built in declaration
// order and destroyed in reverse. The peer is declared after the rig and the headset because its
// initializer reads both of them. The log is declared first, so it exists before the rig or any
// device and is destroyed after them.
class DeviceLifecycle : public testing::Test
{
protected:
    // The headset's Connected flag is set before AddHeadset registers the BlueZ object, so
    // `connected` decides whether Init starts the client: Make(false) leaves it Stopped and
    // Make(true) makes it Connected. If the options give no start packets, the fixture's three are
    // used. A test that passes its own, such as LongStart, keeps them.
    std::shared_ptr<TestDevice> Make(bool connected, TestDevice::Options options = {})
    {
        // This only feeds AddHeadset. Once the object exists, every later change goes through
        // rig.SetConnected.
        headset.connected = connected;
        if (options.startPackets.empty())
            options.startPackets = startPackets;
        return TestDevice::Create(rig.AddHeadset(headset), cards, rig.settings, options);
    }

    OutputCapture log;
    DeviceRig rig;
    // This is handed to TestDevice::Create as its PulseAudioClient. It holds no cards unless a
    // test calls SetCards.
    std::shared_ptr<FakeCards> cards = std::make_shared<FakeCards>();
    TestHeadset headset;
    // The 0x1001 here is the same value TestDevice::Create gives its Client for this address, so
    // the device's client connects to this peer.
    std::unique_ptr<SimulatedPeer> peer = SimulatedPeer::L2cap(rig.StandInDir(), headset.address, 0x1001);
    // The fixture's start packets. The peer's Packets() is compared against this list byte for
    // byte, in this order.
    const Packets startPackets = {
        {0x00, 0x00, 0x04, 0x00, 0x01, 0x00, 0x02, 0x00},
        {0x04, 0x00, 0x04, 0x00, 0x0f, 0x00, 0xef, 0xff, 0xff, 0xff},
        {0x04, 0x00, 0x04, 0x00, 0x0f, 0x00, 0xff, 0xff, 0xff, 0xff},
    };
};
} // namespace

TEST_F(DeviceLifecycle, ConnectedTrueStartsTheClientAndSendsTheStartPacketsInOrder)
{
    // The recorders are attached only after creation, so they see just what the Connected report
    // causes, not anything from Init.
    auto device = Make(false);
    EXPECT_EQ(device->GetClientState(), ClientState::Stopped) << "a disconnected headset is not started at Init";
    EXPECT_EQ(peer->Connections(), 0);
    EventRecorder<ClientState> states(device->ClientStateChanged);
    EventRecorder<bool> connected(device->ConnectedChanged);

    // The mock emits PropertiesChanged and the device reacts asynchronously, so every check after
    // this waits.
    rig.SetConnected(headset.address, true);
    ASSERT_TRUE(peer->WaitForConnection());
    // Packets() holds only what has arrived so far, so the test waits for all three before
    // comparing.
    ASSERT_TRUE(peer->WaitForPackets(startPackets.size()));
    EXPECT_EQ(peer->Packets(), startPackets);
    // Paced about 300 ms apart, as the earbuds receive them.
    const auto arrivals = peer->Arrivals();
    // With three packets there are two gaps to check. The 200 ms bound leaves 100 ms of slack
    // below the stated pacing.
    for (size_t i = 1; i < arrivals.size(); ++i)
        EXPECT_GE(arrivals[i] - arrivals[i - 1], 200ms)
            << "start packet " << i + 1 << " came "
            << std::chrono::duration_cast<std::chrono::milliseconds>(arrivals[i] - arrivals[i - 1]).count()
            << " ms after the one before";

    ASSERT_TRUE(WaitUntil([&] { return device->GetClientState() == ClientState::Connected; }));
    ASSERT_TRUE(log.WaitForOut("Test Headset _client started from PropertiesChanged"));
    // A first start announces Connected exactly once and announces no Restarting first.
    EXPECT_EQ(states.Values(), std::vector<ClientState>{ClientState::Connected});
    EXPECT_EQ(connected.Values(), std::vector<bool>{true});
    EXPECT_NE(log.Out().find("DBG Test Headset: PropertiesChanged:Connected true"), std::string::npos);
}

TEST_F(DeviceLifecycle, DataDuringTheStartSetsConnectedBeforeTheDeviceHandlesIt)
{
    auto device = Make(false);
    EventRecorder<ClientState> states(device->ClientStateChanged);

    // The peer answers right after the first start packet arrives, while the other two are still
    // being paced out.
    rig.SetConnected(headset.address, true);
    ASSERT_TRUE(peer->WaitForPackets(1));
    ASSERT_TRUE(peer->Send({0x04, 0x00, 0x04, 0x00, 0x09, 0x00, 0x0d, 0x02}));
    ASSERT_TRUE(WaitUntil([&] { return device->Received().size() == 1; }));
    // StatesAtData records GetClientState() inside OnDataReceived. So this shows the state was
    // already Connected when the first data was handed over, not only after the start finished.
    EXPECT_EQ(device->StatesAtData(), std::vector<ClientState>{ClientState::Connected});

    ASSERT_TRUE(log.WaitForOut("_client started from PropertiesChanged"));
    // The start finishing after the data does not announce Connected a second time.
    EXPECT_EQ(states.Values(), std::vector<ClientState>{ClientState::Connected}) << "announced once";
}

TEST_F(DeviceLifecycle, ALinkLostWhileBluezSaysConnectedIsReconnectedWithTheStartPackets)
{
    auto device = Make(true);
    EXPECT_EQ(device->GetClientState(), ClientState::Connected) << "a connected headset is started at Init";
    ASSERT_TRUE(peer->WaitForPackets(startPackets.size()));
    EXPECT_NE(log.Out().find("INF Test Headset _client started from Init"), std::string::npos);
    // The recorder is attached after Init's start, so it holds only the reconnect's states.
    EventRecorder<ClientState> states(device->ClientStateChanged);

    // After clearing, Packets() later holds only the reconnect's start, which proves the packets
    // are sent again.
    peer->ClearReceived();
    // The peer closes the link while the mock still reports Connected true. That is the case that
    // leads to a reconnect rather than a stop.
    peer->DropLink();
    // The argument is the peer's connection count to reach: 2 means the reconnect.
    ASSERT_TRUE(peer->WaitForConnection(2));
    ASSERT_TRUE(peer->WaitForPackets(startPackets.size()));
    EXPECT_EQ(peer->Packets(), startPackets) << "every start sends the start packets again";
    // The state is set before it is announced: wait for the announcement.
    ASSERT_TRUE(states.WaitForCount(2));
    EXPECT_EQ(device->GetClientState(), ClientState::Connected);
    EXPECT_EQ(states.Values(), (std::vector<ClientState>{ClientState::Restarting, ClientState::Connected}));
    const std::string out = log.Out();
    EXPECT_NE(out.find("Test Headset: client connection lost while still reported as connected"), std::string::npos);
    EXPECT_NE(out.find("INF Test Headset: restarting the client, attempt 1 of 12"), std::string::npos);

    EXPECT_EQ(device->RestartAttempts(), 1) << "a successful reconnect does not reset the counter";
    // Any data from the headset resets the counter; two bytes are enough.
    ASSERT_TRUE(peer->Send({0x01, 0x02}));
    ASSERT_TRUE(WaitUntil([&] { return device->Received().size() == 1; }));
    EXPECT_EQ(device->RestartAttempts(), 0) << "data from the headset does";
}

TEST_F(DeviceLifecycle, ReconnectsAreGivenUpAfterTwelveAttempts)
{
    auto device = Make(true);
    ASSERT_EQ(device->GetClientState(), ClientState::Connected);
    EventRecorder<ClientState> states(device->ClientStateChanged);

    // Once the peer stops listening, every reconnect fails, so dropping the link sets off the
    // whole series of attempts.
    peer->StopListening();
    peer->DropLink();
    // The 30 s bound has to cover all twelve failed attempts.
    ASSERT_TRUE(log.WaitForOut("Test Headset: client did not stay connected, dropping client capabilities", 30s));
    ASSERT_TRUE(WaitUntil([&] { return device->GetClientState() == ClientState::Stopped; }));

    const std::string out = log.Out();
    // Each of the attempts 1 to 12 is logged exactly once. The trailing "\n" makes the line end
    // right after "of 12".
    for (int attempt = 1; attempt <= 12; ++attempt)
    {
        const std::string line = "restarting the client, attempt " + std::to_string(attempt) + " of 12";
        EXPECT_EQ(OutputCapture::Occurrences(out, line + "\n"), 1u) << line;
    }
    EXPECT_EQ(out.find("attempt 13 of 12"), std::string::npos);
    // Across the twelve attempts only one Restarting is announced, then Stopped, with no Connected
    // in between.
    EXPECT_EQ(states.Values(), (std::vector<ClientState>{ClientState::Restarting, ClientState::Stopped}));
}

TEST_F(DeviceLifecycle, ConnectedFalseStopsTheClientAndResetsTheCapabilities)
{
    // A card for the headset's address with the a2dp-sink profile. With withCodec it makes the
    // bluetoothCodec capability show in the JSON before the disconnect, as the ASSERT below
    // checks.
    cards->SetCards({HeadsetCard(headset.address, "a2dp-sink")});
    TestDevice::Options options;
    options.withCodec = true;
    auto device = Make(true, options);
    ASSERT_TRUE(DeviceJson(*device)["capabilities"].contains("bluetoothCodec"));
    EventRecorder<ClientState> states(device->ClientStateChanged);
    EventRecorder<bool> connected(device->ConnectedChanged);
    int capabilityChanges = 0;
    // Counts every CapabilityChanged after the device is set up, so that the reset on disconnect
    // can be checked as silent.
    device->CapabilityChanged.Subscribe([&](unsigned long, const HushwaverCore::Capability&) { ++capabilityChanges; });

    rig.SetConnected(headset.address, false);
    ASSERT_TRUE(peer->WaitForDisconnect());
    ASSERT_TRUE(log.WaitForOut("Test Headset _client stopped from PropertiesChanged"));
    EXPECT_EQ(device->GetClientState(), ClientState::Stopped);
    EXPECT_EQ(states.Values(), std::vector<ClientState>{ClientState::Stopped});
    EXPECT_EQ(connected.Values(), std::vector<bool>{false});
    // Every capability is reset, so the JSON's capabilities become an empty object, not a list of
    // nulls.
    EXPECT_EQ(DeviceJson(*device)["capabilities"], nlohmann::json::object());
    EXPECT_EQ(capabilityChanges, 0) << "a reset on disconnect announces nothing";

    // The same report again: the client is stopped again (nothing to do), nothing is announced.
    rig.SetConnected(headset.address, false);
    // A repeat report still logs the stop line, so the wait is for its second occurrence.
    ASSERT_TRUE(WaitUntil(
        [&] { return OutputCapture::Occurrences(log.Out(), "Test Headset _client stopped from PropertiesChanged") == 2; }));
    EXPECT_EQ(states.Values(), std::vector<ClientState>{ClientState::Stopped});
    EXPECT_EQ(connected.Values(), std::vector<bool>{false});
    // The peer never saw a second link, so the stopped client was not started by the repeated
    // false report.
    EXPECT_EQ(peer->Connections(), 1);
}

TEST_F(DeviceLifecycle, ConnectedTrueWhileRunningKeepsTheConnection)
{
    auto device = Make(true);
    ASSERT_TRUE(peer->WaitForPackets(startPackets.size()));
    EventRecorder<ClientState> states(device->ClientStateChanged);
    EventRecorder<bool> connected(device->ConnectedChanged);

    // A true report for a client that is already running is still logged as a start. It makes no
    // new link, sends no start packets and fires no events.
    rig.SetConnected(headset.address, true);
    ASSERT_TRUE(log.WaitForOut("Test Headset _client started from PropertiesChanged"));
    EXPECT_EQ(peer->Connections(), 1);
    EXPECT_EQ(peer->Packets().size(), startPackets.size()) << "no new start";
    EXPECT_TRUE(states.Values().empty());
    EXPECT_TRUE(connected.Values().empty()) << "the value did not change";
    EXPECT_EQ(device->GetClientState(), ClientState::Connected);
}

TEST_F(DeviceLifecycle, StartPacketsNoLongerNeededAreNotSent)
{
    TestDevice::Options options;
    // skipStartData makes IsStartDataNoLongerNeeded return true, so the client connects and the
    // start packets are skipped.
    options.skipStartData = true;
    auto device = Make(true, options);
    EXPECT_EQ(device->GetClientState(), ClientState::Connected);
    ASSERT_TRUE(peer->WaitForConnection());
    EXPECT_NE(log.Out().find("DBG Test Headset: start data is no longer needed, skipping the rest"),
              std::string::npos);
    // This wait is expected to time out: no packet arrives within 300 ms of the connection.
    EXPECT_FALSE(peer->WaitForPackets(1, 300ms));
}

TEST_F(DeviceLifecycle, ConnectAndDisconnectAskBlueZAndTheStateFollowsItsReport)
{
    auto device = Make(false);
    // done and failed are atomic because the callback runs on another thread. `thread` is written
    // before the atomic store to done and read only after done is seen true, and that order makes
    // the written id visible to the test thread.
    struct Completion
    {
        std::atomic<bool> done{false};
        std::atomic<bool> failed{false};
        std::thread::id thread;
    };
    // Returns a callback that holds its Completion by reference. Each Completion is a local that
    // stays alive until its done flag has been waited for.
    auto callback = [](Completion& completion) {
        // A null error means BlueZ answered with success.
        return [&completion](const sdbus::Error* error) {
            completion.thread = std::this_thread::get_id();
            completion.failed = error != nullptr;
            completion.done = true;
        };
    };

    Completion connect;
    // The callback reports BlueZ's reply. The client itself starts from the Connected report that
    // the mock's Connect produces, which is waited for separately.
    device->ConnectAsync(callback(connect));
    ASSERT_TRUE(WaitUntil([&] { return connect.done.load(); }));
    EXPECT_FALSE(connect.failed);
    EXPECT_NE(connect.thread, std::this_thread::get_id()) << "BlueZ's answer arrives on the D-Bus thread";
    ASSERT_TRUE(peer->WaitForConnection()) << "BlueZ's Connected report starts the client";
    ASSERT_TRUE(WaitUntil([&] { return device->GetClientState() == ClientState::Connected; }));

    // Makes the mock answer the headset's Connect with an org.bluez.Error.Failed error carrying
    // "out of range".
    rig.bluez.FailMethod(rig.PathOf(headset.address), "org.bluez.Device1", "Connect", "org.bluez.Error.Failed",
                         "out of range");
    Completion failing;
    device->ConnectAsync(callback(failing));
    ASSERT_TRUE(WaitUntil([&] { return failing.done.load(); }));
    EXPECT_TRUE(failing.failed) << "BlueZ's error reaches the callback";

    Completion disconnect;
    // Disconnect's reply and the stop of the client are checked separately: the stop follows
    // BlueZ's Connected false report.
    device->DisconnectAsync(callback(disconnect));
    ASSERT_TRUE(WaitUntil([&] { return disconnect.done.load(); }));
    EXPECT_FALSE(disconnect.failed);
    ASSERT_TRUE(peer->WaitForDisconnect());
    ASSERT_TRUE(WaitUntil([&] { return device->GetClientState() == ClientState::Stopped; }));
}

namespace
{
// Where a device's end finds it: what runs, and the link the headset has then.
struct EndCase
{
    // Used both by PrintTo and as the instantiated test's name suffix, so it must be a valid
    // test-name identifier.
    const char* name;
    // Brings the device to the moment; returns the number of the link it has made.
    std::function<int(TestDevice&, DeviceRig&, SimulatedPeer&, const TestHeadset&)> reach;
};

// The start is long enough that it is still going when the device ends.
const Packets LongStart(10, std::vector<uint8_t>{0x04, 0x00, 0x04, 0x00, 0x0f, 0x00, 0xff, 0xff, 0xff, 0xff});

// Each case starts with skipStartData true, as the test sets it, and the initial link is link 1.
const EndCase EndCases[] = {
    {"WhileAReconnectWaits",
     [](TestDevice& device, DeviceRig&, SimulatedPeer& peer, const TestHeadset&) {
         // The link drops while BlueZ still reports Connected. The wait stops at Restarting,
         // before the reconnect has made a link, so the count is still 1.
         peer.DropLink();
         EXPECT_TRUE(WaitUntil([&] { return device.GetClientState() == ClientState::Restarting; }));
         return 1;
     }},
    {"WhileTheReconnectSendsItsStart",
     [](TestDevice& device, DeviceRig&, SimulatedPeer& peer, const TestHeadset&) {
         // Cleared before the drop, so the reconnect sends the ten LongStart packets. With about
         // 300 ms pacing that start is still running when End comes.
         device.skipStartData = false;
         peer.DropLink();
         // Returns 2 once the reconnect's link exists; its start is then under way.
         EXPECT_TRUE(peer.WaitForConnection(2));
         return 2;
     }},
    {"WhileBlueZsReportStartsTheClient",
     [](TestDevice& device, DeviceRig& rig, SimulatedPeer& peer, const TestHeadset& headset) {
         // BlueZ reports the headset gone first, so the later true report starts the client afresh
         // instead of finding it already running.
         rig.SetConnected(headset.address, false);
         EXPECT_TRUE(peer.WaitForDisconnect());
         device.skipStartData = false;
         // This start runs through LongStart, because skipStartData was cleared just before.
         rig.SetConnected(headset.address, true);
         EXPECT_TRUE(peer.WaitForConnection(2));
         return 2;
     }},
};

// Found by googletest through argument-dependent lookup, because EndCase is in this namespace. It
// makes a failing case print its name rather than raw bytes.
void PrintTo(const EndCase& endCase, std::ostream* out)
{
    *out << endCase.name;
}

// Each EndCase gives the lifecycle fixture its own test instance.
class DeviceEnd : public DeviceLifecycle, public testing::WithParamInterface<EndCase>
{
};
} // namespace

// Its object gone, a device ends while others still hold it: whatever it was
// doing stops and its link closes, and nothing starts again, whatever BlueZ
// reports afterwards.
TEST_P(DeviceEnd, EverythingTheDeviceRunsEndsAndNothingStartsAgain)
{
    TestDevice::Options options;
    options.startPackets = LongStart;
    // The first start sends nothing, so only the cases that clear skipStartData send LongStart.
    options.skipStartData = true;
    // ~TestDevice sets this flag, so the test can tell that End does not destroy an object that
    // `device` still holds.
    options.destroyed = std::make_shared<std::atomic<bool>>(false);
    auto device = Make(true, options);
    ASSERT_TRUE(peer->WaitForConnection());
    // Returns the number of links made so far; after the end the peer must not see any link beyond
    // it.
    const int link = GetParam().reach(*device, rig, *peer, headset);
    // reach checks with EXPECT, so this stops the test if the moment was not reached.
    ASSERT_FALSE(HasFailure());

    // AwaitEnd takes a deadline, here now plus Device::EndBound.
    device->End();
    EXPECT_TRUE(device->AwaitEnd(std::chrono::steady_clock::now() + Device::EndBound));
    EXPECT_TRUE(device->HasEnded());
    EXPECT_EQ(device->GetClientState(), ClientState::Stopped);
    EXPECT_TRUE(peer->WaitForDisconnect());
    // Fewer than ten packets arrived, so the start in progress was cut off rather than completed.
    EXPECT_LT(peer->Packets().size(), LongStart.size()) << "the start was cut short";
    EXPECT_FALSE(options.destroyed->load()) << "ended, not destroyed";
    // An ended device still answers for its JSON, with its address intact.
    EXPECT_EQ(DeviceJson(*device)["address"], headset.address);

    const std::string notStarted = "Test Headset _client not started from PropertiesChanged: the device has ended";
    // The count is taken first, so the wait below needs a new "not started" line caused by this
    // report.
    const size_t before = log.Count(notStarted);
    rig.SetConnected(headset.address, true);
    ASSERT_TRUE(WaitUntil([&] { return log.Count(notStarted) > before; }));
    // After the refused start, the peer is watched for 1.5 s for any connection numbered link + 1.
    EXPECT_FALSE(peer->WaitForConnection(link + 1, 1500ms)) << "a reconnect or start followed the end";
    EXPECT_EQ(device->GetClientState(), ClientState::Stopped);
}

// The name generator uses EndCase::name, so instances read
// Moments/DeviceEnd.EverythingTheDeviceRunsEndsAndNothingStartsAgain/WhileAReconnectWaits, and so
// on.
INSTANTIATE_TEST_SUITE_P(Moments, DeviceEnd, testing::ValuesIn(EndCases),
                         [](const testing::TestParamInfo<EndCase>& info) { return info.param.name; });
