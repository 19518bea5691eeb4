/*
 * Asks the kernel about this machine's network setup for tests of a loopback-only server: which
 * addresses other than loopback it has, whether IPv6 loopback can be used, and a listening socket
 * that holds a loopback port. The functions share no state; only OccupyPort hands a descriptor
 * back, which the caller then owns and closes.
 */
#include "rigs/LocalNetwork.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace HushwaverRigs
{
std::vector<std::string> NonLoopbackAddresses()
{
    ifaddrs* addresses = nullptr;
    if (::getifaddrs(&addresses) != 0)
        throw std::runtime_error("getifaddrs failed");
    std::vector<std::string> result;
    for (ifaddrs* a = addresses; a != nullptr; a = a->ifa_next)
    {
        if (a->ifa_addr == nullptr || (a->ifa_flags & IFF_LOOPBACK) != 0)
            continue;
        char text[INET6_ADDRSTRLEN] = {};
        // Every IPv4 address counts. An IPv6 address counts unless it is link-local (fe80::/10).
        // Other families, such as packet entries, are skipped. The list is not deduplicated, so an
        // address on two interfaces appears twice.
        if (a->ifa_addr->sa_family == AF_INET)
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof(text));
        else if (a->ifa_addr->sa_family == AF_INET6 &&
                 !IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr))
            ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof(text));
        else
            continue;
        result.emplace_back(text);
    }
    ::freeifaddrs(addresses);
    return result;
}

bool HaveIpv6Loopback()
{
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    // The zeroed port asks the kernel for any free one, so the bind fails only when ::1 itself
    // cannot be used.
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

int OccupyPort(int family, std::uint16_t port, bool reusePort)
{
    int fd = ::socket(family, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (reusePort)
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
    int result;
    // For AF_INET6 the socket is made IPv6-only, so it holds the port on ::1 without also claiming
    // it on IPv4.
    if (family == AF_INET)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        result = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
    else
    {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        address.sin6_addr = in6addr_loopback;
        result = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
    // When bind or listen fails, the socket is closed, so a result of -1 leaves no descriptor
    // behind.
    if (result != 0 || ::listen(fd, 4) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}
} // namespace HushwaverRigs
