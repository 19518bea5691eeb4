/*
 * Plays AirPods on one SOCK_SEQPACKET Unix socket, served by a single background thread. The
 * constructor binds the socket and starts Serve, which polls a wake eventfd, the listener and the
 * current connection. Handle records each packet and answers it. The public methods and the thread
 * share every mutable field under one mutex, and each change of connection or newly received
 * packet notifies `changed` so the Wait methods wake. The destructor sets `stopping`, writes the
 * eventfd to break the poll, and joins the thread before closing any descriptor.
 */
#include "rigs/SimulatedAirPods.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "rigs/BluetoothKernelPaths.h"

namespace HushwaverRigs
{
namespace
{
// Serve sends the next microphone packet this long after the last one, and shortens its poll
// timeout so it wakes when that packet is due.
constexpr std::chrono::milliseconds MicrophoneInterval{20};
} // namespace

namespace AapBytes
{
// With the default 16-byte keys the packet is 7 + (4 + 16) + (4 + 16) = 47 bytes; each key's
// length is stored in a single byte.
Packet KeysPacket(const Packet& irk, const Packet& enc)
{
    Packet packet = {0x04, 0x00, 0x04, 0x00, 0x31, 0x00, 0x02};
    packet.insert(packet.end(), {0x01, 0x00, static_cast<uint8_t>(irk.size()), 0x00});
    packet.insert(packet.end(), irk.begin(), irk.end());
    packet.insert(packet.end(), {0x04, 0x00, static_cast<uint8_t>(enc.size()), 0x00});
    packet.insert(packet.end(), enc.begin(), enc.end());
    return packet;
}

// After the header comes the skipped text "x" with its NUL, then each text followed by a NUL. For
// example, {"A", "B"} appends x 00 A 00 B 00, and an empty list leaves only x 00.
Packet FirmwarePacket(const std::vector<std::string>& texts)
{
    Packet packet = {0x04, 0x00, 0x04, 0x00, 0x1d, 0x00, 0x00, 0x00, 0x00};
    packet.insert(packet.end(), {'x', 0x00});
    for (const auto& text : texts)
    {
        packet.insert(packet.end(), text.begin(), text.end());
        packet.push_back(0x00);
    }
    return packet;
}
} // namespace AapBytes

// keysReply starts as the default keys packet, so the key request is answered before any
// SetKeysReply.
SimulatedAirPods::SimulatedAirPods(const std::string& emulationDir, const std::string& address)
    : keysReply(AapBytes::KeysPacket())
{
    path = BluetoothKernel::L2capPath(emulationDir, address, 4097);

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must also hold the terminating NUL, so a path exactly as long as the array is
    // rejected too.
    if (path.size() >= sizeof addr.sun_path)
        throw std::runtime_error("SimulatedAirPods: socket path too long: " + path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());

    // SOCK_SEQPACKET keeps message boundaries, so each recv in Serve yields exactly one packet.
    listenFd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (listenFd < 0)
        throw std::runtime_error("SimulatedAirPods: socket failed");
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd, 4) != 0)
    {
        ::close(listenFd);
        throw std::runtime_error("SimulatedAirPods: cannot listen on " + path);
    }
    // The eventfd exists only to wake Serve's poll when the object is destroyed.
    wakeFd = ::eventfd(0, EFD_CLOEXEC);
    // The thread starts last, once both descriptors and the path are in place.
    thread = std::thread([this] { Serve(); });
}

SimulatedAirPods::~SimulatedAirPods()
{
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    // Serve treats any event on the eventfd as the order to return, even if it polled before
    // `stopping` was set.
    uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFd, &one, sizeof one);
    if (thread.joinable())
        thread.join();
    // connFd is closed only after the join, so the serving thread can no longer be using it.
    if (connFd >= 0)
        ::close(connFd);
    ::close(listenFd);
    ::close(wakeFd);
    ::unlink(path.c_str());
}

void SimulatedAirPods::SetKeysReply(const Packet& packet)
{
    std::lock_guard lock(mutex);
    keysReply = packet;
}

void SimulatedAirPods::SetGreeting(const std::vector<Packet>& packets)
{
    std::lock_guard lock(mutex);
    greeting = packets;
}

void SimulatedAirPods::SetConfirming(bool value)
{
    std::lock_guard lock(mutex);
    confirming = value;
}

void SimulatedAirPods::SetMicrophonePacket(const Packet& packet)
{
    std::lock_guard lock(mutex);
    microphonePacket = packet;
}

int SimulatedAirPods::MicrophonePacketsSent()
{
    std::lock_guard lock(mutex);
    return microphonePacketsSent;
}

// The caller must hold the mutex. MSG_NOSIGNAL makes a send to a closed peer return an error
// instead of raising SIGPIPE, and only a send of the whole packet in one message counts as
// success.
bool SimulatedAirPods::SendLocked(const Packet& packet)
{
    if (connFd < 0)
        return false;
    return ::send(connFd, packet.data(), packet.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(packet.size());
}

bool SimulatedAirPods::Send(const Packet& packet)
{
    std::lock_guard lock(mutex);
    return SendLocked(packet);
}

// The first call fills the listener's backlog and keeps it, and later calls reuse it. While `held`
// is set, Serve stops polling and accepting on the listener.
bool SimulatedAirPods::OutOfReach()
{
    std::lock_guard lock(mutex);
    if (!held)
        held.emplace(path, SOCK_SEQPACKET);
    return held->Full();
}

void SimulatedAirPods::InReach()
{
    std::lock_guard lock(mutex);
    if (held)
        held->GiveWay(listenFd);
    // Once `held` is cleared, Serve polls the listener again from its next loop.
    held.reset();
}

void SimulatedAirPods::DropLink()
{
    std::lock_guard lock(mutex);
    // The serving thread sees the end of the stream and closes the descriptor.
    if (connFd >= 0)
        ::shutdown(connFd, SHUT_RDWR);
}

void SimulatedAirPods::LoseLink(int error, BluetoothKernel::Loss when)
{
    std::lock_guard lock(mutex);
    if (connFd < 0)
        return;
    // If the note is left and the loss is due at the next send, the link stays up until then.
    // Otherwise it is shut down now, and Serve sees the end and closes the descriptor.
    if (BluetoothKernel::LeaveLossNote(connFd, {error, when}) && when == BluetoothKernel::Loss::AtNextSend)
        return;
    ::shutdown(connFd, SHUT_RDWR);
}

bool SimulatedAirPods::IsConnected()
{
    std::lock_guard lock(mutex);
    return connFd >= 0;
}

int SimulatedAirPods::OverlappingConnections()
{
    std::lock_guard lock(mutex);
    return overlapping;
}

int SimulatedAirPods::ConnectionCount()
{
    std::lock_guard lock(mutex);
    return connections;
}

bool SimulatedAirPods::WaitForConnectionCount(int count, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex);
    // The live descriptor is also required, so a connection that has already ended does not
    // satisfy the wait.
    return changed.wait_for(lock, timeout, [&] { return connections >= count && connFd >= 0; });
}

std::vector<SimulatedAirPods::Received> SimulatedAirPods::ReceivedPackets()
{
    std::lock_guard lock(mutex);
    return received;
}

std::vector<Packet> SimulatedAirPods::ReceivedOn(int connection)
{
    std::lock_guard lock(mutex);
    std::vector<Packet> packets;
    for (const auto& r : received)
        if (r.connection == connection)
            packets.push_back(r.bytes);
    return packets;
}

void SimulatedAirPods::ClearReceived()
{
    std::lock_guard lock(mutex);
    received.clear();
}

bool SimulatedAirPods::WaitForPacket(const Packet& packet, int connection, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] {
        return std::any_of(received.begin(), received.end(), [&](const Received& r) {
            return r.bytes == packet && (connection == 0 || r.connection == connection);
        });
    });
}

// Connection numbers start at 1, so passing 0 here matches no packet and the wait succeeds only
// for a count of 0.
bool SimulatedAirPods::WaitForPacketCount(size_t count, int connection, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] {
        return static_cast<size_t>(std::count_if(received.begin(), received.end(), [&](const Received& r) {
                   return r.connection == connection;
               })) >= count;
    });
}

void SimulatedAirPods::Handle(const Packet& packet)
{
    // Called with the mutex held, on the serving thread.
    received.push_back({connections, packet});
    // Requests are matched as whole packets, byte for byte.
    if (packet == AapBytes::PrivateKeys)
    {
        if (!keysReply.empty())
            SendLocked(keysReply);
    }
    else if (packet == AapBytes::NotificationsFf)
    {
        for (const auto& notification : greeting)
            SendLocked(notification);
    }
    else if (packet == AapBytes::MicrophoneOn)
    {
        microphoneOn = true;
        // The first microphone packet is due at once, on Serve's next loop.
        nextMicrophonePacket = std::chrono::steady_clock::now();
    }
    else if (packet == AapBytes::MicrophoneOff)
    {
        microphoneOn = false;
    }
    else if (confirming && packet.size() >= 8 && packet[0] == 0x04 && packet[1] == 0x00 && packet[2] == 0x04 &&
             packet[3] == 0x00 && (packet[4] == 0x09 || packet[4] == 0x63) && packet[5] == 0x00)
    {
        // Earbuds confirm a setting by reporting it back.
        SendLocked(packet);
    }
    // The notification goes out for every packet, answered or not, so WaitForPacket and
    // WaitForPacketCount recheck.
    changed.notify_all();
}

void SimulatedAirPods::Serve()
{
    pthread_setname_np(pthread_self(), "sim-airpods");
    // A message longer than 4096 bytes is cut to its first 4096 by recv on a SOCK_SEQPACKET
    // socket.
    Packet buffer(4096);
    while (true)
    {
        int fd;
        int listening;
        // Without the microphone, poll waits up to one second.
        int timeout = 1000;
        {
            std::lock_guard lock(mutex);
            if (stopping)
                return;
            fd = connFd;
            // While out of reach, the listener slot is -1, which poll ignores.
            listening = held ? -1 : listenFd;
            if (microphoneOn && fd >= 0 && !microphonePacket.empty())
            {
                const auto now = std::chrono::steady_clock::now();
                if (now >= nextMicrophonePacket)
                {
                    if (SendLocked(microphonePacket))
                        ++microphonePacketsSent;
                    nextMicrophonePacket = now + MicrophoneInterval;
                }
                // The remaining time is rounded up, for example 7.2 ms gives 8, so poll does not
                // wake just before the packet is due and spin. Right after a send the timeout is
                // 20 ms.
                timeout = static_cast<int>(
                    std::chrono::ceil<std::chrono::milliseconds>(nextMicrophonePacket - now).count());
            }
        }
        pollfd fds[3] = {{wakeFd, POLLIN, 0}, {listening, POLLIN, 0}, {fd, POLLIN, 0}};
        int n = ::poll(fds, fd >= 0 ? 3 : 2, timeout);
        // EINTR falls through to the retry below; any other poll error ends the thread.
        if (n < 0 && errno != EINTR)
            return;
        if (n <= 0)
            continue;
        if (fds[0].revents != 0)
            return;
        if (fds[1].revents & POLLIN)
        {
            std::lock_guard lock(mutex);
            // Out of reach since the poll: the backlog holds our own fillers.
            int accepted = held ? -1 : ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted >= 0)
            {
                // A new connection replaces an old one the service gave up on;
                // one the service still holds open overlaps the new one.
                if (connFd >= 0)
                {
                    pollfd old{connFd, POLLRDHUP, 0};
                    // The zero-timeout poll reports no hangup if the service has not closed its
                    // end, and such a connection counts as overlapping.
                    if (::poll(&old, 1, 0) == 0 || (old.revents & (POLLRDHUP | POLLHUP)) == 0)
                        ++overlapping;
                    ::close(connFd);
                }
                connFd = accepted;
                // A new connection starts with the microphone off, so the stream does not carry
                // over from the previous link.
                microphoneOn = false;
                ++connections;
                changed.notify_all();
            }
            continue;
        }
        if (fd >= 0 && fds[2].revents != 0)
        {
            // recv runs outside the lock; only this thread closes or replaces connFd while it
            // runs.
            ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
            std::lock_guard lock(mutex);
            if (got <= 0)
            {
                // Both an end of stream and an error close the connection. The descriptor is
                // compared first so that a connection accepted since the poll is not closed by
                // mistake.
                if (connFd == fd)
                {
                    ::close(connFd);
                    connFd = -1;
                    microphoneOn = false;
                    changed.notify_all();
                }
                continue;
            }
            Handle(Packet(buffer.begin(), buffer.begin() + got));
        }
    }
}
} // namespace HushwaverRigs
