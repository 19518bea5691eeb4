/*
 * Simulates the far end of a Bluetooth link over a Unix socket. The constructor binds and listens
 * at the path, then starts one thread running Run, which polls a wake pipe, the listening socket
 * and the current connection. Test-thread methods set flags under the mutex and write to the pipe,
 * so Run applies them at the top of its next turn. Run notifies the condition variable on each
 * turn, so every waiting method rechecks its predicate against a deadline. Only one connection is
 * kept at a time: a new accept closes the old one. Handlers run on Run's thread outside the lock.
 */
#include "rigs/SimulatedPeer.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include "rigs/BluetoothKernelPaths.h"

namespace HushwaverRigs
{
std::unique_ptr<SimulatedPeer> SimulatedPeer::L2cap(const std::string& dir, const std::string& address, uint16_t psm)
{
    return std::make_unique<SimulatedPeer>(BluetoothKernel::L2capPath(dir, address, psm), SOCK_SEQPACKET);
}

std::unique_ptr<SimulatedPeer> SimulatedPeer::Rfcomm(const std::string& dir, const std::string& address,
                                                     const std::string& serviceUuid)
{
    // The UUID is lowercased so that callers differing only in case reach the same socket path.
    std::string uuid = serviceUuid;
    std::transform(uuid.begin(), uuid.end(), uuid.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::make_unique<SimulatedPeer>(dir + "/" + BluetoothKernel::FileName(address) + "-rfcomm-" + uuid, SOCK_STREAM);
}

SimulatedPeer::SimulatedPeer(const std::string& path, int socketType) : path(path), socketType(socketType)
{
    sockaddr_un local{};
    // sun_path must also hold the terminating NUL, which the memcpy below copies, so a path of
    // exactly its size is refused.
    if (path.size() >= sizeof(local.sun_path))
        throw std::runtime_error("socket path too long: " + path);
    listenFd = ::socket(AF_UNIX, socketType | SOCK_CLOEXEC, 0);
    if (listenFd < 0)
        throw std::runtime_error("socket failed");
    local.sun_family = AF_UNIX;
    std::memcpy(local.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    // The unlink just before this removes a socket file left at the path, which would otherwise
    // make bind fail. The listen backlog is 4.
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) < 0 || ::listen(listenFd, 4) < 0)
    {
        ::close(listenFd);
        throw std::runtime_error("cannot listen on " + path);
    }
    // The pipe is non-blocking, so Run's drain loop stops once the pipe is empty and Wake never
    // blocks when the pipe is full.
    if (::pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) < 0)
    {
        ::close(listenFd);
        throw std::runtime_error("pipe failed");
    }
    // The thread is started last, once every descriptor Run uses exists.
    thread = std::thread([this] { Run(); });
}

SimulatedPeer::~SimulatedPeer()
{
    // The thread is joined before any descriptor is closed, so Run never polls or reads a closed
    // descriptor.
    Stop();
    held.reset();
    if (connectionFd >= 0)
        ::close(connectionFd);
    if (listenFd >= 0)
        ::close(listenFd);
    ::close(wakePipe[0]);
    ::close(wakePipe[1]);
    ::unlink(path.c_str());
}

void SimulatedPeer::Stop()
{
    {
        std::lock_guard lock(mutex);
        stop = true;
    }
    Wake();
    // Checking joinable lets Stop run twice: once by a caller and again by the destructor.
    if (thread.joinable())
        thread.join();
}

void SimulatedPeer::Wake()
{
    char byte = 1;
    // A failed write is ignored: the pipe is non-blocking, so it fails only when full, and then a
    // wake is already pending.
    [[maybe_unused]] ssize_t ignored = ::write(wakePipe[1], &byte, 1);
}

void SimulatedPeer::Run()
{
    // A SOCK_SEQPACKET packet longer than this buffer would be cut to 65536 bytes by recv.
    std::vector<uint8_t> buffer(65536);
    while (true)
    {
        int current;
        int listening;
        {
            std::lock_guard lock(mutex);
            if (stop)
                return;
            // Closing and unlinking the listening socket makes later connection attempts fail,
            // because no file is left at the path.
            if (stopListening && listenFd >= 0)
            {
                ::close(listenFd);
                ::unlink(path.c_str());
                listenFd = -1;
            }
            if (dropRequested && connectionFd >= 0)
            {
                ::close(connectionFd);
                connectionFd = -1;
            }
            // The flag is cleared even when no link exists, so that DropLink's wait always ends.
            dropRequested = false;
            // This covers a link whose end of stream was read while disconnects went unanswered:
            // once answering is switched back on, that link is closed on this turn.
            if (disconnectRequested && answersDisconnect && connectionFd >= 0)
            {
                ::close(connectionFd);
                connectionFd = -1;
            }
            if (outOfReach && !held && listenFd >= 0)
                held.emplace(path, socketType);
            if (!outOfReach && held)
            {
                held->GiveWay(listenFd);
                held.reset();
            }
            // A link whose disconnect is left unanswered, or earbuds that do
            // not read, are not watched: nothing is read from them.
            current = disconnectRequested || !reading ? -1 : connectionFd;
            // While out of reach the listening socket is not polled, so connection attempts stay
            // in the backlog until InReach.
            listening = outOfReach ? -1 : listenFd;
        }
        // Notifying after the requests are applied lets waiters see the closes and the held
        // backlog.
        changed.notify_all();

        // poll ignores entries whose descriptor is -1, so a missing listener or link simply drops
        // out of the set.
        pollfd fds[3] = {{wakePipe[0], POLLIN, 0}, {listening, POLLIN, 0}, {current, POLLIN, 0}};
        // A failed poll, for example one interrupted by a signal, just starts another turn.
        if (::poll(fds, 3, -1) < 0)
            continue;
        if (fds[0].revents & POLLIN)
        {
            char drain[64];
            // All pending wake bytes are drained, so several Wake calls cost a single turn.
            while (::read(wakePipe[0], drain, sizeof(drain)) > 0)
            {
            }
        }
        if (listening >= 0 && (fds[1].revents & POLLIN))
        {
            int accepted = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted >= 0)
            {
                std::function<void()> handler;
                {
                    std::lock_guard lock(mutex);
                    // Only one link is kept: a new accept closes whatever link was current.
                    if (connectionFd >= 0)
                        ::close(connectionFd);
                    connectionFd = accepted;
                    disconnectRequested = false;
                    current = -1; // read it on the next turn
                    ++connections;
                    handler = connectedHandler;
                }
                changed.notify_all();
                // The handler is called without the lock, so it may call Send, WaitUntilRead or
                // DropLink.
                if (handler)
                    handler();
            }
        }
        // POLLHUP and POLLERR are included so that a closed or failed far end produces a recv of 0
        // or less and is handled below.
        if (current >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)))
        {
            ssize_t count = ::recv(current, buffer.data(), buffer.size(), 0);
            const auto arrived = std::chrono::steady_clock::now();
            std::function<void(const Bytes_t&)> handler;
            Bytes_t chunk;
            {
                std::lock_guard lock(mutex);
                // End of stream (0) and a recv error (below 0) are both treated as the service
                // asking to disconnect.
                if (count <= 0)
                {
                    if (connectionFd == current)
                    {
                        disconnectRequested = true;
                        // When disconnects are not answered, the descriptor stays open. The
                        // disconnectRequested flag then keeps it out of the poll set, so the end
                        // of stream is not read again on every turn.
                        if (answersDisconnect)
                        {
                            ::close(connectionFd);
                            connectionFd = -1;
                        }
                    }
                }
                else
                {
                    chunk.assign(buffer.begin(), buffer.begin() + count);
                    // Packets and arrivals are appended together, which keeps exactly one arrival
                    // time for each packet.
                    packets.push_back(chunk);
                    arrivals.push_back(arrived);
                    handler = receivedHandler;
                }
            }
            // Only received data notifies here. A disconnect is seen by waiters after the notify
            // at the top of the next turn.
            if (handler)
            {
                changed.notify_all();
                handler(chunk);
            }
        }
    }
}

bool SimulatedPeer::OutOfReach()
{
    {
        std::lock_guard lock(mutex);
        outOfReach = true;
    }
    Wake();
    std::unique_lock lock(mutex);
    // Returns once Run has built the held backlog and it reports Full; returns false after 5 s.
    return changed.wait_for(lock, std::chrono::seconds(5), [&] { return held && held->Full(); });
}

bool SimulatedPeer::InReach()
{
    {
        std::lock_guard lock(mutex);
        outOfReach = false;
    }
    Wake();
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(5), [&] { return !held; });
}

bool SimulatedPeer::WaitForConnection(int count, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return connections >= count; });
}

int SimulatedPeer::Connections()
{
    std::lock_guard lock(mutex);
    return connections;
}

bool SimulatedPeer::IsConnected()
{
    std::lock_guard lock(mutex);
    return connectionFd >= 0;
}

bool SimulatedPeer::WaitForDisconnect(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return connectionFd < 0; });
}

bool SimulatedPeer::WaitForDisconnectRequest(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex);
    // A link closed by the peer itself also ends the wait, since no request can follow on it.
    return changed.wait_for(lock, timeout, [&] { return connectionFd < 0 || disconnectRequested; });
}

void SimulatedPeer::SetAnswersDisconnect(bool answers)
{
    {
        std::lock_guard lock(mutex);
        answersDisconnect = answers;
    }
    Wake();
}

void SimulatedPeer::SetReading(bool read)
{
    {
        std::lock_guard lock(mutex);
        reading = read;
    }
    // While not reading, Run stops polling the link, so data sent by the service stays queued in
    // the socket.
    Wake();
}

bool SimulatedPeer::Send(const Bytes_t& bytes)
{
    std::lock_guard lock(mutex);
    if (connectionFd < 0)
        return false;
    // MSG_NOSIGNAL turns a closed far end into an error rather than SIGPIPE. A partial send counts
    // as failure. Holding the lock keeps Run from closing the descriptor during the send.
    return ::send(connectionFd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool SimulatedPeer::WaitUntilRead(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true)
    {
        int unread = 0;
        {
            std::lock_guard lock(mutex);
            // SIOCOUTQ reports how many bytes sent on this socket are still queued unread. The
            // check repeats every millisecond, with the lock released while sleeping.
            if (connectionFd < 0 || ::ioctl(connectionFd, SIOCOUTQ, &unread) < 0)
                return false;
        }
        if (unread == 0)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void SimulatedPeer::SetHandlers(std::function<void()> onConnected, std::function<void(const Bytes_t&)> onReceived)
{
    std::lock_guard lock(mutex);
    connectedHandler = std::move(onConnected);
    receivedHandler = std::move(onReceived);
}

void SimulatedPeer::DropLink()
{
    {
        std::lock_guard lock(mutex);
        dropRequested = true;
    }
    Wake();
    // On Run's own thread, waiting could only time out, because only Run clears the flag;
    // returning early lets the next turn close the link.
    if (std::this_thread::get_id() == thread.get_id())
        return; // a handler's: dropped as soon as it returns
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(5), [&] { return !dropRequested; });
}

void SimulatedPeer::LoseLink(int error, BluetoothKernel::Loss when)
{
    {
        std::lock_guard lock(mutex);
        if (connectionFd < 0)
            return;
        // When the note is left for the service's next send, the link stays open until that send.
        // In every other case the link is dropped now.
        const bool noted = BluetoothKernel::LeaveLossNote(connectionFd, {error, when});
        if (noted && when == BluetoothKernel::Loss::AtNextSend)
            return;
    }
    DropLink();
}

void SimulatedPeer::StopListening()
{
    {
        std::lock_guard lock(mutex);
        stopListening = true;
    }
    Wake();
    std::unique_lock lock(mutex);
    // Waits until Run has closed the listening socket, for at most 5 s.
    changed.wait_for(lock, std::chrono::seconds(5), [&] { return listenFd < 0; });
}

std::vector<SimulatedPeer::Bytes_t> SimulatedPeer::Packets()
{
    std::lock_guard lock(mutex);
    return packets;
}

SimulatedPeer::Bytes_t SimulatedPeer::Bytes()
{
    std::lock_guard lock(mutex);
    Bytes_t all;
    // Chunks are joined in arrival order, which rebuilds the stream on a SOCK_STREAM link.
    for (const auto& packet : packets)
        all.insert(all.end(), packet.begin(), packet.end());
    return all;
}

std::vector<std::chrono::steady_clock::time_point> SimulatedPeer::Arrivals()
{
    std::lock_guard lock(mutex);
    return arrivals;
}

void SimulatedPeer::ClearReceived()
{
    std::lock_guard lock(mutex);
    packets.clear();
    arrivals.clear();
}

bool SimulatedPeer::WaitForPackets(size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return packets.size() >= count; });
}

bool SimulatedPeer::WaitForBytes(size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] {
        // The sizes are summed again on each check, because chunks arrive in arbitrary sizes.
        size_t total = 0;
        for (const auto& packet : packets)
            total += packet.size();
        return total >= count;
    });
}
} // namespace HushwaverRigs
