#include "bluetooth/Client.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "bluetooth/BluetoothSocket.h"
#include "core/Hex.h"
#include "core/Logger.h"

namespace HushwaverCore
{
namespace
{
constexpr size_t ReadBufferSize = 4096;
// Without a stop signal a wait on the socket looks at running this often.
constexpr int StopLookMs = 100;
} // namespace

Client::Client(const std::string& address, uint16_t psm, TraceFilter keepOutOfTrace)
    : address(address), port(psm), type(ClientType::L2cap), keepOutOfTrace(std::move(keepOutOfTrace)),
      stopSignal(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

Client::Client(const std::string& address, const std::string& serviceUuid, TraceFilter keepOutOfTrace)
    : address(address), port(0), serviceUuid(serviceUuid), type(ClientType::Rfcomm),
      keepOutOfTrace(std::move(keepOutOfTrace)), stopSignal(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

Client::~Client()
{
    Stop();
    if (stopSignal >= 0)
        ::close(stopSignal);
    Logger::Log(LogLevel::Debug, "Client::~Client()");
}

bool Client::IsRunning() const
{
    return running.load();
}

void Client::SendData(const std::vector<uint8_t>& bytes)
{
    // Counted and queued together, so the count's order is the queue's.
    std::lock_guard lock(sentMutex);
    ++queuedCount;
    queue.Push(bytes);
}

bool Client::AwaitSent(std::chrono::milliseconds bound)
{
    std::unique_lock lock(sentMutex);
    const uint64_t queued = queuedCount;
    const uint64_t dropped = droppedCount;
    sentChanged.wait_for(lock, bound, [&] { return takenCount >= queued || !running; });
    return takenCount >= queued && droppedCount == dropped;
}

void Client::Start(const std::function<void(Client&)>& onConnected)
{
    {
        std::lock_guard startStop(startStopMutex);
        std::unique_lock state(stateMutex);
        if (running)
            return;

        if (readerThread.joinable())
        {
            if (readerThread.get_id() == std::this_thread::get_id())
            {
                Logger::Log(LogLevel::Error, "%s Start called on the client's own reader thread; refused",
                            address.c_str());
                return;
            }
            state.unlock();
            readerThread.join();
            state.lock();
        }
        CloseDeferredSocket();
        // Every thread of the last link has ended: the signal can be reset.
        if (stopSignal >= 0)
        {
            uint64_t drained = 0;
            [[maybe_unused]] const ssize_t taken = ::read(stopSignal, &drained, sizeof(drained));
        }

        running = true;
        writerMetEnd = 0;
        Logger::Log(LogLevel::Info, "%s Start Bluetooth client", address.c_str());
        Logger::Log(LogLevel::Info, "%s Attempt to connect. Left %d", address.c_str(), 0);

        if (!Connect())
        {
            // A given-up attempt failed at nothing; a real failure is told
            // even when a give-up came just after it.
            const bool givenUp = errno == ECANCELED;
            running = false;
            if (!givenUp)
                Logger::Log(LogLevel::Error, "%s Connect to socket is failed.", address.c_str());
            return;
        }

        Logger::Log(LogLevel::Info, "%s connected", address.c_str());
        queue.Open();
        uint64_t current = ++generation;
        int fd = socket;
        writerThread = std::thread([this, fd] { WriterLoop(fd); });
        readerThread = std::thread([this, fd, current] { ReaderLoop(fd, current); });

        if (onConnected)
        {
            onConnected(*this);
            return;
        }
    }
    throw std::bad_function_call();
}

bool Client::Connect()
{
    int fd = -1;
    switch (type)
    {
    case ClientType::L2cap:
        fd = ConnectL2capSocket(address, port, giveUp);
        break;
    case ClientType::Rfcomm:
        Logger::Log(LogLevel::Debug, "%s is trying to connect to %s", address.c_str(), serviceUuid.c_str());
        if (serviceUuid.empty())
        {
            Logger::Log(LogLevel::Error, "Failed to connect. UUID is empty.");
            errno = EINVAL;
            return false;
        }
        fd = ConnectRfcommSocket(address, serviceUuid, port, giveUp);
        break;
    }
    socket = fd;
    return fd >= 0;
}

void Client::GiveUp()
{
    giveUp.GiveUp();
}

void Client::Stop()
{
    std::lock_guard startStop(startStopMutex);
    std::unique_lock state(stateMutex);
    if (running)
    {
        running = false;
        SignalStop();
        // Asks the earbuds to disconnect; on a Bluetooth socket this wakes
        // nobody here, the signal does.
        ::shutdown(socket, SHUT_RDWR);
        queue.Close();
        if (writerThread.joinable())
            writerThread.join();
        WakeSentWaiters();
        // The reader may still be waiting on this descriptor: it is closed
        // only once the reader has been joined.
        socketToClose = socket;
        socket = -1;
        Logger::Log(LogLevel::Info, "Stop Bluetooth client, server addr %s", address.c_str());
    }
    if (readerThread.joinable())
    {
        if (readerThread.get_id() == std::this_thread::get_id())
            return; // called from a listener: the reader ends by itself, the next Start or Stop joins it
        state.unlock();
        readerThread.join();
        state.lock();
    }
    CloseDeferredSocket();
}

void Client::CloseDeferredSocket()
{
    if (socketToClose >= 0)
    {
        ::close(socketToClose);
        socketToClose = -1;
    }
}

void Client::WakeSentWaiters()
{
    // Passing through the mutex orders this with a waiter's look at running
    // and the counts, so the wake-up is never slept through.
    {
        std::lock_guard lock(sentMutex);
    }
    sentChanged.notify_all();
}

void Client::SignalStop()
{
    if (stopSignal < 0)
        return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(stopSignal, &one, sizeof(one));
}

short Client::AwaitLink(int fd, short events)
{
    pollfd waits[2] = {{fd, events, 0}, {stopSignal, POLLIN, 0}};
    const bool signalled = stopSignal >= 0;
    while (running)
    {
        const int ready = ::poll(waits, signalled ? 2 : 1, signalled ? -1 : StopLookMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return POLLERR; // the wait itself failed: the link is lost to us
        if (ready == 0)
            continue;
        if ((signalled && waits[1].revents != 0) || !running)
            return 0;
        return waits[0].revents;
    }
    return 0;
}

Client::Handed Client::HandOver(int fd, const std::vector<uint8_t>& packet, int& error)
{
    size_t offset = 0;
    // The link reported its end without room: the next send tells why.
    bool ended = false;
    do
    {
        const ssize_t sent =
            ::send(fd, packet.data() + offset, packet.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0)
        {
            offset += static_cast<size_t>(sent);
            continue;
        }
        error = errno;
        if (error == EINTR)
            continue;
        if (error != EAGAIN && error != EWOULDBLOCK)
        {
            // Longer than the link's MTU, or no memory for it now: this
            // packet only, when none of it went out. A packet cut short
            // cannot be taken back, and the earbuds would misread all that
            // follows it: the link has to go, as it does on any other error.
            const bool refused = error == EMSGSIZE || error == ENOBUFS || error == ENOMEM;
            return refused && offset == 0 ? Handed::Refused : Handed::Gone;
        }
        if (ended)
        {
            error = ENOTCONN;
            return Handed::Gone;
        }
        const short ready = AwaitLink(fd, POLLOUT);
        if (ready == 0)
            return Handed::Stopped;
        ended = (ready & POLLOUT) == 0;
    } while (offset < packet.size());
    return Handed::Sent;
}

void Client::WriterLoop(int fd)
{
    pthread_setname_np(pthread_self(), "bt-writer");
    while (running)
    {
        std::optional<std::vector<uint8_t>> packet = queue.Pop();
        if (!packet)
            break;
        int error = 0;
        const Handed handed = HandOver(fd, *packet, error);
        // Known before anyone hears that the packet was taken.
        if (handed == Handed::Gone)
            writerMetEnd = error;
        {
            std::lock_guard lock(sentMutex);
            ++takenCount;
            if (handed != Handed::Sent)
                ++droppedCount;
        }
        sentChanged.notify_all();
        if (handed == Handed::Refused)
        {
            Logger::Log(LogLevel::Error, "%s a packet of %zu bytes refused by the link, dropped: %s", address.c_str(),
                        packet->size(), std::strerror(error));
            continue;
        }
        // What is left waits for the next link.
        if (handed == Handed::Stopped)
            break;
        if (handed == Handed::Gone)
        {
            Logger::Log(LogLevel::Info, "%s the link ended while sending: %s", address.c_str(), std::strerror(error));
            // The reader ends the link, whatever it is doing now.
            SignalStop();
            break;
        }
        Logger::Log(LogLevel::Debug, "s:%s", ToHex(packet->data(), packet->size()).c_str());
    }
    WakeSentWaiters();
    Logger::Log(LogLevel::Debug, "%s Writing thread stopped", address.c_str());
}

std::string Client::EndOfLink(int fd)
{
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0)
        error = errno;
    if (error == 0)
        error = writerMetEnd;
    return error != 0 ? std::strerror(error) : "hung up";
}

void Client::ReaderLoop(int fd, uint64_t myGeneration)
{
    pthread_setname_np(pthread_self(), "bt-reader");
    std::vector<uint8_t> received;
    std::array<uint8_t, ReadBufferSize> buffer;
    // Why the link ended.
    std::string end = "stopped";
    while (running && generation == myGeneration)
    {
        buffer.fill(0);
        const short ready = AwaitLink(fd, POLLIN);
        if (ready == 0)
        {
            // Stopped (then nothing is told), or the writer met the link's end.
            if (writerMetEnd != 0)
                end = std::strerror(writerMetEnd);
            break;
        }
        if ((ready & POLLIN) == 0)
        {
            // Hung up or failed with nothing left to read: a link lost without
            // the earbuds' asking reads nothing more, ever.
            end = EndOfLink(fd);
            break;
        }
        const ssize_t count = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        if (count <= 0)
        {
            end = count == 0 ? "closed by the earbuds" : std::strerror(errno);
            break;
        }
        size_t size = static_cast<size_t>(count);
        if (!keepOutOfTrace || !keepOutOfTrace(buffer.data(), size))
            Logger::Log(LogLevel::Trace, "r:%s", ToHex(buffer.data(), size).c_str());
        received.assign(buffer.begin(), buffer.begin() + count);
        try
        {
            DataReceived.Fire(received);
        }
        catch (const std::exception& e)
        {
            Logger::Log(LogLevel::Error, "%s Failed to handle received data: %s", address.c_str(), e.what());
        }
        if (!running)
            break;
    }
    Logger::Log(LogLevel::Debug, "%s stop listening: %s", address.c_str(), end.c_str());
    Logger::Log(LogLevel::Debug, "%s Reading thread stopped", address.c_str());

    std::unique_lock state(stateMutex);
    if (generation != myGeneration || !running)
        return;
    running = false;
    SignalStop();
    ::shutdown(socket, SHUT_RDWR);
    queue.Close();
    if (writerThread.joinable())
        writerThread.join();
    WakeSentWaiters();
    // This thread no longer reads, so its descriptor can go now.
    ::close(socket);
    socket = -1;
    Logger::Log(LogLevel::Info, "Stop Bluetooth client, server addr %s", address.c_str());
    state.unlock();
    Logger::Log(LogLevel::Info, "%s Connection lost: %s", address.c_str(), end.c_str());
    try
    {
        ConnectionLost.Fire(address);
    }
    catch (const std::exception& e)
    {
        Logger::Log(LogLevel::Error, "%s Failed to handle the lost connection: %s", address.c_str(), e.what());
    }
}
} // namespace HushwaverCore
