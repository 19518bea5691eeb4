// The kernel's Bluetooth sockets for tests on machines without Bluetooth: a
// library that takes the place of calls of the C library, socket() of
// AF_BLUETOOTH, connect() to a sockaddr_l2 or sockaddr_rc, and shutdown(),
// poll(), recv(), send() and getsockopt() of such a socket, and maps them onto
// Unix sockets in the directory HUSHWAVER_BT_KERNEL_DIR names (see
// rigs/BluetoothKernelPaths.h). Everything above those calls runs as on a
// machine with Bluetooth: the service's own connect code and libbluetooth's
// SDP client with its searches and record parsing. Linked into a test
// executable, or preloaded (LD_PRELOAD) into the service.
//
// Like the kernel, a non-blocking connect answers EINPROGRESS; it completes
// when the headset's listener takes it. A listener whose backlog is full
// stands for earbuds out of reach: the connect stays in progress (its socket
// never becomes writable) until the caller closes it. Nobody at the address
// answers EHOSTDOWN, as a page that times out does.
//
// Like the kernel's, shutdown() of a mapped socket, whatever the direction,
// only asks the earbuds to disconnect (an L2CAP disconnect request, RFCOMM's
// DISC) and wakes nobody on this side: the far end reads the end of the
// stream, while a reader blocked here (recv, poll, select) stays blocked until
// the earbuds answer by closing their end. So a test sees whether the service
// depends on a shutdown waking its own threads. (The Unix socket underneath is
// shut down for writing, which does fail a send blocked on it; the service's
// writer never blocks in send.)
//
// Earbuds that close their end end the link as when they disconnect: the end
// of the stream. A link lost without a disconnect (a loss note, see
// rigs/BluetoothKernelPaths.h) ends as the kernel closes a channel with an
// error (l2cap_chan_del, rfcomm_sk_state_change): the socket stays without
// shutdown, poll reports POLLHUP, POLLERR while the error is pending, and
// POLLOUT, and POLLIN only for what came before the loss; the error goes to
// the first recv, send or getsockopt(SO_ERROR), once; then recv without
// waiting answers EAGAIN for ever (a waiting one ENOTCONN on L2CAP, and waits
// on RFCOMM), and send ENOTCONN on L2CAP, EPIPE on RFCOMM. An L2CAP send
// longer than the link's outgoing MTU is refused with EMSGSIZE. read() and
// write() are not stood in for.
//
// Every other call goes to the kernel untouched, and so does everything when
// the variable is not set.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <bluetooth/bluetooth.h>
#include <bluetooth/l2cap.h>
#include <bluetooth/rfcomm.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "rigs/BluetoothKernelPaths.h"
#include "rigs/kernel/BluetoothKernel.h"

namespace
{
namespace Paths = HushwaverRigs::BluetoothKernel;

const char* KernelDir()
{
    const char* dir = std::getenv(Paths::DirVariable);
    return dir != nullptr && dir[0] != '\0' ? dir : nullptr;
}

int RealSocket(int domain, int type, int protocol)
{
    return static_cast<int>(::syscall(SYS_socket, domain, type, protocol));
}

int RealConnect(int fd, const sockaddr* address, socklen_t length)
{
    return static_cast<int>(::syscall(SYS_connect, fd, address, length));
}

int RealShutdown(int fd, int how)
{
    return static_cast<int>(::syscall(SYS_shutdown, fd, how));
}

int RealPoll(pollfd* fds, nfds_t count, int timeoutMs)
{
    timespec timeout{};
    if (timeoutMs >= 0)
    {
        timeout.tv_sec = timeoutMs / 1000;
        timeout.tv_nsec = static_cast<long>(timeoutMs % 1000) * 1000000L;
    }
    return static_cast<int>(
        ::syscall(SYS_ppoll, fds, count, timeoutMs >= 0 ? &timeout : nullptr, nullptr, _NSIG / 8));
}

ssize_t RealRecv(int fd, void* buffer, size_t size, int flags)
{
    return ::syscall(SYS_recvfrom, fd, buffer, size, flags, nullptr, nullptr);
}

ssize_t RealSend(int fd, const void* buffer, size_t size, int flags)
{
    return ::syscall(SYS_sendto, fd, buffer, size, flags, nullptr, 0);
}

int RealGetsockopt(int fd, int level, int name, void* value, socklen_t* length)
{
    return static_cast<int>(::syscall(SYS_getsockopt, fd, level, name, value, length));
}

// A descriptor that stands for a Bluetooth socket, with the inode of the
// socket it held then. A descriptor closed and reused for another socket
// holds another inode, so nobody needs to be told of a close.
struct Link
{
    ino_t inode = 0;
    int protocol = BTPROTO_L2CAP; // or BTPROTO_RFCOMM
    std::string name; // bound to, abstract; empty when none
    bool lost = false;
    int pendingError = 0; // for the first caller to take
};

std::mutex mappedMutex;
std::unordered_map<int, Link> mapped;
std::atomic<unsigned> linksNamed{0};
std::atomic<size_t> lostLinkWakes{0};

ino_t InodeOf(int fd)
{
    struct stat status{};
    return ::fstat(fd, &status) == 0 ? status.st_ino : 0;
}

void Remember(int fd, int protocol)
{
    Link link;
    link.inode = InodeOf(fd);
    link.protocol = protocol;
    std::lock_guard lock(mappedMutex);
    mapped[fd] = link;
}

// The protocol of a mapped descriptor (BTPROTO_L2CAP is 0), -1 for one that
// is not.
int ProtocolOf(int fd)
{
    const ino_t inode = InodeOf(fd);
    std::lock_guard lock(mappedMutex);
    const auto found = mapped.find(fd);
    return inode != 0 && found != mapped.end() && found->second.inode == inode ? found->second.protocol : -1;
}

bool IsMapped(int fd)
{
    return ProtocolOf(fd) >= 0;
}

// Binds a mapped socket about to connect to a name of the directory, so that
// the earbuds' side can leave it a loss note; left without one when the name
// does not fit.
void Name(int fd, const char* dir)
{
    const std::string name = Paths::LinkName(dir, static_cast<long>(::getpid()), ++linksNamed);
    sockaddr_un local{};
    if (name.size() + 1 >= sizeof(local.sun_path))
        return;
    local.sun_family = AF_UNIX;
    std::memcpy(local.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), length) < 0)
        return;
    std::lock_guard lock(mappedMutex);
    const auto found = mapped.find(fd);
    if (found != mapped.end())
        found->second.name = name;
}

// The state of a mapped descriptor's link, a loss noted for it taken in:
// at once, or, when sending, one noted for the next send, whose error that
// send takes then and there. Its far end is shut down then, so earbuds that
// still hold it read the end of the stream.
struct LinkState
{
    bool mapped = false;
    int protocol = BTPROTO_L2CAP;
    bool lost = false;
    int errorTaken = 0; // by the send that met a loss noted for it
};

LinkState StateOf(int fd, bool sending = false)
{
    // Most descriptors of the process are not mapped: no system call for them.
    {
        std::lock_guard lock(mappedMutex);
        if (mapped.find(fd) == mapped.end())
            return {};
    }
    const ino_t inode = InodeOf(fd);
    std::lock_guard lock(mappedMutex);
    const auto found = mapped.find(fd);
    if (inode == 0 || found == mapped.end() || found->second.inode != inode)
        return {};
    Link& link = found->second;
    LinkState state{true, link.protocol, link.lost, 0};
    if (!link.lost && !link.name.empty())
    {
        const auto note = Paths::ReadLossNote(link.name);
        if (note && (note->when == Paths::Loss::Now || sending))
        {
            ::unlink(Paths::LossNotePath(link.name).c_str());
            link.lost = true;
            if (note->when == Paths::Loss::AtNextSend)
                state.errorTaken = note->error;
            else
                link.pendingError = note->error;
            state.lost = true;
            RealShutdown(fd, SHUT_RDWR);
        }
    }
    return state;
}

// The error pending on a lost link, taken (sock_error): 0 when none is.
int TakeError(int fd)
{
    std::lock_guard lock(mappedMutex);
    const auto found = mapped.find(fd);
    if (found == mapped.end())
        return 0;
    const int error = found->second.pendingError;
    found->second.pendingError = 0;
    return error;
}

bool ErrorPending(int fd)
{
    std::lock_guard lock(mappedMutex);
    const auto found = mapped.find(fd);
    return found != mapped.end() && found->second.pendingError != 0;
}

// Whether what came before the loss is still there to read.
bool Unread(int fd)
{
    char byte = 0;
    return RealRecv(fd, &byte, sizeof(byte), MSG_PEEK | MSG_DONTWAIT) > 0;
}

// What poll reports for a lost link (bt_sock_poll of a closed socket).
short LostEvents(int fd, short events)
{
    short revents = POLLHUP;
    if (ErrorPending(fd))
        revents |= POLLERR;
    if ((events & (POLLIN | POLLRDNORM)) != 0 && Unread(fd))
        revents |= static_cast<short>(events & (POLLIN | POLLRDNORM));
    revents |= static_cast<short>(events & (POLLOUT | POLLWRNORM | POLLWRBAND));
    return revents;
}

std::string AddressText(const bdaddr_t& address)
{
    char text[18];
    std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", address.b[5], address.b[4], address.b[3],
                  address.b[2], address.b[1], address.b[0]);
    return text;
}

// The Unix path of a Bluetooth target, empty for a length no Bluetooth
// address of ours has.
std::string TargetPath(const char* dir, const sockaddr* target, socklen_t length)
{
    if (length == sizeof(sockaddr_l2))
    {
        const auto* l2 = reinterpret_cast<const sockaddr_l2*>(target);
        return Paths::L2capPath(dir, AddressText(l2->l2_bdaddr), btohs(l2->l2_psm));
    }
    if (length == sizeof(sockaddr_rc))
    {
        const auto* rc = reinterpret_cast<const sockaddr_rc*>(target);
        return Paths::RfcommPath(dir, AddressText(rc->rc_bdaddr), rc->rc_channel);
    }
    return {};
}

// The far ends of connects held in progress, closed once their callers have
// closed theirs.
std::mutex heldMutex;
std::vector<int> held;

// The held ends whose callers have closed theirs are closed; under heldMutex.
void CloseAbandoned()
{
    for (auto it = held.begin(); it != held.end();)
    {
        pollfd end{*it, 0, 0};
        if (RealPoll(&end, 1, 0) == 1 && (end.revents & POLLHUP) != 0)
        {
            ::close(*it);
            it = held.erase(it);
        }
        else
            ++it;
    }
}

// Puts in fd's place a connected socket of the same type that is never
// writable: one end of a pair whose send buffer is full, the other end kept
// here and never read. So a poll for the connect's end waits until the caller
// gives up and closes it. 0, or -1 with errno.
int HoldInProgress(int fd)
{
    const int protocol = ProtocolOf(fd);
    int type = 0;
    socklen_t size = sizeof(type);
    if (RealGetsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) < 0)
        return -1;
    int pair[2];
    if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) < 0)
        return -1;
    const int smallest = 1; // raised to the kernel's least
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &smallest, sizeof(smallest));
    const std::vector<char> filler(512, 0);
    while (RealSend(pair[0], filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0)
    {
    }
    const int flags = ::fcntl(fd, F_GETFD);
    const int status = ::fcntl(fd, F_GETFL);
    int result = ::dup3(pair[0], fd, (flags >= 0 && (flags & FD_CLOEXEC) != 0) ? O_CLOEXEC : 0);
    ::close(pair[0]);
    if (result < 0)
    {
        ::close(pair[1]);
        return -1;
    }
    // The status flags belong to the new socket: keep the caller's.
    ::fcntl(fd, F_SETFL, status);
    Remember(fd, protocol);
    std::lock_guard lock(heldMutex);
    held.push_back(pair[1]);
    return 0;
}

bool TakeBusyMark(const std::string& path)
{
    return ::unlink(Paths::BusyMark(path).c_str()) == 0;
}

bool NonBlocking(int fd, int flags)
{
    if ((flags & MSG_DONTWAIT) != 0)
        return true;
    const int status = ::fcntl(fd, F_GETFL);
    return status >= 0 && (status & O_NONBLOCK) != 0;
}
} // namespace

extern "C" int socket(int domain, int type, int protocol)
{
    const int base = type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC);
    const bool mappedHere = domain == AF_BLUETOOTH && KernelDir() != nullptr &&
                            ((protocol == BTPROTO_L2CAP && base == SOCK_SEQPACKET) ||
                             (protocol == BTPROTO_RFCOMM && base == SOCK_STREAM));
    if (!mappedHere)
        return RealSocket(domain, type, protocol);
    {
        std::lock_guard lock(heldMutex);
        CloseAbandoned();
    }
    const int fd = RealSocket(AF_UNIX, type, 0);
    if (fd >= 0)
        Remember(fd, protocol);
    return fd;
}

extern "C" int connect(int fd, const sockaddr* target, socklen_t length)
{
    // Every connect of the process comes here: the environment is read only
    // for a Bluetooth one.
    if (target == nullptr || length < sizeof(sa_family_t) || target->sa_family != AF_BLUETOOTH)
        return RealConnect(fd, target, length);
    const char* dir = KernelDir();
    if (dir == nullptr)
        return RealConnect(fd, target, length);

    const std::string path = TargetPath(dir, target, length);
    sockaddr_un local{};
    if (path.empty() || path.size() >= sizeof(local.sun_path))
    {
        errno = EINVAL;
        return -1;
    }
    if (TakeBusyMark(path))
    {
        errno = EBUSY;
        return -1;
    }
    local.sun_family = AF_UNIX;
    std::memcpy(local.sun_path, path.c_str(), path.size() + 1);

    if (IsMapped(fd))
        Name(fd, dir);
    const int status = ::fcntl(fd, F_GETFL);
    const bool nonBlocking = status >= 0 && (status & O_NONBLOCK) != 0;
    if (RealConnect(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0)
    {
        if (!nonBlocking)
            return 0;
        errno = EINPROGRESS; // the kernel's answer; the socket is writable at once
        return -1;
    }
    switch (errno)
    {
    case EAGAIN:
        if (HoldInProgress(fd) < 0)
            return -1;
        errno = EINPROGRESS;
        return -1;
    case ENOENT:
    case ECONNREFUSED:
        errno = EHOSTDOWN;
        return -1;
    default:
        return -1;
    }
}

extern "C" int shutdown(int fd, int how)
{
    if (!IsMapped(fd))
        return RealShutdown(fd, how);
    if (how != SHUT_RD && how != SHUT_WR && how != SHUT_RDWR)
    {
        errno = EINVAL;
        return -1;
    }
    // The disconnect request; a socket that is not connected (any more) says
    // so, as the kernel's does.
    return RealShutdown(fd, SHUT_WR);
}

extern "C" int poll(pollfd* fds, nfds_t count, int timeoutMs)
{
    std::vector<LinkState> states(count);
    bool anyMapped = false;
    bool anyLost = false;
    for (nfds_t i = 0; i < count; ++i)
    {
        states[i] = fds[i].fd >= 0 ? StateOf(fds[i].fd) : LinkState{};
        anyMapped = anyMapped || states[i].mapped;
        anyLost = anyLost || states[i].lost;
    }
    if (!anyMapped)
        return RealPoll(fds, count, timeoutMs);

    // A lost link is ready at once: the others are only looked at then.
    std::vector<pollfd> rest(fds, fds + count);
    for (nfds_t i = 0; i < count; ++i)
        if (states[i].lost)
            rest[i].fd = -1;
    const int ready = RealPoll(rest.data(), count, anyLost ? 0 : timeoutMs);
    if (ready < 0)
        return ready;
    int reported = 0;
    for (nfds_t i = 0; i < count; ++i)
    {
        fds[i].revents = rest[i].revents;
        // Lost while the poll waited: the earbuds' end closed, or a send of
        // another thread took a loss in.
        const bool lost = states[i].lost || (states[i].mapped && fds[i].revents != 0 && StateOf(fds[i].fd).lost);
        if (lost)
        {
            fds[i].revents = LostEvents(fds[i].fd, fds[i].events);
            ++lostLinkWakes;
        }
        if (fds[i].revents != 0)
            ++reported;
    }
    return reported;
}

extern "C" ssize_t recv(int fd, void* buffer, size_t size, int flags)
{
    const LinkState state = StateOf(fd);
    if (!state.lost)
        return RealRecv(fd, buffer, size, flags);
    // L2CAP's datagram receive takes the error ahead of any packet; RFCOMM's
    // stream receive only once nothing is left.
    const bool l2cap = state.protocol == BTPROTO_L2CAP;
    int error = l2cap ? TakeError(fd) : 0;
    if (error == 0)
    {
        const ssize_t got = RealRecv(fd, buffer, size, flags | MSG_DONTWAIT);
        if (got > 0)
            return got;
        error = TakeError(fd);
    }
    if (error == 0 && NonBlocking(fd, flags))
        error = EAGAIN;
    if (error == 0 && l2cap)
        error = ENOTCONN;
    if (error == 0)
    {
        // RFCOMM's receive waits for data, an error or a shutdown, none of
        // which comes: only a signal ends the wait.
        RealPoll(nullptr, 0, -1);
        error = EINTR;
    }
    errno = error;
    return -1;
}

extern "C" ssize_t send(int fd, const void* buffer, size_t size, int flags)
{
    const LinkState state = StateOf(fd, true);
    if (!state.mapped)
        return RealSend(fd, buffer, size, flags);
    const bool l2cap = state.protocol == BTPROTO_L2CAP;
    if (state.lost)
    {
        const int error = state.errorTaken != 0 ? state.errorTaken : TakeError(fd);
        errno = error != 0 ? error : l2cap ? ENOTCONN : EPIPE;
        return -1;
    }
    if (l2cap && size > Paths::L2capOutgoingMtu)
    {
        errno = EMSGSIZE;
        return -1;
    }
    return RealSend(fd, buffer, size, flags);
}

extern "C" int getsockopt(int fd, int level, int name, void* value, socklen_t* length)
{
    if (level != SOL_SOCKET || name != SO_ERROR || value == nullptr || length == nullptr || *length < sizeof(int) ||
        !StateOf(fd).lost)
        return RealGetsockopt(fd, level, name, value, length);
    const int error = TakeError(fd);
    std::memcpy(value, &error, sizeof(error));
    *length = sizeof(error);
    return 0;
}

extern "C" size_t HushwaverBtKernelConnectsHeld()
{
    std::lock_guard lock(heldMutex);
    CloseAbandoned();
    return held.size();
}

extern "C" size_t HushwaverBtKernelLostLinkWakes()
{
    return lostLinkWakes.load();
}
