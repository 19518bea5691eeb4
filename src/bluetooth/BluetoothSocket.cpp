#include "bluetooth/BluetoothSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <bluetooth/bluetooth.h>
#include <bluetooth/l2cap.h>
#include <bluetooth/rfcomm.h>
#include <bluetooth/sdp.h>
#include <bluetooth/sdp_lib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "bluetooth/GiveUpSignal.h"
#include "core/Logger.h"

namespace HushwaverCore
{
namespace
{
std::string StandInName(const std::string& address)
{
    std::string name = address;
    for (char& c : name)
        c = c == ':' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

// How often a connect is tried again while the other side is busy: a
// stand-in's listener with a full backlog (a Unix connect then answers EAGAIN
// rather than waiting), or an SDP connect answered EBUSY.
constexpr int BusyRetryMs = 20;

// Waits until the socket is ready for events or the link is given up; 1 when
// ready (or at the end of timeoutMs, as for poll), 0 when given up, -1 with
// errno on an error of the wait. Without the signal's descriptor the wait
// looks at the signal every GiveUpLookMs.
constexpr int GiveUpLookMs = 100;

int AwaitReady(int fd, short events, const GiveUpSignal& giveUp, int timeoutMs = -1)
{
    pollfd waits[2] = {{fd, events, 0}, {giveUp.Descriptor(), POLLIN, 0}};
    const bool signalled = giveUp.Descriptor() >= 0;
    while (!giveUp.GivenUp())
    {
        const bool sliced = !signalled && (timeoutMs < 0 || timeoutMs > GiveUpLookMs);
        const int ready = ::poll(waits, signalled ? 2 : 1, sliced ? GiveUpLookMs : timeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return -1;
        if (ready == 0 && sliced)
        {
            if (timeoutMs > 0)
                timeoutMs -= GiveUpLookMs;
            continue;
        }
        return giveUp.GivenUp() ? 0 : 1;
    }
    return 0;
}

// Keeps errno across a failure's line, so that the caller still tells the
// failure from a give-up (ECANCELED) by it.
class KeepErrno
{
public:
    KeepErrno() : saved(errno) {}
    ~KeepErrno() { errno = saved; }
    KeepErrno(const KeepErrno&) = delete;
    KeepErrno& operator=(const KeepErrno&) = delete;

private:
    const int saved;
};

// For the reader and writer, which wait on the socket.
int MakeBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    return flags < 0 ? -1 : ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// Waits for a non-blocking connect under way to finish, beside the give-up
// signal, and makes the socket blocking again; 0, or -1 with errno
// (ECANCELED when given up).
int FinishConnect(int fd, const GiveUpSignal& giveUp)
{
    const int ready = AwaitReady(fd, POLLOUT, giveUp);
    if (ready == 0)
        errno = ECANCELED;
    if (ready <= 0)
        return -1;
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0)
        return -1;
    if (error != 0)
    {
        errno = error;
        return -1;
    }
    return MakeBlocking(fd) < 0 ? -1 : 0;
}

// Connects a socket made non-blocking, waiting beside the give-up signal, and
// makes it blocking again; the socket, or -1 with errno (ECANCELED when given
// up) after closing it.
int ConnectOrClose(int fd, const sockaddr* target, socklen_t size, const GiveUpSignal& giveUp)
{
    int result = 0;
    while (true)
    {
        if (giveUp.GivenUp())
        {
            errno = ECANCELED;
            result = -1;
            break;
        }
        if (::connect(fd, target, size) == 0)
        {
            result = MakeBlocking(fd) < 0 ? -1 : 0;
            break;
        }
        if (errno == EINTR)
            continue;
        if (errno == EINPROGRESS)
        {
            result = FinishConnect(fd, giveUp);
            break;
        }
        // A stand-in whose backlog is full answers EAGAIN rather than
        // waiting: tried again shortly.
        if (errno != EAGAIN)
        {
            result = -1;
            break;
        }
        if (AwaitReady(-1, 0, giveUp, BusyRetryMs) < 0)
        {
            result = -1;
            break;
        }
    }
    if (result == 0)
        return fd;
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
}

// Connects a Unix socket of the given type to the stand-in path; -1 with errno set.
int ConnectStandIn(const std::string& path, int type, const GiveUpSignal& giveUp)
{
    sockaddr_un target{};
    if (path.size() >= sizeof(target.sun_path))
    {
        errno = ENAMETOOLONG;
        return -1;
    }
    target.sun_family = AF_UNIX;
    std::memcpy(target.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    return ConnectOrClose(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target), giveUp);
}

// A Bluetooth socket of the protocol connected to target; -1 after the
// protocol's line, or with errno ECANCELED and no line when given up.
int ConnectBluetooth(const std::string& address, const char* protocolName, int type, int protocol,
                     const sockaddr* target, socklen_t size, const GiveUpSignal& giveUp)
{
    int fd = ::socket(AF_BLUETOOTH, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
    if (fd < 0)
    {
        KeepErrno kept;
        Logger::Log(LogLevel::Error, "%s Failed to create %s socket: %s", address.c_str(), protocolName,
                    std::strerror(errno));
        return -1;
    }
    fd = ConnectOrClose(fd, target, size, giveUp);
    if (fd < 0 && errno != ECANCELED)
    {
        KeepErrno kept;
        Logger::Log(LogLevel::Error, "%s %s connect failed: %s", address.c_str(), protocolName, std::strerror(errno));
    }
    return fd;
}

// The UUID text as 16 bytes, first pair of digits first; '-' is skipped.
void ParseUuid(const std::string& text, uint8_t (&bytes)[16])
{
    std::memset(bytes, 0, sizeof(bytes));
    size_t count = 0;
    size_t i = 0;
    while (i < text.size() && count < sizeof(bytes))
    {
        if (text[i] == '-')
        {
            ++i;
            continue;
        }
        unsigned int value = 0;
        std::string pair = text.substr(i, 2);
        if (std::sscanf(pair.c_str(), "%2x", &value) == 1)
            bytes[count] = static_cast<uint8_t>(value);
        ++count;
        i += 2;
    }
}

// The SDP connection to the headset, its socket connected and blocking;
// null with errno (ECANCELED when given up). The library refuses to retry a
// busy connect of its own when it must not block, so a busy answer (the link
// to the headset is still being set up) is tried again here, shortly, until
// it is given up.
sdp_session_t* ConnectSdp(const std::string& address, const GiveUpSignal& giveUp)
{
    bdaddr_t target{};
    str2ba(address.c_str(), &target);
    bdaddr_t any{};
    sdp_session_t* session = nullptr;
    while (true)
    {
        if (giveUp.GivenUp())
        {
            errno = ECANCELED;
            return nullptr;
        }
        session = sdp_connect(&any, &target, SDP_NON_BLOCKING);
        if (session != nullptr)
            break;
        if (errno != EBUSY)
            return nullptr;
        if (AwaitReady(-1, 0, giveUp, BusyRetryMs) < 0)
            return nullptr;
    }
    if (FinishConnect(sdp_get_socket(session), giveUp) < 0)
    {
        const int saved = errno;
        sdp_close(session);
        errno = saved;
        return nullptr;
    }
    return session;
}

// How long the search waits for the SDP server's answer, as long as
// libbluetooth's own blocking search does.
constexpr auto SearchAnswerBound = std::chrono::seconds(20);

// The SDP server's answer to a search, as libbluetooth's callback hands it
// over once it is whole (its parts put together).
struct SearchAnswer
{
    bool done = false;
    bool failed = false;
    sdp_list_t* records = nullptr; // sdp_record_t*, in the answer's order
};

void TakeSearchAnswer(uint8_t type, uint16_t status, uint8_t* response, size_t size, void* data)
{
    auto& answer = *static_cast<SearchAnswer*>(data);
    answer.done = true;
    if (type != SDP_SVC_SEARCH_ATTR_RSP || status != 0)
    {
        answer.failed = true;
        return;
    }
    // One sequence holding the attribute list of each record; an empty or
    // unreadable one holds no record.
    const int total = static_cast<int>(size);
    uint8_t sequenceType = 0;
    int sequenceLength = 0;
    const int header = response != nullptr ? sdp_extract_seqtype(response, total, &sequenceType, &sequenceLength) : 0;
    if (header <= 0)
        return;
    int at = header;
    while (at - header < sequenceLength && at < total)
    {
        int recordSize = 0;
        sdp_record_t* record = sdp_extract_pdu(response + at, total - at, &recordSize);
        if (record == nullptr)
        {
            answer.failed = true;
            return;
        }
        if (recordSize == 0)
        {
            sdp_record_free(record);
            return;
        }
        answer.records = sdp_list_append(answer.records, record);
        at += recordSize;
    }
}

// Sends the search for the service's records and waits for the whole answer
// beside the give-up signal, never inside the library: a shutdown of the
// kernel's SDP socket would not wake a blocked search, so only the signal can
// end it at once. 1 when answered (answer filled), 0 when given up, -1 with
// errno when the search failed (no answer in time, the link closed).
int Search(sdp_session_t* session, sdp_list_t* searchList, sdp_list_t* attributeList, const GiveUpSignal& giveUp,
           SearchAnswer& answer)
{
    const int fd = sdp_get_socket(session);
    // Every call of the library on the socket is then one that has what it needs.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return -1;
    if (sdp_set_notify(session, TakeSearchAnswer, &answer) < 0)
        return -1;
    const int writable = AwaitReady(fd, POLLOUT, giveUp);
    if (writable <= 0)
        return writable;
    if (sdp_service_search_attr_async(session, searchList, SDP_ATTR_REQ_RANGE, attributeList) < 0)
        return -1;

    const auto deadline = std::chrono::steady_clock::now() + SearchAnswerBound;
    while (!answer.done)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
        {
            errno = ETIMEDOUT;
            return -1;
        }
        const int ready = AwaitReady(fd, POLLIN, giveUp, static_cast<int>(left.count()));
        if (ready <= 0)
            return ready;
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, 0) == 0)
            continue; // the wait's time ran out: the deadline tells
        // A link closed without an answer holds no part of one.
        uint8_t next = 0;
        if (::recv(fd, &next, sizeof(next), MSG_PEEK | MSG_DONTWAIT) == 0)
        {
            errno = ECONNRESET;
            return -1;
        }
        // One part of the answer; the library asks for the next one itself.
        if (sdp_process(session) < 0 && !answer.done)
            return -1;
    }
    return 1;
}

// The RFCOMM channel of the service, 0 when SDP finds none or the link is
// given up (errno ECANCELED).
uint8_t FindRfcommChannel(const std::string& address, const std::string& serviceUuid, GiveUpSignal& giveUp)
{
    uint8_t uuidBytes[16];
    ParseUuid(serviceUuid, uuidBytes);

    sdp_session_t* session = ConnectSdp(address, giveUp);
    if (session == nullptr)
    {
        if (errno != ECANCELED)
        {
            KeepErrno kept;
            Logger::Log(LogLevel::Error, "%s SDP can't connect to sdp server!", address.c_str());
        }
        return 0;
    }

    uuid_t uuid;
    sdp_uuid128_create(&uuid, uuidBytes);
    sdp_list_t* searchList = sdp_list_append(nullptr, &uuid);
    uint32_t range = 0x0000ffff;
    sdp_list_t* attributeList = sdp_list_append(nullptr, &range);
    SearchAnswer answer;
    const int searched = Search(session, searchList, attributeList, giveUp, answer);
    sdp_list_t* const responseList = answer.records;
    const int result = searched == 1 && !answer.failed ? 0 : -1;

    // Decided once: a give-up that comes after a failure was told leaves the
    // failure a failure.
    const bool givenUp = giveUp.GivenUp();
    uint8_t channel = 0;
    if (givenUp)
    {
        // Nothing failed: whatever came is freed below, unread.
    }
    else if (result != 0)
    {
        Logger::Log(LogLevel::Error, "%s SDP search failed!", address.c_str());
    }
    else if (responseList == nullptr)
    {
        Logger::Log(LogLevel::Error, "%s SDP no responses!", address.c_str());
    }
    else
    {
        for (sdp_list_t* r = responseList; r != nullptr; r = r->next)
        {
            auto* record = static_cast<sdp_record_t*>(r->data);
            sdp_list_t* protocols = nullptr;
            if (sdp_get_access_protos(record, &protocols) != 0)
            {
                Logger::Log(LogLevel::Error, "%s SDP can't access protocols!", address.c_str());
                channel = 0;
                break;
            }
            for (sdp_list_t* p = protocols; p != nullptr; p = p->next)
            {
                int protocol = 0;
                for (sdp_list_t* sequence = static_cast<sdp_list_t*>(p->data); sequence != nullptr;
                     sequence = sequence->next)
                {
                    for (auto* element = static_cast<sdp_data_t*>(sequence->data); element != nullptr;
                         element = element->next)
                    {
                        switch (element->dtd)
                        {
                        case SDP_UUID16:
                        case SDP_UUID32:
                        case SDP_UUID128:
                            protocol = sdp_uuid_to_proto(&element->val.uuid);
                            break;
                        case SDP_UINT8:
                            if (protocol == RFCOMM_UUID)
                                channel = element->val.uint8;
                            break;
                        default:
                            break;
                        }
                    }
                }
                sdp_list_free(static_cast<sdp_list_t*>(p->data), nullptr);
            }
            sdp_list_free(protocols, nullptr);
        }
    }

    for (sdp_list_t* r = responseList; r != nullptr; r = r->next)
        sdp_record_free(static_cast<sdp_record_t*>(r->data));
    sdp_list_free(responseList, nullptr);
    sdp_list_free(searchList, nullptr);
    sdp_list_free(attributeList, nullptr);
    sdp_close(session);
    if (givenUp)
    {
        errno = ECANCELED;
        return 0;
    }
    if (channel == 0)
        errno = ENOENT; // why was told above; not left over from earlier work of this thread
    return channel;
}
} // namespace

std::string BluetoothEmulationDir()
{
    const char* dir = std::getenv("HUSHWAVER_BT_EMULATION_DIR");
    return dir != nullptr ? std::string(dir) : std::string();
}

int ConnectL2capSocket(const std::string& address, uint16_t psm, GiveUpSignal& giveUp)
{
    std::string standIn = BluetoothEmulationDir();
    if (!standIn.empty())
    {
        std::string path = standIn + "/" + StandInName(address) + "-l2cap-" + std::to_string(psm);
        int fd = ConnectStandIn(path, SOCK_SEQPACKET, giveUp);
        if (fd < 0 && errno != ECANCELED)
        {
            KeepErrno kept;
            Logger::Log(LogLevel::Error, "%s L2CAP connect failed: %s", address.c_str(), std::strerror(errno));
        }
        return fd;
    }

    sockaddr_l2 target{};
    target.l2_family = AF_BLUETOOTH;
    target.l2_psm = htobs(psm);
    str2ba(address.c_str(), &target.l2_bdaddr);
    return ConnectBluetooth(address, "L2CAP", SOCK_SEQPACKET, BTPROTO_L2CAP, reinterpret_cast<sockaddr*>(&target),
                            sizeof(target), giveUp);
}

int ConnectRfcommSocket(const std::string& address, const std::string& serviceUuid, uint16_t& channel,
                        GiveUpSignal& giveUp)
{
    std::string standIn = BluetoothEmulationDir();
    if (!standIn.empty())
    {
        std::string uuid = serviceUuid;
        std::transform(uuid.begin(), uuid.end(), uuid.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::string path = standIn + "/" + StandInName(address) + "-rfcomm-" + uuid;
        int fd = ConnectStandIn(path, SOCK_STREAM, giveUp);
        if (fd < 0 && errno != ECANCELED)
        {
            KeepErrno kept;
            Logger::Log(LogLevel::Error, "%s RFCOMM connect failed: %s", address.c_str(), std::strerror(errno));
        }
        return fd;
    }

    uint8_t found = FindRfcommChannel(address, serviceUuid, giveUp);
    if (found == 0)
        return -1;
    channel = found;

    sockaddr_rc target{};
    target.rc_family = AF_BLUETOOTH;
    str2ba(address.c_str(), &target.rc_bdaddr);
    target.rc_channel = found;
    return ConnectBluetooth(address, "RFCOMM", SOCK_STREAM, BTPROTO_RFCOMM, reinterpret_cast<sockaddr*>(&target),
                            sizeof(target), giveUp);
}
} // namespace HushwaverCore
