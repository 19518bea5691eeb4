#include "bluetooth/Client.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "bluetooth/BluetoothSocket.h"
#include "core/Hex.h"
#include "core/Logger.h"

namespace HushwaverCore
{
namespace
{
constexpr size_t ReadBufferSize = 4096;
} // namespace

Client::Client(const std::string& address, uint16_t psm, TraceFilter keepOutOfTrace)
    : address(address), port(psm), type(ClientType::L2cap), keepOutOfTrace(std::move(keepOutOfTrace))
{
}

Client::Client(const std::string& address, const std::string& serviceUuid, TraceFilter keepOutOfTrace)
    : address(address), port(0), serviceUuid(serviceUuid), type(ClientType::Rfcomm),
      keepOutOfTrace(std::move(keepOutOfTrace))
{
}

Client::~Client()
{
    Stop();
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
    return sentChanged.wait_for(lock, bound, [&] { return sentCount >= queued || !running; });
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

        running = true;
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
        ::shutdown(socket, SHUT_RDWR);
        queue.Close();
        if (writerThread.joinable())
            writerThread.join();
        // The reader may still be inside recv on this descriptor: it is closed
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

void Client::WriterLoop(int fd)
{
    pthread_setname_np(pthread_self(), "bt-writer");
    while (running)
    {
        std::optional<std::vector<uint8_t>> packet = queue.Pop();
        if (!packet)
            break;
        ::send(fd, packet->data(), packet->size(), MSG_NOSIGNAL);
        {
            std::lock_guard lock(sentMutex);
            ++sentCount;
        }
        sentChanged.notify_all();
        Logger::Log(LogLevel::Debug, "s:%s", ToHex(packet->data(), packet->size()).c_str());
    }
    {
        // Whoever waits for what was queued stops waiting once no writer runs.
        std::lock_guard lock(sentMutex);
    }
    sentChanged.notify_all();
    Logger::Log(LogLevel::Debug, "%s Writing thread stopped", address.c_str());
}

void Client::ReaderLoop(int fd, uint64_t myGeneration)
{
    pthread_setname_np(pthread_self(), "bt-reader");
    std::vector<uint8_t> received;
    std::array<uint8_t, ReadBufferSize> buffer;
    while (running && generation == myGeneration)
    {
        buffer.fill(0);
        ssize_t count = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (count <= 0)
        {
            Logger::Log(LogLevel::Debug, "%s stop listening", address.c_str());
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
    Logger::Log(LogLevel::Debug, "%s Reading thread stopped", address.c_str());

    std::unique_lock state(stateMutex);
    if (generation != myGeneration || !running)
        return;
    running = false;
    ::shutdown(socket, SHUT_RDWR);
    queue.Close();
    if (writerThread.joinable())
        writerThread.join();
    // This thread no longer reads, so its descriptor can go now.
    ::close(socket);
    socket = -1;
    Logger::Log(LogLevel::Info, "Stop Bluetooth client, server addr %s", address.c_str());
    state.unlock();
    Logger::Log(LogLevel::Info, "%s Connection lost", address.c_str());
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
