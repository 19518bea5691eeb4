#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace HushwaverRigs
{
// This machine's IPv4 and IPv6 addresses as text, without loopback and
// link-local ones: the addresses a loopback-only server must refuse.
// Throws when the interfaces cannot be listed.
std::vector<std::string> NonLoopbackAddresses();

// Whether ::1 exists here (some containers have no IPv6 at all).
bool HaveIpv6Loopback();

// Someone else's listening socket on the loopback address of `family`
// (AF_INET or AF_INET6, the latter IPv6 only), optionally with SO_REUSEPORT.
// The descriptor, or -1 when the port cannot be taken.
int OccupyPort(int family, std::uint16_t port, bool reusePort);
} // namespace HushwaverRigs
