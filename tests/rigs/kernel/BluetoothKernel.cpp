// The kernel's Bluetooth sockets for tests on machines without Bluetooth: a
// library that takes the place of three calls of the C library, socket() of
// AF_BLUETOOTH, connect() to a sockaddr_l2 or sockaddr_rc and shutdown() of
// such a socket, and maps them onto Unix sockets in the directory
// HUSHWAVER_BT_KERNEL_DIR names (see rigs/BluetoothKernelPaths.h).
// Everything above those calls runs as on a machine with Bluetooth: the
// service's own connect code and libbluetooth's SDP client with its searches
// and record parsing. Linked into a test executable, or preloaded
// (LD_PRELOAD) into the service.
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
// Every other socket, connect and shutdown goes to the kernel untouched, and
// so does everything when the variable is not set.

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

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The descriptors that stand for Bluetooth sockets, with the inode of the
// socket each held then. A descriptor closed and reused for another socket
// holds another inode, so nobody needs to be told of a close.
std::mutex mappedMutex;
std::unordered_map<int, ino_t> mapped;

ino_t InodeOf(int fd)
{
    struct stat status{};
    return ::fstat(fd, &status) == 0 ? status.st_ino : 0;
}

void Remember(int fd)
{
    const ino_t inode = InodeOf(fd);
    std::lock_guard lock(mappedMutex);
    mapped[fd] = inode;
}

bool IsMapped(int fd)
{
    const ino_t inode = InodeOf(fd);
    std::lock_guard lock(mappedMutex);
    const auto found = mapped.find(fd);
    return inode != 0 && found != mapped.end() && found->second == inode;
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
        if (::poll(&end, 1, 0) == 1 && (end.revents & POLLHUP) != 0)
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
    int type = 0;
    socklen_t size = sizeof(type);
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) < 0)
        return -1;
    int pair[2];
    if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) < 0)
        return -1;
    const int smallest = 1; // raised to the kernel's least
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &smallest, sizeof(smallest));
    const std::vector<char> filler(512, 0);
    while (::send(pair[0], filler.data(), filler.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0)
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
    Remember(fd);
    std::lock_guard lock(heldMutex);
    held.push_back(pair[1]);
    return 0;
}

bool TakeBusyMark(const std::string& path)
{
    return ::unlink(Paths::BusyMark(path).c_str()) == 0;
}
} // namespace

extern "C" int socket(int domain, int type, int protocol)
{
    const int base = type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC);
    const bool mapped = domain == AF_BLUETOOTH && KernelDir() != nullptr &&
                        ((protocol == BTPROTO_L2CAP && base == SOCK_SEQPACKET) ||
                         (protocol == BTPROTO_RFCOMM && base == SOCK_STREAM));
    if (!mapped)
        return RealSocket(domain, type, protocol);
    {
        std::lock_guard lock(heldMutex);
        CloseAbandoned();
    }
    const int fd = RealSocket(AF_UNIX, type, 0);
    if (fd >= 0)
        Remember(fd);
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

extern "C" size_t HushwaverBtKernelConnectsHeld()
{
    std::lock_guard lock(heldMutex);
    CloseAbandoned();
    return held.size();
}
