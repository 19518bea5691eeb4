// Destroying a device while its headset keeps talking, while a reconnect
// waits, and from inside its own reader and D-Bus threads. Run under
// AddressSanitizer by the test script: any use after free or leak fails it.

#include <condition_variable>
#include <mutex>
#include <utility>

#include <gtest/gtest.h>

#include "DeviceRig.h"
#include "core/SerialQueue.h"
#include "rigs/OutputCapture.h"

using namespace HushwaverTests;
using HushwaverRigs::OutputCapture;
using HushwaverRigs::SimulatedPeer;

namespace
{
class DeviceDestruction : public testing::Test
{
protected:
    std::shared_ptr<TestDevice> Make(bool connected)
    {
        headset.connected = connected;
        if (!info)
            info = rig.AddHeadset(headset);
        TestDevice::Options options;
        options.withCodec = true;
        options.startPackets = {{0x01}};
        options.destroyed = destroyed;
        return TestDevice::Create(std::exchange(info, nullptr), cards, rig.settings, options);
    }

    OutputCapture log;
    DeviceRig rig;
    std::shared_ptr<FakeCards> cards = std::make_shared<FakeCards>();
    TestHeadset headset;
    std::unique_ptr<SimulatedPeer> peer = SimulatedPeer::L2cap(rig.StandInDir(), headset.address, 0x1001);
    std::shared_ptr<std::atomic<bool>> destroyed = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<HushwaverCore::DBusDeviceInfo> info;
};

// Sends packets as fast as the link takes them until stopped.
class Chatter
{
public:
    explicit Chatter(SimulatedPeer& peer)
        : thread([this, &peer] {
              while (!stop)
                  if (!peer.Send({0x04, 0x00, 0x04, 0x00, 0x09, 0x00, 0x0d, 0x02}))
                      std::this_thread::sleep_for(1ms);
          })
    {
    }
    ~Chatter()
    {
        stop = true;
        thread.join();
    }

private:
    std::atomic<bool> stop{false};
    std::thread thread;
};
} // namespace

TEST_F(DeviceDestruction, WhileThePeerKeepsSendingAndCardEventsArrive)
{
    cards->SetCards({HeadsetCard(headset.address, "a2dp-sink")});
    headset.connected = true;
    auto object = rig.AddHeadset(headset);
    for (int round = 0; round < 3; ++round)
    {
        *destroyed = false;
        info = object;
        auto device = Make(true);
        ASSERT_TRUE(peer->WaitForConnection(round + 1));
        Chatter chatter(*peer);
        std::atomic<bool> stopCards{false};
        std::thread cardEvents([&] {
            for (int i = 0; !stopCards; ++i)
                cards->CardChanged.Fire(HeadsetCard(headset.address, i % 2 ? "a2dp-sink" : "off"));
        });
        ASSERT_TRUE(WaitUntil([&] { return device->Received().size() > 20; }));

        // A card event being handled keeps the device alive until it is done;
        // then the device goes on that thread.
        device.reset();
        EXPECT_TRUE(WaitUntil([&] { return destroyed->load(); }));
        EXPECT_TRUE(peer->WaitForDisconnect());
        stopCards = true;
        cardEvents.join();
    }
}

TEST_F(DeviceDestruction, TheLastReferenceDroppedOnTheReaderThread)
{
    auto holder = std::make_shared<std::shared_ptr<TestDevice>>(Make(true));
    ASSERT_TRUE(peer->WaitForConnection());
    std::mutex mutex;
    (*holder)->onData = [&, holder](const std::vector<uint8_t>&) {
        std::shared_ptr<TestDevice> last;
        std::lock_guard lock(mutex);
        last.swap(*holder); // dropped at the end of this listener, on the reader thread
    };
    Chatter chatter(*peer);
    ASSERT_TRUE(WaitUntil([&] { return destroyed->load(); }));
    EXPECT_TRUE(peer->WaitForDisconnect());
    // The flag is set by the test device's own destructor, before the base's runs.
    EXPECT_TRUE(WaitUntil([&] { return log.Out().find("Device::~Device") != std::string::npos; }));
}

TEST_F(DeviceDestruction, TheLastReferenceDroppedOnTheBlueZThread)
{
    auto holder = std::make_shared<std::shared_ptr<TestDevice>>(Make(true));
    ASSERT_TRUE(peer->WaitForConnection());
    std::mutex mutex;
    (*holder)->ConnectedChanged.Subscribe([&, holder](unsigned long, bool) {
        std::shared_ptr<TestDevice> last;
        std::lock_guard lock(mutex);
        last.swap(*holder);
    });
    Chatter chatter(*peer);
    rig.SetConnected(headset.address, false);
    ASSERT_TRUE(WaitUntil([&] { return destroyed->load(); }));
    EXPECT_TRUE(peer->WaitForDisconnect());
}

TEST_F(DeviceDestruction, WhileAReconnectWaitsNothingReconnects)
{
    auto device = Make(true);
    ASSERT_TRUE(peer->WaitForConnection());
    peer->DropLink();
    ASSERT_TRUE(WaitUntil([&] { return device->GetClientState() == ClientState::Restarting; }));

    // The reader thread may still be in the connection-lost listener that set
    // that state, holding the device; whoever drops it last cancels the
    // waiting reconnect and joins its thread.
    device.reset();
    EXPECT_TRUE(WaitUntil([&] { return destroyed->load(); }));
    EXPECT_FALSE(peer->WaitForConnection(2, 1500ms));
}

// A device ends in its object's work while its reader is held up in a
// listener beyond the bound the service's stop gives it: the wait gives up,
// and the work that ends the device keeps it, whoever else lets go, until
// the reader is out; then it goes.
TEST_F(DeviceDestruction, AThreadThatOutlastsTheEndKeepsTheDeviceUntilItIsOut)
{
    auto device = Make(true);
    ASSERT_TRUE(peer->WaitForConnection());
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false;
    bool release = false;
    device->onData = [&](const std::vector<uint8_t>&) {
        std::unique_lock lock(mutex);
        inside = true;
        changed.notify_all();
        changed.wait_for(lock, 10s, [&] { return release; });
    };
    ASSERT_TRUE(peer->Send({0x04, 0x00}));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return inside; }));
    }

    auto work = HushwaverCore::SerialQueue::Create("test headset object");
    work->Post([device] { device->End(); });
    EXPECT_FALSE(device->AwaitEnd(std::chrono::steady_clock::now() + 200ms));
    EXPECT_TRUE(log.Contains("Test Headset: its threads did not end in time"));
    device.reset();
    EXPECT_FALSE(destroyed->load()) << "the device went while its reader was in it";

    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    EXPECT_TRUE(WaitUntil([&] { return destroyed->load(); }));
    EXPECT_TRUE(peer->WaitForDisconnect());
}
