/*
 * Tests Client over simulated peers found through the emulation directory that the fixture names
 * in HUSHWAVER_BT_EMULATION_DIR. The last test instead unsets that variable and points the kernel
 * rig at its own directory. Each test builds a SimulatedPeer at the client's address, then a
 * Client, and often a Recorder. It drives Start, SendData, GiveUp, Stop or AwaitSent. It then
 * checks what the peer received, what the listeners saw, and the order of lines in the captured
 * log. Start runs synchronously: the tests read IsRunning and the callback's effects right after
 * it returns.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "airpods/AirPodsKind.h"
#include "bluetooth/Client.h"
#include "core/Logger.h"
#include "rigs/BluetoothKernelPaths.h"
#include "rigs/EventRecorder.h"
#include "rigs/ListenerHold.h"
#include "rigs/OutputCapture.h"
#include "rigs/Process.h"
#include "rigs/SimulatedPeer.h"

using namespace HushwaverCore;
using namespace HushwaverRigs;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;
namespace Kernel = HushwaverRigs::BluetoothKernel;

namespace
{
// Every log line the tests search for begins with this address, so changing it means changing
// those expected strings too.
const std::string Address = "AA:BB:CC:DD:EE:FF";
// The Client echoes the UUID as given in its "is trying to connect to" line, which
// FailedConnectionsLeaveTheClientStopped matches by concatenating this same string.
const std::string ServiceUuid = "2E73A4AD-332D-41FC-90E2-16BEF06523F2";

// What a client delivers, as its listeners see it.
struct Recorder
{
    // Binds both events when constructed, so each test makes its Recorder before Start and misses
    // no delivery or loss.
    explicit Recorder(Client& client) : received(client.DataReceived), lost(client.ConnectionLost) {}
    std::vector<Bytes> Received() { return received.Values(); }
    std::vector<std::string> Lost() { return lost.Values(); }

    EventRecorder<Bytes> received;
    EventRecorder<std::string> lost;
};

class ClientTest : public ::testing::Test
{
protected:
    // Trace level lets received packets reach the log as "TRC r:" lines, which
    // KeysAndMicrophonePacketsNeverReachTheLog reads; the Logger is one shared instance, so
    // TearDown sets Debug back for later tests.
    void SetUp() override { Logger::GetInstance().SetLevel(LogLevel::Trace); }
    void TearDown() override { Logger::GetInstance().SetLevel(LogLevel::Debug); }

    // Declared before emulation so the path exists when the variable is set; members are destroyed
    // in reverse order, so the variable is restored before the directory goes.
    TempDir dir;
    ScopedEnv emulation{"HUSHWAVER_BT_EMULATION_DIR", dir.Path().c_str()};
};
} // namespace

TEST_F(ClientTest, L2capKeepsPacketBoundariesBothWays)
{
    auto peer = SimulatedPeer::L2cap(dir.Path(), Address, 0x1001);
    Client client(Address, uint16_t{0x1001});
    Recorder recorder(client);

    std::thread::id callbackThread;
    int callbacks = 0;
    // Sends made inside the callback are queued on a link that is already up, and must reach the
    // peer in call order.
    client.Start([&](Client& started) {
        ++callbacks;
        callbackThread = std::this_thread::get_id();
        started.SendData({0x00, 0x00, 0x04, 0x00});
        started.SendData({0x04, 0x00, 0x04, 0x00, 0x0f, 0x00});
    });
    ASSERT_TRUE(client.IsRunning());
    EXPECT_EQ(callbacks, 1);
    // The callback runs once, on the thread that called Start, not on a reader or writer thread.
    EXPECT_EQ(callbackThread, std::this_thread::get_id());

    // Two packets, not one: L2CAP must not merge the two sends, nor split either of them.
    ASSERT_TRUE(peer->WaitForPackets(2));
    EXPECT_EQ(peer->Packets(), (std::vector<Bytes>{{0x00, 0x00, 0x04, 0x00}, {0x04, 0x00, 0x04, 0x00, 0x0f, 0x00}}));

    ASSERT_TRUE(peer->Send({0x01}));
    ASSERT_TRUE(peer->Send({0x02, 0x03}));
    // A 4096-byte packet must come to the listeners as one delivery, just like the one-byte
    // packets before it.
    ASSERT_TRUE(peer->Send(Bytes(4096, 0x5a)));
    ASSERT_TRUE(WaitUntil([&] { return recorder.Received().size() == 3; }));
    EXPECT_EQ(recorder.Received(), (std::vector<Bytes>{{0x01}, {0x02, 0x03}, Bytes(4096, 0x5a)}));

    client.Stop();
    EXPECT_FALSE(client.IsRunning());
    EXPECT_TRUE(peer->WaitForDisconnect());
    // A Stop of our own never fires ConnectionLost.
    EXPECT_TRUE(recorder.Lost().empty());
}

TEST_F(ClientTest, RfcommStreamsThroughTheStandIn)
{
    auto peer = SimulatedPeer::Rfcomm(dir.Path(), Address, ServiceUuid);
    Client client(Address, ServiceUuid);
    Recorder recorder(client);
    client.Start([](Client& started) { started.SendData({0xfd, 0x01, 0x02}); });
    ASSERT_TRUE(client.IsRunning());
    ASSERT_TRUE(peer->WaitForBytes(3));
    EXPECT_EQ(peer->Bytes(), (Bytes{0xfd, 0x01, 0x02}));
    ASSERT_TRUE(peer->Send({0x7e, 0x10, 0x7e}));
    // RFCOMM is a byte stream, so the three bytes may arrive in several chunks; the chunks are
    // joined before comparing.
    ASSERT_TRUE(WaitUntil([&] {
        Bytes all;
        for (const auto& chunk : recorder.Received())
            all.insert(all.end(), chunk.begin(), chunk.end());
        return all == Bytes{0x7e, 0x10, 0x7e};
    }));
}

TEST_F(ClientTest, PacketsQueuedWhileStoppedGoFirstAfterTheNextStart)
{
    auto peer = SimulatedPeer::L2cap(dir.Path(), Address, 0x1001);
    Client client(Address, uint16_t{0x1001});
    // Sent while stopped: these wait in the queue and must go out before anything the start
    // callback sends.
    client.SendData({0x01});
    client.SendData({0x02});
    client.Start([](Client& started) { started.SendData({0x03}); });
    ASSERT_TRUE(peer->WaitForPackets(3));
    EXPECT_EQ(peer->Packets(), (std::vector<Bytes>{{0x01}, {0x02}, {0x03}}));

    // Restart: what was queued in between goes out ahead of the start packets.
    client.Stop();
    // Clears what the first round delivered, so the three packets counted next come from the
    // restart alone.
    peer->ClearReceived();
    client.SendData({0x04});
    client.SendData({0x05});
    client.Start([](Client& started) { started.SendData({0x06}); });
    ASSERT_TRUE(peer->WaitForPackets(3));
    EXPECT_EQ(peer->Packets(), (std::vector<Bytes>{{0x04}, {0x05}, {0x06}}));
    // One connection per Start; the queued packets needed no connection of their own.
    EXPECT_EQ(peer->Connections(), 2);
}

TEST_F(ClientTest, PeerClosingTheLinkFiresConnectionLostOnceAndStopNone)
{
    auto peer = SimulatedPeer::L2cap(dir.Path(), Address, 0x1001);
    // Captures output beyond the inner block, so the destructor's lines are in the log checked at
    // the end.
    OutputCapture output;
    {
        Client client(Address, uint16_t{0x1001});
        Recorder recorder(client);
        client.Start([](Client&) {});
        ASSERT_TRUE(peer->WaitForConnection());

        peer->DropLink();
        ASSERT_TRUE(WaitUntil([&] { return !recorder.Lost().empty(); }));
        ASSERT_TRUE(WaitUntil([&] { return !client.IsRunning(); }));
        EXPECT_EQ(recorder.Lost(), std::vector<std::string>{Address});

        std::string log = output.Out();
        // Each search starts where the previous line was found, which enforces this order. The
        // reader and writer have both stopped and the client has logged its stop before
        // "Connection lost" is told.
        const char* order[] = {"DBG AA:BB:CC:DD:EE:FF stop listening",
                               "DBG AA:BB:CC:DD:EE:FF Reading thread stopped",
                               "DBG AA:BB:CC:DD:EE:FF Writing thread stopped",
                               "INF Stop Bluetooth client, server addr AA:BB:CC:DD:EE:FF",
                               "INF AA:BB:CC:DD:EE:FF Connection lost"};
        size_t at = 0;
        for (const char* line : order)
        {
            size_t found = log.find(line, at);
            ASSERT_NE(found, std::string::npos) << line << "\n" << log;
            at = found;
        }

        // A later Stop only joins the finished reader; a new connection, then a
        // Stop of our own, fires nothing more.
        client.Stop();
        client.Start([](Client&) {});
        ASSERT_TRUE(client.IsRunning());
        // Waits for the second connection in the peer's count, not the first one it already saw.
        ASSERT_TRUE(peer->WaitForConnection(2));
        client.Stop();
        EXPECT_TRUE(peer->WaitForDisconnect());
        EXPECT_EQ(recorder.Lost().size(), 1u);
    }
    std::string log = output.Out();
    // One loss overall, although a second connection was made and stopped afterward.
    EXPECT_EQ(OutputCapture::Occurrences(log, "Connection lost"), 1u);
    // Two in all: one for the loss and one for the Stop of the second connection; the Stop that
    // only joins the reader and the destructor must add none.
    EXPECT_EQ(OutputCapture::Occurrences(log, "Stop Bluetooth client, server addr"), 2u);
    // The queue's destructor line must follow the Client's, as the queue is torn down as part of
    // the Client.
    size_t destroyed = log.find("DBG Client::~Client()");
    ASSERT_NE(destroyed, std::string::npos);
    EXPECT_NE(log.find("DBG ~BlockingQueue", destroyed), std::string::npos);
}

// The AirPods kind's filter, as its devices hand it to their client.
TEST_F(ClientTest, KeysAndMicrophonePacketsNeverReachTheLog)
{
    auto peer = SimulatedPeer::L2cap(dir.Path(), Address, 0x1001);
    // With the filter given, the client keeps some received packets out of the trace while still
    // delivering all of them.
    Client client(Address, uint16_t{0x1001}, HushwaverCore::IsKeptOutOfTrace);
    Recorder recorder(client);
    OutputCapture output;
    client.Start([](Client&) {});
    ASSERT_TRUE(peer->WaitForConnection());

    // Hidden from the log are the "keys", "short keys" and "microphone" packets; the two
    // seven-byte packets appear in full. So the length of a packet, and not only its leading
    // bytes, decides whether it is hidden.
    const std::vector<std::pair<const char*, Bytes>> packets = {
        {"keys", {0x04, 0x00, 0x04, 0x00, 0x31, 0x00, 0x02, 0x01, 0x00, 0x10, 0x00, 0xde, 0xad, 0xbe, 0xef}},
        {"short keys", {0x04, 0x01, 0x04, 0x02, 0x31, 0x00, 0xc3}},
        {"microphone", {0x04, 0x00, 0x04, 0x00, 0x58, 0x00, 0x01, 0x00, 0xa1, 0xb2}},
        {"seven bytes like microphone", {0x04, 0x00, 0x04, 0x00, 0x58, 0x00, 0x01}},
        {"battery", {0x04, 0x00, 0x04, 0x00, 0x04, 0x00, 0x01}},
    };
    for (const auto& [name, bytes] : packets)
        ASSERT_TRUE(peer->Send(bytes)) << name;
    ASSERT_TRUE(WaitUntil([&] { return recorder.Received().size() == packets.size(); }));
    client.Stop();

    std::string log = output.Out();
    EXPECT_EQ(log.find("040004003100"), std::string::npos) << log;
    EXPECT_EQ(log.find("040104023100c3"), std::string::npos) << log;
    // Checked apart from the packet's first bytes, so no later part of the keys packet may appear
    // either.
    EXPECT_EQ(log.find("deadbeef"), std::string::npos) << log;
    EXPECT_EQ(log.find("0400040058000100a1b2"), std::string::npos) << log;
    // A shown packet is logged as "TRC r:" followed by lowercase hex and a newline.
    EXPECT_NE(log.find("TRC r:04000400580001\n"), std::string::npos) << log;
    EXPECT_NE(log.find("TRC r:04000400040001\n"), std::string::npos) << log;
    // Every packet still reaches the listeners.
    for (size_t i = 0; i < packets.size(); ++i)
        EXPECT_EQ(recorder.Received()[i], packets[i].second) << packets[i].first;
}

TEST_F(ClientTest, FailedConnectionsLeaveTheClientStopped)
{
    struct Case
    {
        const char* name;
        std::function<std::unique_ptr<Client>()> make;
        // False unsets HUSHWAVER_BT_EMULATION_DIR for that case only, so the Client takes the real
        // socket path.
        bool standIn;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"l2cap stand-in missing", [] { return std::make_unique<Client>(Address, uint16_t{4097}); }, true,
         {"ERR AA:BB:CC:DD:EE:FF L2CAP connect failed: No such file or directory"}},
        {"rfcomm stand-in missing", [] { return std::make_unique<Client>(Address, ServiceUuid); }, true,
         {"DBG AA:BB:CC:DD:EE:FF is trying to connect to " + ServiceUuid,
          "ERR AA:BB:CC:DD:EE:FF RFCOMM connect failed: No such file or directory"}},
        {"rfcomm empty uuid", [] { return std::make_unique<Client>(Address, std::string()); }, true,
         {"ERR Failed to connect. UUID is empty."}},
        // The real sockets: this kernel has no Bluetooth, so they fail where the socket is made.
        {"l2cap real socket", [] { return std::make_unique<Client>(Address, uint16_t{4097}); }, false,
         {"ERR AA:BB:CC:DD:EE:FF Failed to create L2CAP socket: "}},
        {"rfcomm real sdp", [] { return std::make_unique<Client>(Address, ServiceUuid); }, false,
         {"ERR AA:BB:CC:DD:EE:FF SDP can't connect to sdp server!"}},
    };
    for (const auto& c : cases)
    {
        // Held in an optional so that each iteration's environment change is undone when the loop
        // body ends.
        std::optional<ScopedEnv> real;
        if (!c.standIn)
            real.emplace("HUSHWAVER_BT_EMULATION_DIR", nullptr);
        auto client = c.make();
        OutputCapture output;
        bool called = false;
        // The callback must not run: Start calls it only after a connection is made.
        client->Start([&](Client&) { called = true; });
        EXPECT_FALSE(client->IsRunning()) << c.name;
        EXPECT_FALSE(called) << c.name;
        std::string log = output.Out();
        // Every case begins with the start line and a single attempt with none left, so the
        // expected lines are searched from there, in order.
        size_t at = log.find("INF AA:BB:CC:DD:EE:FF Start Bluetooth client\nINF AA:BB:CC:DD:EE:FF Attempt to connect. Left 0\n");
        EXPECT_NE(at, std::string::npos) << c.name << "\n" << log;
        for (const auto& line : c.lines)
        {
            at = log.find(line, at);
            EXPECT_NE(at, std::string::npos) << c.name << ": " << line << "\n" << log;
        }
        // The closing failure line must come after the case's last expected line; for an empty
        // UUID, the "UUID is empty" line alone comes before it.
        EXPECT_NE(log.find("ERR AA:BB:CC:DD:EE:FF Connect to socket is failed.", at), std::string::npos)
            << c.name << "\n" << log;
    }
}

// The earbuds out of reach hold a connection attempt (the kernel pages them
// for seconds): giving up ends it at once, quietly, and the earbuds never see
// it when they answer; no later Start connects either.
TEST_F(ClientTest, GivingUpEndsAConnectionBeingMadeAtOnce)
{
    struct Case
    {
        const char* name;
        std::function<std::unique_ptr<SimulatedPeer>()> peer;
        std::function<std::unique_ptr<Client>()> make;
    };
    const std::vector<Case> cases = {
        {"l2cap", [&] { return SimulatedPeer::L2cap(dir.Path(), Address, 0x1001); },
         [] { return std::make_unique<Client>(Address, uint16_t{0x1001}); }},
        {"rfcomm", [&] { return SimulatedPeer::Rfcomm(dir.Path(), Address, ServiceUuid); },
         [] { return std::make_unique<Client>(Address, ServiceUuid); }},
    };
    for (const auto& c : cases)
    {
        auto peer = c.peer();
        // An unreachable peer keeps the connect call waiting, which the attempt below relies on.
        ASSERT_TRUE(peer->OutOfReach()) << c.name;
        auto client = c.make();
        OutputCapture output;
        std::atomic<bool> returned{false};
        std::thread starting([&] {
            client->Start([](Client&) {});
            returned = true;
        });
        // GiveUp must come while the connect is waiting, not before the attempt has begun.
        ASSERT_TRUE(output.WaitForOut("Attempt to connect. Left 0\n")) << c.name;
        // 300 ms without a return shows that Start is really blocked in the connect.
        EXPECT_FALSE(WaitUntil([&] { return returned.load(); }, 300ms)) << c.name << ": the attempt did not wait";

        client->GiveUp();
        EXPECT_TRUE(WaitUntil([&] { return returned.load(); }, 2s)) << c.name << ": the attempt was not given up";
        if (!returned)
            peer->InReach(); // lets the attempt through, so the thread can be joined
        starting.join();
        EXPECT_FALSE(client->IsRunning()) << c.name;
        // A given-up attempt logs no failure.
        EXPECT_FALSE(output.Contains("failed")) << c.name << ": a given-up attempt is no failure\n" << output.Out();

        // With the peer reachable again, a later Start neither connects nor runs: a GiveUp lasts
        // beyond the attempt it ended.
        ASSERT_TRUE(peer->InReach()) << c.name;
        client->Start([](Client&) {});
        EXPECT_FALSE(client->IsRunning()) << c.name;
        EXPECT_FALSE(peer->WaitForConnection(1, 500ms)) << c.name << ": the earbuds saw a given-up client";
    }
}

TEST_F(ClientTest, StartWhileRunningIsANoOp)
{
    auto peer = SimulatedPeer::L2cap(dir.Path(), Address, 0x1001);
    Client client(Address, uint16_t{0x1001});
    client.Start([](Client&) {});
    ASSERT_TRUE(client.IsRunning());
    ASSERT_TRUE(peer->WaitForConnection());
    OutputCapture output;
    bool called = false;
    // A second Start on a running client logs nothing, skips its callback and makes no new
    // connection.
    client.Start([&](Client&) { called = true; });
    EXPECT_FALSE(called);
    EXPECT_EQ(output.Out().find("Start Bluetooth client"), std::string::npos);
    EXPECT_EQ(peer->Connections(), 1);
}

TEST_F(ClientTest, StopFromAListenerOnTheReaderThreadDoesNotJoinItself)
{
    auto peer = SimulatedPeer::L2cap(dir.Path(), Address, 0x1001);
    Client client(Address, uint16_t{0x1001});
    Recorder recorder(client);
    std::atomic<bool> stopped{false};
    // DataReceived listeners run on the reader thread; a Stop from here must end the client
    // without joining the thread it runs on.
    client.DataReceived.Subscribe([&](unsigned long, const Bytes&) {
        client.Stop();
        stopped = true;
    });
    client.Start([](Client&) {});
    ASSERT_TRUE(peer->WaitForConnection());
    ASSERT_TRUE(peer->Send({0x01}));
    ASSERT_TRUE(WaitUntil([&] { return stopped.load(); }));
    EXPECT_FALSE(client.IsRunning());
    EXPECT_TRUE(peer->WaitForDisconnect());
    // Stopped from inside a listener, the client still does not report a lost connection.
    EXPECT_TRUE(recorder.Lost().empty());
    // A stop from outside joins the reader and closes its descriptor.
    client.Stop();
}

// A stop from outside waits for the reader to end: with the reader held
// inside a listener, Stop does not return. Looked at once Stop has told of
// the stop (its writer is joined by then) and its thread sleeps, or once it
// has returned.
TEST_F(ClientTest, AStopWaitsForTheReaderToEnd)
{
    auto peer = SimulatedPeer::L2cap(dir.Path(), Address, 0x1001);
    Client client(Address, uint16_t{0x1001});
    // Keeps the reader inside its DataReceived listener until released, so Stop meets a reader
    // that has not ended.
    ListenerHold hold(client.DataReceived);
    client.Start([](Client&) {});
    ASSERT_TRUE(peer->WaitForConnection());
    ASSERT_TRUE(peer->Send({0x01}));
    ASSERT_TRUE(hold.WaitUntilHeld());

    OutputCapture output;
    // The last argument tells that Stop has logged its stop line: by then the writer is joined and
    // only the reader is waited for.
    const HeldStop stop = StopWhileHeld(hold, [&] { client.Stop(); }, [&] {
        return output.Out().find("INF Stop Bluetooth client") != std::string::npos;
    });
    EXPECT_TRUE(stop.looked) << "Stop neither returned nor waited\n" << output.Out();
    // Stop may not return while the held reader is still inside the listener.
    EXPECT_FALSE(stop.returned) << "Stop returned while its reader was still running";
    EXPECT_FALSE(client.IsRunning());
    EXPECT_TRUE(peer->WaitForDisconnect());
}

// AwaitSent waits for the writer to hand over what was queued, never beyond
// its bound, and not at all once nothing more can be written. Over the
// kernel's path (rigs/kernel), whose shutdown wakes nobody, so the Stop after
// a wait given up shows that a writer held by the earbuds holds no end.
TEST_F(ClientTest, AwaitSentWaitsForTheWriterWithinItsBound)
{
    TempDir kernelDir;
    // Its own kernel directory, with the emulation variable unset, routes the Client through the
    // kernel rig, whose shutdown wakes no blocked reader or writer.
    ScopedEnv kernel{Kernel::DirVariable, kernelDir.Path().c_str()};
    ScopedEnv noStandIn{"HUSHWAVER_BT_EMULATION_DIR", nullptr};
    enum class Link
    {
        EarbudsRead,
        EarbudsStopReading,
        LostWhileWaiting,
        None,
    };
    struct Case
    {
        const char* name;
        Link link;
        std::chrono::milliseconds bound;
        // The result AwaitSent must give within its bound.
        bool sent;
    };
    // A bound that ends the wait is short; one that must not is far beyond
    // what the wait may take even on a busy machine.
    const std::vector<Case> cases = {
        {"the earbuds read", Link::EarbudsRead, 20s, true},
        {"the earbuds stop reading", Link::EarbudsStopReading, 500ms, false},
        {"the link is lost while it waits", Link::LostWhileWaiting, 20s, false},
        {"no link", Link::None, 20s, false},
    };
    for (const auto& c : cases)
    {
        SimulatedPeer earbuds(Kernel::L2capPath(kernelDir.Path(), Address, 0x1001), SOCK_SEQPACKET);
        Client client(Address, uint16_t{0x1001});
        if (c.link != Link::None)
        {
            client.Start([](Client&) {});
            ASSERT_TRUE(client.IsRunning()) << c.name;
            ASSERT_TRUE(earbuds.WaitForConnection()) << c.name;
        }
        // Every case except EarbudsRead stops reading, including None, where there is no link to
        // read from.
        if (c.link != Link::EarbudsRead)
            earbuds.SetReading(false);
        // Far more than the socket's send buffer holds.
        constexpr int Packets = 256;
        // 256 packets of 4096 bytes, 1 MiB in all, so the writer blocks on a full buffer unless
        // the earbuds read.
        for (int i = 0; i < Packets; ++i)
            client.SendData(Bytes(4096, static_cast<uint8_t>(i)));

        // The link goes whether the wait has begun or not: either way it ends at once.
        std::optional<std::thread> dropping;
        if (c.link == Link::LostWhileWaiting)
            dropping.emplace([&] { earbuds.DropLink(); });
        const auto began = std::chrono::steady_clock::now();
        const bool sent = client.AwaitSent(c.bound);
        const auto took = std::chrono::steady_clock::now() - began;
        if (dropping)
            dropping->join();
        EXPECT_EQ(sent, c.sent) << c.name;
        // Cases with a 20 s bound must end well inside it, under 10 s; the 500 ms case must last
        // at least its bound.
        if (c.bound >= 20s)
        {
            EXPECT_LT(took, 10s) << c.name << ": waited for the bound";
        }
        else
        {
            EXPECT_GE(took, c.bound) << c.name << ": ended before the bound";
        }
        if (c.link == Link::EarbudsRead)
        {
            // Only when the earbuds read does all that was queued reach them.
            EXPECT_TRUE(earbuds.WaitForPackets(Packets)) << c.name;
        }

        std::atomic<bool> stopped{false};
        std::thread stopping([&] {
            client.Stop();
            stopped = true;
        });
        // Stop must end within 10 s even when a writer is blocked on earbuds that stopped reading.
        EXPECT_TRUE(WaitUntil([&] { return stopped.load(); }, 10s)) << c.name << ": Stop waited on the earbuds";
        if (!stopped)
        {
            // The earbuds read again, and answer, so the thread can be joined.
            earbuds.SetReading(true);
            earbuds.SetAnswersDisconnect(true);
        }
        stopping.join();
        EXPECT_FALSE(client.IsRunning()) << c.name;
    }
}
