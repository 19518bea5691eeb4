/*
 * Tests PassiveHciBasedBleAdvertisingService in two layers. The static parsers ProcessHciEvent and
 * ParseManufacturerData are checked against tables of raw bytes. The running service is checked
 * against a mocked BlueZ on private D-Bus buses, with SocketPairAccess giving it one end of a Unix
 * socket pair per opened socket and logging each open, filter get or set, and close. Tests feed
 * events through the other end and compare the order of socket operations. Reader and restart
 * threads are observed by name, log lines are read through OutputCapture, and publications are
 * gathered with EventRecorder.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "bluetooth/DBusService.h"
#include "bluetooth/PassiveHciBasedBleAdvertisingService.h"
#include "core/Hex.h"
#include "rigs/BluezMock.h"
#include "rigs/DBusDaemon.h"
#include "rigs/EventRecorder.h"
#include "rigs/Footprint.h"
#include "rigs/ListenerHold.h"
#include "rigs/OutputCapture.h"

using namespace HushwaverCore;
using namespace HushwaverRigs;
using Bytes = std::vector<uint8_t>;

namespace
{
// "<address> <rssi> <company>:<bytes> ...", companies in ascending order.
std::string Text(const BleAdertisingData& data)
{
    // rssi prints as a signed decimal, so -59 gives "-59" and a positive 20 gives "20".
    std::string text = data.address + " " + std::to_string(data.rssi);
    for (const auto& [company, bytes] : data.manufacturerData)
    {
        // The company id is written high byte first, so 0x004C gives the bytes 00 4C and the text
        // "004c"; an empty payload leaves just "004c:".
        const uint8_t id[2] = {static_cast<uint8_t>(company >> 8), static_cast<uint8_t>(company)};
        text += " " + ToHex(id, 2) + ":" + ToHex(bytes);
    }
    return text;
}

std::vector<std::string> Texts(const std::vector<BleAdertisingData>& advertisements)
{
    std::vector<std::string> texts;
    for (const auto& advertisement : advertisements)
        texts.push_back(Text(advertisement));
    return texts;
}

// Runs the static parser directly, with no socket or thread, and renders each returned
// advertisement with Text.
std::vector<std::string> Publish(const Bytes& event)
{
    return Texts(PassiveHciBasedBleAdvertisingService::ProcessHciEvent(event.data(), event.size()));
}

// The address as the service reports it: the bytes 11 22 33 44 55 66 of LegacyEvent come out in
// reverse order.
const std::string A = "66:55:44:33:22:11";

// An LE Advertising Report event with the advertising data 05 FF 4C 00 07 19
// from 11 22 33 44 55 66 at -59 dBm, the one the socket pair feeds below.
const Bytes LegacyEvent = {0x04, 0x3E, 0x12, 0x02, 0x01, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44,
                           0x55, 0x66, 0x06, 0x05, 0xFF, 0x4C, 0x00, 0x07, 0x19, 0xC5};

// published holds the Text of each advertisement ProcessHciEvent returns, in order; it is empty
// when the event must publish nothing.
struct EventCase
{
    const char* name;
    Bytes event;
    std::vector<std::string> published;
};

// Reports without manufacturer data publish nothing. A report cut short drops only itself and
// keeps the whole reports before it. A data length past the end, a parameter length shorter than
// the bytes, or a non-advertising event publishes nothing at all.
const EventCase EventCases[] = {
    {"legacy report without advertising data",
     {0x04, 0x3E, 0x0C, 0x02, 0x01, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x00, 0xC5},
     {}},
    {"legacy report with manufacturer data", LegacyEvent, {A + " -59 004c:0719"}},
    {"three legacy reports, only the one with manufacturer data publishes, positive RSSI",
     {0x04, 0x3E, 0x2A, 0x02, 0x03,
      0x00, 0x01, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0x04, 0x03, 0xFF, 0x06, 0x00, 0x14,
      0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x03, 0x02, 0x01, 0x06, 0x80,
      0x03, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x03, 0x02, 0xFF, 0x4C, 0x7F},
     {"A6:A5:A4:A3:A2:A1 20 0006:"}},
    {"extended report",
     {0x04, 0x3E, 0x20, 0x0D, 0x01,
      0x13, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x01, 0x00, 0xFF, 0x7F, 0xC5, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x05, 0xFF, 0x4C, 0x00, 0x07, 0x19},
     {A + " -59 004c:0719"}},
    {"two extended reports, two companies in the second",
     {0x04, 0x3E, 0x3F, 0x0D, 0x02,
      0x13, 0x00, 0x01, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0x01, 0x00, 0xFF, 0x7F, 0xF6, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x03, 0xFF, 0x75, 0x00,
      0x13, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x01, 0x00, 0xFF, 0x7F, 0x05, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x04, 0xFF, 0x4C, 0x00, 0x01, 0x03, 0xFF, 0x06, 0x00},
     {"A6:A5:A4:A3:A2:A1 -10 0075:", A + " 5 0006: 004c:01"}},
    {"a report count past the end keeps the whole reports before it",
     {0x04, 0x3E, 0x12, 0x02, 0x02, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44,
      0x55, 0x66, 0x06, 0x05, 0xFF, 0x4C, 0x00, 0x07, 0x19, 0xC5},
     {A + " -59 004c:0719"}},
    {"a second report cut short publishes nothing of itself",
     {0x04, 0x3E, 0x1A, 0x02, 0x02, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x06, 0x05, 0xFF, 0x4C, 0x00,
      0x07, 0x19, 0xC5, 0x00, 0x00, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6},
     {A + " -59 004c:0719"}},
    {"a data length past the end",
     {0x04, 0x3E, 0x12, 0x02, 0x01, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44,
      0x55, 0x66, 0x07, 0x05, 0xFF, 0x4C, 0x00, 0x07, 0x19, 0xC5},
     {}},
    {"an extended report cut inside its fixed part",
     {0x04, 0x3E, 0x0F, 0x0D, 0x01, 0x13, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x01, 0x00, 0xFF, 0x7F},
     {}},
    {"the parameter length ends the event before the bytes read",
     {0x04, 0x3E, 0x11, 0x02, 0x01, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44,
      0x55, 0x66, 0x06, 0x05, 0xFF, 0x4C, 0x00, 0x07, 0x19, 0xC5},
     {}},
    {"another LE Meta subevent (connection complete)",
     {0x04, 0x3E, 0x13, 0x01, 0x00, 0x40, 0x00, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x18, 0x00, 0x00,
      0x00, 0x48, 0x00, 0x00},
     {}},
    {"not an LE Meta event (command complete)", {0x04, 0x0E, 0x04, 0x01, 0x0C, 0x20, 0x00}, {}},
    {"an LE Meta event without a subevent", {0x04, 0x3E, 0x00}, {}},
    {"no reports", {0x04, 0x3E, 0x02, 0x02, 0x00}, {}},
    {"too short", {0x04, 0x3E}, {}},
    {"empty", {}, {}},
};

// Each row is checked on its own, and its name is streamed so a failure names the case.
TEST(PassiveHciEvents, PublishTheReportsThatCarryManufacturerData)
{
    for (const auto& row : EventCases)
        EXPECT_EQ(Publish(row.event), row.published) << row.name;
}

// manufacturerData is the exact map ParseManufacturerData must return for data.
struct DataCase
{
    const char* name;
    Bytes data;
    std::map<uint16_t, Bytes> manufacturerData;
};

// A duplicate company keeps its last payload. A zero length byte or a structure cut short ends the
// walk, and the structures before it are kept.
const DataCase DataCases[] = {
    {"empty", {}, {}},
    {"one byte", {0x02}, {}},
    {"a first length byte of zero", {0x00, 0x03, 0xFF, 0x4C, 0x00}, {}},
    {"company only", {0x03, 0xFF, 0x4C, 0x00}, {{0x004C, {}}}},
    {"too short for a company", {0x02, 0xFF, 0x4C}, {}},
    {"flags skipped", {0x02, 0x01, 0x06, 0x05, 0xFF, 0x06, 0x00, 0x01, 0x02}, {{0x0006, {0x01, 0x02}}}},
    {"two companies",
     {0x05, 0xFF, 0x4C, 0x00, 0x01, 0x02, 0x04, 0xFF, 0x06, 0x00, 0x03},
     {{0x004C, {0x01, 0x02}}, {0x0006, {0x03}}}},
    {"the same company twice", {0x04, 0xFF, 0x4C, 0x00, 0x01, 0x04, 0xFF, 0x4C, 0x00, 0x02}, {{0x004C, {0x02}}}},
    {"a zero length byte ends the walk",
     {0x05, 0xFF, 0x4C, 0x00, 0x01, 0x02, 0x00, 0x05, 0xFF, 0x06, 0x00, 0x03, 0x04},
     {{0x004C, {0x01, 0x02}}}},
    {"cut short", {0x05, 0xFF, 0x4C, 0x00, 0x01}, {}},
    {"a second structure cut short", {0x04, 0xFF, 0x4C, 0x00, 0x01, 0x05, 0xFF, 0x06, 0x00, 0x03}, {{0x004C, {0x01}}}},
    {"a length byte last", {0x04, 0xFF, 0x4C, 0x00, 0x01, 0x05}, {{0x004C, {0x01}}}},
};

TEST(PassiveHciEvents, ManufacturerDataFromAdvertisingData)
{
    for (const auto& row : DataCases)
    {
        // Bytes just past the data must not be read: the copy ends there.
        auto data = std::make_unique<uint8_t[]>(row.data.size());
        std::copy(row.data.begin(), row.data.end(), data.get());
        // The length is passed as a uint8_t, so a row must stay under 256 bytes; the longest here
        // has 13.
        EXPECT_EQ(PassiveHciBasedBleAdvertisingService::ParseManufacturerData(data.get(),
                                                                              static_cast<uint8_t>(row.data.size())),
                  row.manufacturerData)
            << row.name;
    }
}

// Hands the service one end of a socket pair for every socket it opens, and
// records what it asks: "open N", "get N", "set N le-meta|saved|other",
// "close N". Each socket's filter before the service changed it is a different
// one, so a restored filter shows whose it was.
class SocketPairAccess : public HciSocketAccess
{
public:
    // Which filter call fails, with errno set to EPERM.
    enum class Failure
    {
        None,
        GetFilter,
        SetFilter,
    };
    explicit SocketPairAccess(Failure failure = Failure::None) : failure(failure) {}

    // Closes every peer, and also each service end the service never closed through Close, so no
    // descriptor outlives the test.
    ~SocketPairAccess() override
    {
        for (auto& socket : sockets)
        {
            ::close(socket.peer);
            if (!socket.closed)
                ::close(socket.fd);
        }
    }

    // The device number is ignored. While opens are refused, this logs "open refused" and fails
    // with ENODEV without creating a socket.
    int Open(int) override
    {
        if (refuseOpens)
        {
            std::lock_guard lock(mutex);
            log.push_back("open refused");
            errno = ENODEV;
            return -1;
        }
        int fds[2];
        // SOCK_SEQPACKET keeps message boundaries, so each Feed reaches the service as one whole
        // read, that is, one HCI event.
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
            return -1;
        hci_filter original{};
        std::lock_guard lock(mutex);
        // The original filters differ only in opcode, 0x1000 plus the index (socket 2 gets
        // 0x1002), so SetFilter can tell a restore of this socket's own filter from any other.
        original.opcode = static_cast<uint16_t>(0x1000 + sockets.size());
        // The index in sockets is the socket's number in the log. Entries are never removed, so
        // numbers stay fixed across reopenings.
        sockets.push_back(Socket{fds[0], fds[1], original, false});
        log.push_back("open " + std::to_string(sockets.size() - 1));
        return fds[0];
    }

    bool GetFilter(int fd, hci_filter& filter) override
    {
        std::lock_guard lock(mutex);
        // For a descriptor that is not open, Find records a test failure and falls back to index
        // 0.
        size_t index = Find(fd);
        log.push_back("get " + std::to_string(index));
        if (failure == Failure::GetFilter)
            return Fail();
        filter = sockets[index].original;
        return true;
    }

    bool SetFilter(int fd, const hci_filter& filter) override
    {
        std::lock_guard lock(mutex);
        size_t index = Find(fd);
        std::string kind = "other";
        // A byte-for-byte match with this socket's own original is logged as "saved". Restoring
        // another socket's original would be logged as "other".
        if (std::memcmp(&filter, &sockets[index].original, sizeof(filter)) == 0)
            kind = "saved";
        else if (filter.type_mask == 0x10 && filter.event_mask[0] == 0 && filter.event_mask[1] == 0x40000000 &&
                 filter.opcode == 0)
            kind = "le-meta";
        log.push_back("set " + std::to_string(index) + " " + kind);
        // Only the LE Meta filter fails, so the service's later restore of the saved filter still
        // succeeds and shows in the log.
        if (failure == Failure::SetFilter && kind == "le-meta")
            return Fail();
        return true;
    }

    void Close(int fd) override
    {
        std::lock_guard lock(mutex);
        size_t index = Find(fd);
        log.push_back("close " + std::to_string(index));
        // The entry is marked closed, not erased, so later Find calls skip it. The peer stays open
        // until the destructor, so HungUp can see this close.
        sockets[index].closed = true;
        ::close(fd);
    }

    std::vector<std::string> Log()
    {
        std::lock_guard lock(mutex);
        return log;
    }
    void ClearLog()
    {
        std::lock_guard lock(mutex);
        log.clear();
    }
    // Counts the sockets the service has not yet closed through Close.
    size_t OpenCount()
    {
        std::lock_guard lock(mutex);
        return static_cast<size_t>(
            std::count_if(sockets.begin(), sockets.end(), [](const Socket& s) { return !s.closed; }));
    }
    // The test's end of socket index: what is written there is one HCI event.
    int Peer(size_t index)
    {
        std::lock_guard lock(mutex);
        return sockets.at(index).peer;
    }
    void Feed(size_t index, const Bytes& event)
    {
        // A failing ASSERT_EQ in this void helper returns only from Feed, and the calling test
        // carries on.
        ASSERT_EQ(::write(Peer(index), event.data(), event.size()), static_cast<ssize_t>(event.size()));
    }
    // The service's end of socket index is gone (closed, or shut down).
    bool HungUp(size_t index)
    {
        pollfd descriptor{Peer(index), POLLIN, 0};
        // With a zero timeout this is an immediate check. POLLHUP shows on the peer once the
        // service's end is closed or shut down.
        return ::poll(&descriptor, 1, 0) == 1 && (descriptor.revents & POLLHUP) != 0;
    }
    // Shutting the peer down both ways makes the service's end see end-of-file, as if the device
    // went away.
    void HangUp(size_t index) { ::shutdown(Peer(index), SHUT_RDWR); }
    // Sockets opened from now on fail as on a machine without the adapter.
    void RefuseOpens() { refuseOpens = true; }

private:
    struct Socket
    {
        int fd;
        int peer;
        hci_filter original;
        bool closed;
    };

    size_t Find(int fd)
    {
        // Only entries still open match, because the kernel reuses a closed descriptor's number
        // for later sockets.
        for (size_t i = sockets.size(); i-- > 0;)
            if (sockets[i].fd == fd && !sockets[i].closed)
                return i;
        ADD_FAILURE() << "descriptor " << fd << " is not an open socket";
        return 0;
    }
    bool Fail()
    {
        errno = EPERM;
        return false;
    }

    const Failure failure;
    // Atomic because Open reads it before taking the mutex, while the test thread sets it.
    std::atomic<bool> refuseOpens{false};
    // Guards sockets and log, which the test thread and the threads that call into this access
    // both reach.
    std::mutex mutex;
    std::vector<Socket> sockets;
    std::vector<std::string> log;
};

// The reader threads there are, once as many as expected; the failure tells
// the last count.
::testing::AssertionResult Readers(size_t expected)
{
    return Settles([] { return ThreadsNamed("hci-reader"); }, expected, Patience);
}

// The BlueZ object path of hci0, under which discovery calls are recorded.
const std::string Adapter = "/org/bluez/hci0";
// The exact line counted to tell each successful restart apart.
const std::string Restarted = "[PassiveHCI] Scan successfully restarted\n";

class PassiveHciServiceTest : public ::testing::Test
{
protected:
    std::vector<std::string> Published(EventRecorder<BleAdertisingData>& seen)
    {
        return Texts(seen.Values());
    }

    // Members are built in declaration order and destroyed in reverse, so the private buses are up
    // before the BlueZ mock starts and still up while it is torn down.
    PrivateBuses buses;
    BluezMock bluez;
};
} // namespace

TEST_F(PassiveHciServiceTest, ReadsFiltersPublishesAndRestoresTheFilterOnStop)
{
    bluez.AddAdapter("hci0");
    DBusService service;
    auto sockets = std::make_shared<SocketPairAccess>();
    // 0 is the HCI device number. Passing sockets routes every socket operation through the
    // recorder instead of the system.
    PassiveHciBasedBleAdvertisingService ble(service, 0, sockets);
    EventRecorder<BleAdertisingData> seen(ble.AdvertisingDataReceived);

    ble.StartListening(); // no socket yet: no reader
    EXPECT_EQ(sockets->Log(), std::vector<std::string>{});
    // The scan both starts BlueZ discovery and opens the socket with the LE Meta filter, in the
    // order the log shows: open, read the original filter, then set the new one.
    ble.StartScan(true);
    EXPECT_EQ(bluez.Calls(Adapter), (std::vector<std::string>{"SetDiscoveryFilter", "StartDiscovery"}));
    EXPECT_EQ(sockets->Log(), (std::vector<std::string>{"open 0", "get 0", "set 0 le-meta"}));
    ble.StartListening();
    ble.StartListening(); // once is enough
    // Exactly one reader thread, despite two StartListening calls.
    ASSERT_TRUE(Readers(1));

    // Only the third event publishes: the first has no advertising data and the second is not an
    // LE Meta event. Events are read in order, so a count of one after the third shows the first
    // two were dropped, not delayed.
    sockets->Feed(0, {0x04, 0x3E, 0x0C, 0x02, 0x01, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x00, 0xC5});
    sockets->Feed(0, {0x04, 0x0E, 0x04, 0x01, 0x0C, 0x20, 0x00});
    sockets->Feed(0, LegacyEvent);
    ASSERT_TRUE(seen.WaitForCount(1));
    EXPECT_EQ(Published(seen), std::vector<std::string>{A + " -59 004c:0719"});
    // Publication happens on the reader thread, not on the thread that called StartListening.
    EXPECT_NE(seen.Threads().at(0), std::this_thread::get_id());

    // The stop waits for the reader to end: with the reader held inside a
    // listener, StopScan neither returns nor touches the socket. Looked at
    // once StopScan's thread sleeps (in the join) or StopScan has returned.
    bluez.ClearCalls(Adapter);
    {
        ListenerHold hold(ble.AdvertisingDataReceived);
        // This is the second publication, the one the hold catches; it counts toward the total of
        // 2 checked at the end.
        sockets->Feed(0, LegacyEvent);
        ASSERT_TRUE(hold.WaitUntilHeld());
        std::vector<std::string> socketWhileHeld;
        const HeldStop stop = StopWhileHeld(
            hold, [&] { ble.StopScan(); }, [] { return true; }, [&] { socketWhileHeld = sockets->Log(); });
        EXPECT_TRUE(stop.looked) << "StopScan neither returned nor waited";
        EXPECT_FALSE(stop.returned) << "StopScan returned while its reader was still running";
        EXPECT_EQ(socketWhileHeld, (std::vector<std::string>{"open 0", "get 0", "set 0 le-meta"}))
            << "the socket was touched while its reader was still running";
    }
    // Only once the hold is released and the reader ends does the service restore the socket's own
    // filter ("saved") and then close it, in that order.
    EXPECT_EQ(sockets->Log(),
              (std::vector<std::string>{"open 0", "get 0", "set 0 le-meta", "set 0 saved", "close 0"}));
    // HungUp confirms the service's end was really closed, not only logged.
    EXPECT_TRUE(sockets->HungUp(0));
    EXPECT_TRUE(Settles([] { return ThreadsNamed("hci-reader"); }, 0u));
    // StopDiscovery is waited for rather than read at once, since the mock may record it after
    // StopScan returns.
    ASSERT_TRUE(bluez.WaitForCall(Adapter, "StopDiscovery"));

    // Stopped again: nothing is left to close and discovery is not ours.
    sockets->ClearLog();
    bluez.ClearCalls(Adapter);
    ble.StopScan();
    EXPECT_EQ(sockets->Log(), std::vector<std::string>{});
    // Two publications in all: one before the hold and the held one.
    EXPECT_EQ(seen.Count(), 2u);
}

TEST_F(PassiveHciServiceTest, PowerCyclesReopenTheSocketWithoutLeakingIt)
{
    // The adapter starts powered off, and StartDiscovery fails as BlueZ does when the adapter is
    // not ready.
    bluez.AddAdapter("hci0", false);
    DBusService service;
    auto sockets = std::make_shared<SocketPairAccess>();
    // Declared before the service's scope, so the capture also holds what the service writes while
    // it is destroyed.
    OutputCapture output;
    {
        PassiveHciBasedBleAdvertisingService ble(service, 0, sockets);
        EventRecorder<BleAdertisingData> seen(ble.AdvertisingDataReceived);

        // Powered off: the scan waits for the adapter without a socket.
        bluez.FailMethod(Adapter, "org.bluez.Adapter1", "StartDiscovery", "org.bluez.Error.NotReady", "Not Ready");
        ble.StartScan(true);
        ble.StartListening();
        EXPECT_NE(output.Err().find("Warning: Bluetooth adapter is powered OFF. Waiting for adapter to be enabled...\n"),
                  std::string::npos);
        // No socket is opened while the adapter is off.
        EXPECT_EQ(sockets->OpenCount(), 0u);
        // Restored so that the first power-on below can start discovery.
        bluez.RestoreMethod(Adapter, "org.bluez.Adapter1", "StartDiscovery");

        // Cycle n opens socket n. Every cycle after the first begins with a power-off, and the
        // previous socket must be closed before the new one opens.
        for (size_t cycle = 0; cycle < 4; ++cycle)
        {
            if (cycle > 0)
            {
                // In the third cycle the socket ends before the power-off, and
                // its reader with it: the restart still brings a new one.
                if (cycle == 2)
                {
                    // In cycle 2 this shuts down socket 1 from the peer side, and Readers(0)
                    // confirms that its reader thread ended on its own.
                    sockets->HangUp(cycle - 1);
                    ASSERT_TRUE(Readers(0));
                }
                bluez.SetAdapterPowered("hci0", false);
                // The power-off line count equals the cycle number (1 in cycle 1, 2 in cycle 2),
                // so each wait sees only this cycle's line.
                ASSERT_TRUE(WaitUntil([&] {
                    return OutputCapture::Occurrences(output.Out(),
                                                "[PassiveHCI] Bluetooth adapter powered OFF, scanning stopped\n") ==
                           cycle;
                }));
            }
            sockets->ClearLog();
            bluez.SetAdapterPowered("hci0", true);
            // The test waits for the (cycle+1)th Restarted line, the 3rd in cycle 2, before it
            // reads the socket log.
            ASSERT_TRUE(WaitUntil([&] { return OutputCapture::Occurrences(output.Out(), Restarted) == cycle + 1; }))
                << "cycle " << cycle;
            // The earlier socket is closed, with its own filter restored,
            // before the new one opens.
            const std::string previous = std::to_string(cycle - 1), current = std::to_string(cycle);
            std::vector<std::string> expected = {"open " + current, "get " + current, "set " + current + " le-meta"};
            if (cycle > 0)
            {
                // Even in cycle 2, where the peer already hung up socket 1, the service still
                // restores and closes it at the power-on, so every cycle expects the same shape of
                // log.
                expected.insert(expected.begin(), {"set " + previous + " saved", "close " + previous});
                EXPECT_TRUE(sockets->HungUp(cycle - 1)) << "cycle " << cycle;
            }
            EXPECT_EQ(sockets->Log(), expected) << "cycle " << cycle;
            // Exactly one socket is open after each restart, so none leaks across cycles.
            EXPECT_EQ(sockets->OpenCount(), 1u) << "cycle " << cycle;
            ASSERT_TRUE(Readers(1)) << "cycle " << cycle;
            // Fed to the newest socket; the count reaching cycle+1 shows that the new reader
            // publishes.
            sockets->Feed(cycle, LegacyEvent);
            ASSERT_TRUE(seen.WaitForCount(cycle + 1)) << "cycle " << cycle;
        }
        // Four publications, one from each cycle's socket.
        EXPECT_EQ(Published(seen), std::vector<std::string>(4, A + " -59 004c:0719"));
        // Cleared so that the log afterwards holds only what destruction did.
        sockets->ClearLog();
        bluez.ClearCalls(Adapter);
    }
    // Destroyed while reading: the reader has ended (the stop waits for it,
    // as the first test shows), the last socket is closed with its filter
    // restored, and discovery stopped.
    EXPECT_EQ(sockets->Log(), (std::vector<std::string>{"set 3 saved", "close 3"}));
    EXPECT_EQ(sockets->OpenCount(), 0u);
    EXPECT_TRUE(Settles([] { return ThreadsNamed("hci-reader"); }, 0u));
    // No restart thread is left either.
    EXPECT_TRUE(Settles([] { return ThreadsNamed("hci-restart"); }, 0u));
    ASSERT_TRUE(bluez.WaitForCall(Adapter, "StopDiscovery"));
}

TEST_F(PassiveHciServiceTest, ASocketThatCannotBeOpenedStopsTheDiscoveryAndStartsNoReader)
{
    bluez.AddAdapter("hci0");
    DBusService service;
    OutputCapture output;
    {
        // The system's access: this kernel has no Bluetooth, and no machine an hci99.
        PassiveHciBasedBleAdvertisingService ble(service, 99);
        // The failed open is reported on standard error, the discovery just started is stopped,
        // and no reader thread is created.
        ble.StartScan(true);
        ble.StartListening();
        EXPECT_NE(output.Err().find("[PassiveHCI] Could not open HCI device hci99: "), std::string::npos)
            << output.Err();
        ASSERT_TRUE(bluez.WaitForCall(Adapter, "StopDiscovery"));
        EXPECT_EQ(bluez.Calls(Adapter),
                  (std::vector<std::string>{"SetDiscoveryFilter", "StartDiscovery", "StopDiscovery"}));
        EXPECT_EQ(ThreadsNamed("hci-reader"), 0u);
    }
    // A socket whose filter cannot be read or set is closed again at once.
    for (auto failure : {SocketPairAccess::Failure::GetFilter, SocketPairAccess::Failure::SetFilter})
    {
        auto sockets = std::make_shared<SocketPairAccess>(failure);
        PassiveHciBasedBleAdvertisingService ble(service, 0, sockets);
        ble.StartScan(true);
        ble.StartListening();
        // A failed GetFilter leaves the filter unchanged, so the socket is closed with no restore.
        // A failed LE Meta SetFilter still restores the saved filter before closing.
        const std::vector<std::string> expected =
            failure == SocketPairAccess::Failure::GetFilter
                ? std::vector<std::string>{"open 0", "get 0", "close 0"}
                : std::vector<std::string>{"open 0", "get 0", "set 0 le-meta", "set 0 saved", "close 0"};
        EXPECT_EQ(sockets->Log(), expected);
        EXPECT_EQ(sockets->OpenCount(), 0u);
        EXPECT_EQ(ThreadsNamed("hci-reader"), 0u);
        EXPECT_EQ(OutputCapture::Occurrences(output.Err(), "[PassiveHCI] Could not set the event filter on hci0: "),
                  failure == SocketPairAccess::Failure::GetFilter ? 1u : 2u);
    }
}

// A power-on restarts the scan only while one is wanted, and says so only once
// it has restarted: a socket that cannot be opened stops the discovery again,
// and a discovery that fails is reported as a failed restart.
TEST_F(PassiveHciServiceTest, APowerOnRestartsAWantedScanAndTellsWhatBecameOfIt)
{
    // What is done between the power-off and the power-on.
    enum class Before
    {
        Nothing,
        SocketRefused,
        DiscoveryFails,
        ScanStopped,
    };
    struct Case
    {
        const char* name;
        Before before;
        bool restarting;        // "powered ON, restarting scan..." is written
        bool restarted;         // "Scan successfully restarted" is written
        std::string error;      // the start of the line on standard error, if any
        std::vector<std::string> sockets;   // what the power-on did with the sockets
        std::vector<std::string> discovery; // and asked of BlueZ
    };
    // With a refused open, socket 0 is still restored and closed first, and discovery is then
    // stopped. With a failing StartDiscovery the power-on touches no socket. After StopScan the
    // power-on does nothing.
    const std::vector<Case> cases = {
        {"restarted", Before::Nothing, true, true, "",
         {"set 0 saved", "close 0", "open 1", "get 1", "set 1 le-meta"}, {"SetDiscoveryFilter", "StartDiscovery"}},
        {"a socket that cannot be opened", Before::SocketRefused, true, false,
         "[PassiveHCI] Could not open HCI device hci0: ", {"set 0 saved", "close 0", "open refused"},
         {"SetDiscoveryFilter", "StartDiscovery", "StopDiscovery"}},
        {"a discovery that fails", Before::DiscoveryFails, true, false,
         "[PassiveHCI] Failed to restart scan: ", {}, {"SetDiscoveryFilter", "StartDiscovery"}},
        {"after StopScan", Before::ScanStopped, false, false, "", {}, {}},
    };
    bluez.AddAdapter("hci0");
    DBusService service;
    // Each case builds its own capture, socket recorder and service, but shares the bus connection
    // and the BlueZ mock.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        OutputCapture output;
        auto sockets = std::make_shared<SocketPairAccess>();
        PassiveHciBasedBleAdvertisingService ble(service, 0, sockets);
        // Subscribed after the service: once it has heard of a power change, so has the service.
        EventRecorder<bool> powered(service.GetAdapter().PoweredChanged);
        ble.StartScan(true);
        ble.StartListening();
        // One socket is open before the power-off.
        ASSERT_EQ(sockets->OpenCount(), 1u);
        bluez.SetAdapterPowered("hci0", false);
        // The first firing means the power-off has reached the service too.
        ASSERT_TRUE(powered.WaitForCount(1));

        switch (c.before)
        {
        case Before::Nothing:
            break;
        case Before::SocketRefused:
            sockets->RefuseOpens();
            break;
        case Before::DiscoveryFails:
            bluez.FailMethod(Adapter, "org.bluez.Adapter1", "StartDiscovery", "org.bluez.Error.Failed", "Broken");
            break;
        case Before::ScanStopped:
            ble.StopScan();
            ASSERT_TRUE(bluez.WaitForCall(Adapter, "StopDiscovery"));
            break;
        }
        // Logs and call records are cleared, and the output sizes saved, so the checks below see
        // only what the power-on caused.
        sockets->ClearLog();
        bluez.ClearCalls(Adapter);
        const size_t outBefore = output.Out().size();
        const size_t errBefore = output.Err().size();
        bluez.SetAdapterPowered("hci0", true);
        // The second firing means the power-on has reached the service.
        ASSERT_TRUE(powered.WaitForCount(2));
        if (c.restarted)
        {
            EXPECT_TRUE(output.WaitForOut(Restarted));
        }
        if (!c.error.empty())
        {
            EXPECT_TRUE(output.WaitForErr(c.error));
        }
        // The restart has run its course.
        ASSERT_TRUE(Settles([] { return ThreadsNamed("hci-restart"); }, 0u, Patience));

        // Only the text written since the saved size is counted.
        const std::string out = output.Out().substr(outBefore);
        EXPECT_EQ(OutputCapture::Occurrences(out, "[PassiveHCI] Bluetooth adapter powered ON, restarting scan...\n"),
                  c.restarting ? 1u : 0u);
        EXPECT_EQ(OutputCapture::Occurrences(out, Restarted), c.restarted ? 1u : 0u);
        const std::string err = output.Err().substr(errBefore);
        // With no expected error, this case must leave standard error untouched.
        if (c.error.empty())
            EXPECT_EQ(err, "");
        else
            EXPECT_EQ(OutputCapture::Occurrences(err, c.error), 1u) << err;
        EXPECT_EQ(sockets->Log(), c.sockets);
        // StopDiscovery is waited for before the whole call list is compared, as in the earlier
        // tests.
        if (std::find(c.discovery.begin(), c.discovery.end(), "StopDiscovery") != c.discovery.end())
        {
            EXPECT_TRUE(bluez.WaitForCall(Adapter, "StopDiscovery"));
        }
        EXPECT_EQ(bluez.Calls(Adapter), c.discovery);
        // Restored so that the failure does not carry into the next case, which uses the same
        // BlueZ mock.
        if (c.before == Before::DiscoveryFails)
            bluez.RestoreMethod(Adapter, "org.bluez.Adapter1", "StartDiscovery");
    }
}
