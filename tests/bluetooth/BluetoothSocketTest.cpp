// The path a Client takes on a machine with Bluetooth: real AF_BLUETOOTH
// sockets, sockaddr_l2 and sockaddr_rc, libbluetooth's SDP connect, search
// and records. Only the kernel is stood in for (rigs/kernel, linked into this
// test): its sockets lead to simulated headsets and their SDP servers on
// Unix sockets.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "bluetooth/Client.h"
#include "core/Logger.h"
#include "rigs/BluetoothKernelPaths.h"
#include "rigs/EventRecorder.h"
#include "rigs/OutputCapture.h"
#include "rigs/Process.h"
#include "rigs/SimulatedPeer.h"
#include "rigs/SimulatedSdpServer.h"
#include "rigs/kernel/BluetoothKernel.h"

using namespace HushwaverCore;
using namespace HushwaverRigs;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Record = SimulatedSdpServer::Record;
namespace Kernel = HushwaverRigs::BluetoothKernel;

namespace
{
const std::string Address = "AA:BB:CC:DD:EE:30";
const std::string ServiceUuid = "2e73a4ad-332d-41fc-90e2-16bef06523f2";
const std::string OtherUuid = "25e97ff7-24ce-4c4c-8951-f764a708f7b5";

class BluetoothSocketTest : public ::testing::Test
{
protected:
    void SetUp() override { Logger::GetInstance().SetLevel(LogLevel::Debug); }

    // Simulated earbuds listening on the RFCOMM channel.
    std::unique_ptr<SimulatedPeer> Channel(uint8_t channel)
    {
        return std::make_unique<SimulatedPeer>(Kernel::RfcommPath(dir.Path(), Address, channel), SOCK_STREAM);
    }

    // Earbuds and a client of theirs over L2CAP (PSM 4097), or over RFCOMM on
    // channel 5, where an SDP server of the test offers the service.
    std::unique_ptr<SimulatedPeer> EarbudsOf(bool l2cap)
    {
        return l2cap ? std::make_unique<SimulatedPeer>(Kernel::L2capPath(dir.Path(), Address, 4097), SOCK_SEQPACKET)
                     : Channel(5);
    }
    static std::unique_ptr<Client> ClientOf(bool l2cap)
    {
        return l2cap ? std::make_unique<Client>(Address, uint16_t{4097}) : std::make_unique<Client>(Address, ServiceUuid);
    }

    TempDir dir;
    ScopedEnv kernel{Kernel::DirVariable, dir.Path().c_str()};
    ScopedEnv noStandIn{"HUSHWAVER_BT_EMULATION_DIR", nullptr};
};

// Every line of lines, in order, after the attempt's first lines.
void ExpectInOrder(const std::string& log, const std::vector<std::string>& lines, const std::string& name)
{
    size_t at = log.find("INF " + Address + " Attempt to connect. Left 0\n");
    ASSERT_NE(at, std::string::npos) << name << "\n" << log;
    for (const auto& line : lines)
    {
        at = log.find(line, at);
        ASSERT_NE(at, std::string::npos) << name << ": " << line << "\n" << log;
    }
}
} // namespace

TEST_F(BluetoothSocketTest, L2capReachesThePsmAndKeepsPacketsWhole)
{
    // Found only when the PSM is sent little-endian in a 14-byte sockaddr_l2.
    SimulatedPeer earbuds(Kernel::L2capPath(dir.Path(), Address, 4097), SOCK_SEQPACKET);
    Client client(Address, uint16_t{4097});
    EventRecorder<Bytes> received(client.DataReceived);
    client.Start([](Client& started) { started.SendData({0x00, 0x00, 0x04, 0x00}); });
    ASSERT_TRUE(client.IsRunning());
    ASSERT_TRUE(earbuds.WaitForPackets(1));
    EXPECT_EQ(earbuds.Packets(), (std::vector<Bytes>{{0x00, 0x00, 0x04, 0x00}}));
    ASSERT_TRUE(earbuds.Send({0x04, 0x00}));
    ASSERT_TRUE(earbuds.Send({0x04, 0x00, 0x04, 0x00, 0x04, 0x00}));
    ASSERT_TRUE(WaitUntil([&] { return received.Values().size() == 2; }));
    EXPECT_EQ(received.Values(), (std::vector<Bytes>{{0x04, 0x00}, {0x04, 0x00, 0x04, 0x00, 0x04, 0x00}}));
    client.Stop();
    EXPECT_TRUE(earbuds.WaitForDisconnect());
}

// The SDP search names the service, and the link goes to the channel its
// records give: the last one over all records. A headset's records do not
// fit in one SDP response: the search asks for each next part of the answer
// and joins them.
TEST_F(BluetoothSocketTest, RfcommGoesToTheChannelTheSearchFinds)
{
    struct Case
    {
        const char* name;
        std::vector<Record> records;
        uint8_t expected;
        std::vector<uint8_t> others;
    };
    const std::vector<Case> cases = {
        {"one record", {{ServiceUuid, 5}}, 5, {}},
        {"the last of several records", {{ServiceUuid, 3}, {ServiceUuid, 9}}, 9, {3}},
        {"another service's record is not searched for", {{ServiceUuid, 4}, {OtherUuid, 7}}, 4, {7}},
    };
    for (const auto& c : cases)
    {
        SimulatedSdpServer sdp(dir.Path(), Address);
        sdp.SetRecords(c.records);
        auto earbuds = Channel(c.expected);
        std::vector<std::unique_ptr<SimulatedPeer>> others;
        for (const uint8_t channel : c.others)
            others.push_back(Channel(channel));

        Client client(Address, ServiceUuid);
        client.Start([](Client& started) { started.SendData({0xfd, 0x01}); });
        ASSERT_TRUE(client.IsRunning()) << c.name;
        ASSERT_TRUE(earbuds->WaitForBytes(2)) << c.name;
        EXPECT_EQ(earbuds->Bytes(), (Bytes{0xfd, 0x01})) << c.name;
        EXPECT_GT(sdp.Parts(), 1u) << c.name << ": the answer came in one part";
        EXPECT_EQ(sdp.Requests(), sdp.Parts()) << c.name;
        client.Stop();
        for (const auto& other : others)
            EXPECT_EQ(other->Connections(), 0) << c.name;
    }
}

TEST_F(BluetoothSocketTest, AFailedSearchOrConnectIsToldAndLeavesTheClientStopped)
{
    struct Case
    {
        const char* name;
        std::function<void(std::optional<SimulatedSdpServer>&)> server;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"a record without protocols", [](auto& sdp) { sdp->SetRecords({{ServiceUuid, std::nullopt}}); },
         "ERR " + Address + " SDP can't access protocols!"},
        {"a channel, then a record without protocols",
         [](auto& sdp) { sdp->SetRecords({{ServiceUuid, 5}, {ServiceUuid, std::nullopt}}); },
         "ERR " + Address + " SDP can't access protocols!"},
        {"no record", [](auto& sdp) { sdp->SetRecords({{OtherUuid, 5}}); }, "ERR " + Address + " SDP no responses!"},
        {"an error answer", [](auto& sdp) { sdp->SetAnswer(SimulatedSdpServer::Answer::Error); },
         "ERR " + Address + " SDP search failed!"},
        {"the link closed without an answer", [](auto& sdp) { sdp->SetAnswer(SimulatedSdpServer::Answer::Close); },
         "ERR " + Address + " SDP search failed!"},
        {"nobody at the address", [](auto& sdp) { sdp.reset(); },
         "ERR " + Address + " SDP can't connect to sdp server!"},
        {"nobody on the channel", [](auto& sdp) { sdp->SetRecords({{ServiceUuid, 6}}); },
         "ERR " + Address + " RFCOMM connect failed: Host is down"},
    };
    for (const auto& c : cases)
    {
        std::optional<SimulatedSdpServer> sdp;
        sdp.emplace(dir.Path(), Address);
        c.server(sdp);
        auto earbuds = Channel(5);
        Client client(Address, ServiceUuid);
        OutputCapture output;
        bool called = false;
        client.Start([&](Client&) { called = true; });
        EXPECT_FALSE(client.IsRunning()) << c.name;
        EXPECT_FALSE(called) << c.name;
        EXPECT_EQ(earbuds->Connections(), 0) << c.name;
        ExpectInOrder(output.Out(),
                      {"DBG " + Address + " is trying to connect to " + ServiceUuid, c.line,
                       "ERR " + Address + " Connect to socket is failed."},
                      c.name);
    }
}

// A link closed, or an error answered, between two parts of the answer fails
// the search at once (its own bound is twenty seconds), told as a failed
// search.
TEST_F(BluetoothSocketTest, AnAnswerEndingBetweenItsPartsFailsTheSearchAtOnce)
{
    const std::vector<std::pair<const char*, SimulatedSdpServer::Answer>> cases = {
        {"the link closed", SimulatedSdpServer::Answer::Close},
        {"an error answer", SimulatedSdpServer::Answer::Error},
    };
    for (const auto& [name, end] : cases)
    {
        SimulatedSdpServer sdp(dir.Path(), Address);
        sdp.SetRecords({{ServiceUuid, 5}});
        sdp.SetAnswer(end, 1);
        auto earbuds = Channel(5);
        Client client(Address, ServiceUuid);
        OutputCapture output;
        std::atomic<bool> returned{false};
        std::thread starting([&] {
            client.Start([](Client&) {});
            returned = true;
        });
        const bool atOnce = WaitUntil([&] { return returned.load(); }, 5s);
        starting.join();
        EXPECT_TRUE(atOnce) << name << ": the search waited past the end of its answer";
        EXPECT_FALSE(client.IsRunning()) << name;
        EXPECT_EQ(sdp.Parts(), 1u) << name;
        EXPECT_EQ(sdp.Requests(), 2u) << name << ": the second part was not asked for";
        EXPECT_TRUE(output.Contains("ERR " + Address + " SDP search failed!")) << name << "\n" << output.Out();
        EXPECT_EQ(earbuds->Connections(), 0) << name;
    }
}

TEST_F(BluetoothSocketTest, ABusySdpConnectIsTriedAgain)
{
    SimulatedSdpServer sdp(dir.Path(), Address);
    sdp.SetRecords({{ServiceUuid, 5}});
    auto earbuds = Channel(5);
    const std::string busy = Kernel::BusyMark(Kernel::L2capPath(dir.Path(), Address, Kernel::SdpPsm));
    std::ofstream{busy}.close();

    Client client(Address, ServiceUuid);
    OutputCapture output;
    client.Start([](Client&) {});
    EXPECT_TRUE(client.IsRunning()) << output.Out();
    EXPECT_NE(::access(busy.c_str(), F_OK), 0) << "the busy connect was never made";
    EXPECT_TRUE(earbuds->WaitForConnection());
    EXPECT_FALSE(output.Contains("ERR")) << output.Out();
    client.Stop();
}

// Each step that waits on the earbuds ends at once when the attempt is given
// up, and quietly: nothing failed.
TEST_F(BluetoothSocketTest, GivingUpEndsEachWaitOnTheEarbudsAtOnce)
{
    // The attempt has reached the step: a connect held in progress, or the
    // search's request (or its request for the second part) read by the SDP
    // server.
    const auto connectHeld = [](SimulatedSdpServer&) { return WaitUntil([] { return HushwaverBtKernelConnectsHeld() == 1; }); };
    const auto searchSent = [](SimulatedSdpServer& sdp) { return sdp.WaitForRequests(1); };
    const auto secondPartAskedFor = [](SimulatedSdpServer& sdp) { return sdp.WaitForRequests(2) && sdp.Parts() == 1; };
    struct Case
    {
        const char* name;
        std::function<void(SimulatedSdpServer&, SimulatedPeer&)> arrange;
        std::function<bool(SimulatedSdpServer&)> reached;
        bool l2cap;
    };
    const std::vector<Case> cases = {
        {"the SDP connect", [](SimulatedSdpServer& sdp, SimulatedPeer&) { ASSERT_TRUE(sdp.OutOfReach()); },
         connectHeld, false},
        {"the SDP search",
         [](SimulatedSdpServer& sdp, SimulatedPeer&) { sdp.SetAnswer(SimulatedSdpServer::Answer::Nothing); },
         searchSent, false},
        // The kernel's shutdown wakes no reader: only the give-up's descriptor can.
        {"the SDP search, the server never answering the disconnect",
         [](SimulatedSdpServer& sdp, SimulatedPeer&) {
             sdp.SetAnswer(SimulatedSdpServer::Answer::Nothing);
             sdp.SetAnswersDisconnect(false);
         },
         searchSent, false},
        {"the SDP search, between two parts of its answer",
         [](SimulatedSdpServer& sdp, SimulatedPeer&) { sdp.SetAnswer(SimulatedSdpServer::Answer::Nothing, 1); },
         secondPartAskedFor, false},
        {"the RFCOMM connect", [](SimulatedSdpServer&, SimulatedPeer& earbuds) { ASSERT_TRUE(earbuds.OutOfReach()); },
         connectHeld, false},
        {"the L2CAP connect", [](SimulatedSdpServer&, SimulatedPeer& earbuds) { ASSERT_TRUE(earbuds.OutOfReach()); },
         connectHeld, true},
    };
    for (const auto& c : cases)
    {
        SimulatedSdpServer sdp(dir.Path(), Address);
        sdp.SetRecords({{ServiceUuid, 5}});
        std::unique_ptr<SimulatedPeer> earbuds = EarbudsOf(c.l2cap);
        c.arrange(sdp, *earbuds);
        auto client = ClientOf(c.l2cap);
        OutputCapture output;
        std::atomic<bool> returned{false};
        std::thread starting([&] {
            client->Start([](Client&) {});
            returned = true;
        });
        EXPECT_TRUE(c.reached(sdp)) << c.name << ": the attempt did not get there";
        EXPECT_FALSE(WaitUntil([&] { return returned.load(); }, 300ms)) << c.name << ": the attempt did not wait";

        client->GiveUp();
        EXPECT_TRUE(WaitUntil([&] { return returned.load(); }, 2s)) << c.name << ": the attempt was not given up";
        if (!returned)
        {
            // Lets the attempt through, so the thread can be joined.
            sdp.SetAnswer(SimulatedSdpServer::Answer::Error);
            sdp.SetAnswersDisconnect(true);
            earbuds->InReach();
        }
        starting.join();
        EXPECT_FALSE(client->IsRunning()) << c.name;
        EXPECT_FALSE(output.Contains("ERR")) << c.name << ": a given-up attempt is no failure\n" << output.Out();
        EXPECT_EQ(earbuds->Connections(), 0) << c.name;
    }
}

// Stop asks the earbuds to disconnect and returns at once, whatever they do
// then. The kernel wakes no reader or writer of the link at a shutdown, so
// nothing in the end may wait for the earbuds' answer, nor for earbuds that
// stopped reading what is sent to them.
TEST_F(BluetoothSocketTest, StopReturnsAtOnceWhateverTheEarbudsDo)
{
    enum class Earbuds
    {
        CloseTheirEnd,
        NeverAnswer,
        StopReading,
    };
    struct Case
    {
        const char* name;
        bool l2cap;
        Earbuds earbuds;
    };
    const std::vector<Case> cases = {
        {"l2cap, the earbuds close their end", true, Earbuds::CloseTheirEnd},
        {"l2cap, the earbuds never answer", true, Earbuds::NeverAnswer},
        {"l2cap, the earbuds stopped reading, the send buffer full", true, Earbuds::StopReading},
        {"rfcomm, the earbuds close their end", false, Earbuds::CloseTheirEnd},
        {"rfcomm, the earbuds never answer", false, Earbuds::NeverAnswer},
        {"rfcomm, the earbuds stopped reading, the send buffer full", false, Earbuds::StopReading},
    };
    for (const auto& c : cases)
    {
        SimulatedSdpServer sdp(dir.Path(), Address);
        sdp.SetRecords({{ServiceUuid, 5}});
        std::unique_ptr<SimulatedPeer> earbuds = EarbudsOf(c.l2cap);
        earbuds->SetAnswersDisconnect(c.earbuds == Earbuds::CloseTheirEnd);
        auto client = ClientOf(c.l2cap);
        EventRecorder<Bytes> received(client->DataReceived);
        EventRecorder<std::string> lost(client->ConnectionLost);
        client->Start([](Client&) {});
        ASSERT_TRUE(client->IsRunning()) << c.name;
        ASSERT_TRUE(earbuds->WaitForConnection()) << c.name;
        if (c.earbuds == Earbuds::StopReading)
        {
            earbuds->SetReading(false);
            for (int i = 0; i < 256; ++i)
                client->SendData(Bytes(4096, static_cast<uint8_t>(i)));
            ASSERT_FALSE(client->AwaitSent(300ms)) << c.name << ": the send buffer never filled";
        }
        else
        {
            // The reader waits in the link when the Stop comes.
            ASSERT_TRUE(earbuds->Send({0x01})) << c.name;
            ASSERT_TRUE(WaitUntil([&] { return received.Values().size() == 1; })) << c.name;
        }

        std::atomic<bool> stopped{false};
        std::thread stopping([&] {
            client->Stop();
            stopped = true;
        });
        EXPECT_TRUE(WaitUntil([&] { return stopped.load(); }, 5s)) << c.name << ": Stop waited on the earbuds";
        if (!stopped)
        {
            // The earbuds answer after all, so the thread can be joined.
            earbuds->SetReading(true);
            earbuds->SetAnswersDisconnect(true);
        }
        stopping.join();
        EXPECT_FALSE(client->IsRunning()) << c.name;
        EXPECT_TRUE(lost.Values().empty()) << c.name << ": a Stop is quiet";
        if (c.earbuds == Earbuds::CloseTheirEnd)
        {
            EXPECT_TRUE(earbuds->WaitForDisconnect()) << c.name;
        }
        if (c.earbuds == Earbuds::NeverAnswer)
        {
            EXPECT_TRUE(earbuds->WaitForDisconnectRequest()) << c.name << ": the earbuds were not asked to disconnect";
        }
    }
}

// A link lost without the earbuds' asking (out of range): the kernel hangs the
// socket up with an error for whichever call comes first, and nothing is ever
// read from it again. Whether the reader meets the loss, or the writer does
// while the reader is busy in a report's listener, the link ends once, the
// client's threads do not spin on the hung-up socket, and a Stop is prompt.
TEST_F(BluetoothSocketTest, ALinkLostWithoutADisconnectEndsOnceWithoutSpinning)
{
    enum class First
    {
        Reader,
        Writer,
    };
    struct Case
    {
        const char* name;
        bool l2cap;
        First first;
    };
    const std::vector<Case> cases = {
        {"l2cap, the reader meets the loss", true, First::Reader},
        {"l2cap, the writer meets it while the reader is in a listener", true, First::Writer},
        {"rfcomm, the reader meets the loss", false, First::Reader},
        {"rfcomm, the writer meets it while the reader is in a listener", false, First::Writer},
    };
    for (const auto& c : cases)
    {
        SimulatedSdpServer sdp(dir.Path(), Address);
        sdp.SetRecords({{ServiceUuid, 5}});
        std::unique_ptr<SimulatedPeer> earbuds = EarbudsOf(c.l2cap);
        auto client = ClientOf(c.l2cap);
        EventRecorder<std::string> lost(client->ConnectionLost);
        // A listener that holds the reader until it is let go.
        std::mutex gateMutex;
        std::condition_variable gateChanged;
        bool inListener = false;
        bool letGo = false;
        client->DataReceived.Subscribe([&](unsigned long, const Bytes&) {
            std::unique_lock lock(gateMutex);
            inListener = true;
            gateChanged.notify_all();
            gateChanged.wait_for(lock, 10s, [&] { return letGo; });
        });
        OutputCapture output;
        client->Start([](Client&) {});
        ASSERT_TRUE(client->IsRunning()) << c.name;
        ASSERT_TRUE(earbuds->WaitForConnection()) << c.name;

        const size_t wakesBefore = HushwaverBtKernelLostLinkWakes();
        if (c.first == First::Reader)
        {
            earbuds->LoseLink(ETIMEDOUT);
        }
        else
        {
            ASSERT_TRUE(earbuds->Send({0x01})) << c.name;
            {
                std::unique_lock lock(gateMutex);
                ASSERT_TRUE(gateChanged.wait_for(lock, 5s, [&] { return inListener; })) << c.name;
            }
            earbuds->LoseLink(ETIMEDOUT);
            client->SendData({0x02});
            // Back once the writer has taken the packet, and met the loss.
            [[maybe_unused]] const bool sent = client->AwaitSent(20s);
            {
                std::lock_guard lock(gateMutex);
                letGo = true;
            }
            gateChanged.notify_all();
        }
        EXPECT_TRUE(WaitUntil([&] { return !lost.Values().empty(); }, 10s))
            << c.name << ": the loss went unnoticed\n" << output.Out();

        std::atomic<bool> stopped{false};
        std::thread stopping([&] {
            client->Stop();
            stopped = true;
        });
        EXPECT_TRUE(WaitUntil([&] { return stopped.load(); }, 5s)) << c.name << ": Stop was not prompt";
        if (!stopped)
        {
            std::lock_guard lock(gateMutex);
            letGo = true;
            gateChanged.notify_all();
        }
        stopping.join();
        EXPECT_EQ(lost.Values(), std::vector<std::string>{Address}) << c.name;
        // One wake of the reader on the hung-up socket at most (a writer
        // waiting for room could take another); a spinning one makes
        // thousands.
        EXPECT_LE(HushwaverBtKernelLostLinkWakes() - wakesBefore, 2u) << c.name;
        EXPECT_TRUE(output.Contains("INF " + Address + " Connection lost: Connection timed out"))
            << c.name << "\n" << output.Out();
        {
            std::lock_guard lock(gateMutex);
            letGo = true;
        }
        gateChanged.notify_all();
    }
}

// A packet longer than the link's outgoing MTU is refused (EMSGSIZE) while
// the link stays up: it is dropped with a line, and what follows goes out.
TEST_F(BluetoothSocketTest, APacketTheLinkRefusesIsDroppedAndTheNextGoesOut)
{
    SimulatedPeer earbuds(Kernel::L2capPath(dir.Path(), Address, 4097), SOCK_SEQPACKET);
    Client client(Address, uint16_t{4097});
    EventRecorder<std::string> lost(client.ConnectionLost);
    OutputCapture output;
    client.Start([](Client&) {});
    ASSERT_TRUE(earbuds.WaitForConnection());

    client.SendData(Bytes(Kernel::L2capOutgoingMtu + 1, 0x5a));
    client.SendData({0x04, 0x00});
    ASSERT_TRUE(earbuds.WaitForPackets(1)) << output.Out();
    client.SendData({0x05, 0x00});
    EXPECT_TRUE(client.AwaitSent(20s));
    ASSERT_TRUE(earbuds.WaitForPackets(2));
    EXPECT_EQ(earbuds.Packets(), (std::vector<Bytes>{{0x04, 0x00}, {0x05, 0x00}}));
    EXPECT_TRUE(output.Contains("ERR " + Address + " a packet of 65536 bytes refused by the link, dropped: Message too long"))
        << output.Out();
    EXPECT_TRUE(client.IsRunning());
    EXPECT_TRUE(lost.Values().empty());
    client.Stop();
}
