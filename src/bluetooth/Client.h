#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bluetooth/BlockingQueue.h"
#include "bluetooth/GiveUpSignal.h"
#include "core/Event.h"

namespace HushwaverCore
{
enum class ClientType : int
{
    L2cap = 0,
    Rfcomm = 1,
};

// The byte pipe to one headset: an L2CAP sequenced-packet socket or an RFCOMM
// stream socket (channel found by SDP), a writer thread draining the queue and
// a reader thread firing DataReceived. With HUSHWAVER_BT_EMULATION_DIR set, a
// Unix socket in that directory stands in for the Bluetooth socket.
//
// The reader and the writer wait on the socket beside the client's stop
// signal, never inside recv or send: the kernel's shutdown of a Bluetooth
// socket only asks the earbuds to disconnect and wakes nobody here, so a
// thread blocked in the socket would wait for the earbuds' answer, or for the
// link's timeout. So the end of a link never waits on the earbuds.
//
// A link ends when the earbuds close it (the end of the stream) or when it is
// lost without their asking (out of range, the adapter off, BlueZ dropping
// the connection): the kernel then reports the socket hung up, with its error
// to whichever call comes first, and nothing more to read. Whether the reader
// or the writer meets that end, the reader ends the link and ConnectionLost
// fires once. A packet the link refuses while it stays up (longer than its
// MTU, no memory for it) is dropped with an error line, and the writer goes
// on with the next one.
//
// Listeners of DataReceived and ConnectionLost run on the reader thread; they
// and the connected callback must not call Start, Stop or destroy the client.
class Client
{
public:
    // True for a received packet that must stay out of the trace line (keys,
    // streams too frequent to log); the device's protocol decides.
    using TraceFilter = std::function<bool(const uint8_t* data, size_t size)>;

    // L2CAP client for the PSM (AirPods: 0x1001).
    Client(const std::string& address, uint16_t psm, TraceFilter keepOutOfTrace = {});
    // RFCOMM client for the 128-bit service UUID ("2e73a4ad-332d-41fc-90e2-16bef06523f2").
    Client(const std::string& address, const std::string& serviceUuid, TraceFilter keepOutOfTrace = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // One connection attempt; on success the callback runs on this thread with the
    // client's locks held. A no-op while running.
    void Start(const std::function<void(Client&)>& onConnected);
    // Ends the connection quietly (no ConnectionLost), at once: the earbuds
    // are asked to disconnect, the writer and the reader end without waiting
    // for them (what the writer had not handed over yet stays unsent), and
    // the reader is waited for.
    void Stop();
    // For good, from any thread, at once: a connection being made ends there
    // (Start returns without a line, since nothing failed), and no later
    // Start connects. What runs is left to Stop.
    void GiveUp();
    // Queues a copy; never blocks on the network. Sent in order once connected.
    void SendData(const std::vector<uint8_t>& bytes);
    // Waits until everything queued so far has been written to the link, for
    // the bound at most (a headset that stops reading holds the writer); at
    // once while not connected, and as soon as the link ends. True when it
    // was all written.
    bool AwaitSent(std::chrono::milliseconds bound);
    bool IsRunning() const;

    const std::string& GetAddress() const { return address; }

private:
    bool Connect();
    void WriterLoop(int fd);
    void ReaderLoop(int fd, uint64_t generation);
    // Waits until the socket reports one of events or its end (hung up, an
    // error); what it reported (POLLERR when the wait itself fails), or 0
    // once the client stops or the writer has met the link's end.
    short AwaitLink(int fd, short events);
    // Hands the whole packet to the socket, waiting for room in it: Sent;
    // Refused, none of it sent, by a link that stays up; Stopped when the
    // client stopped first; Gone with the link (error says why).
    enum class Handed
    {
        Sent,
        Refused,
        Stopped,
        Gone,
    };
    Handed HandOver(int fd, const std::vector<uint8_t>& packet, int& error);
    // Why the link ended, for the reader that met its end with nothing to
    // read: the socket's error, or the one the writer met.
    std::string EndOfLink(int fd);
    // Wakes the reader and the writer out of their waits on the socket.
    void SignalStop();
    // Wakes whoever waits in AwaitSent: the counts changed, or the writer or
    // the link ended.
    void WakeSentWaiters();
    void CloseDeferredSocket();

    const std::string address;
    uint16_t port;
    const std::string serviceUuid;
    const ClientType type;
    const TraceFilter keepOutOfTrace;
    int socket = -1;
    std::atomic<bool> running{false};
    std::atomic<uint64_t> generation{0};
    // The error the writer met at the end of the current link; 0 while none.
    std::atomic<int> writerMetEnd{0};
    std::mutex startStopMutex;
    std::mutex stateMutex;
    std::thread writerThread;
    std::thread readerThread;
    // A descriptor whose reader has not been joined yet; closed only after the join.
    int socketToClose = -1;
    // Readable from a Stop (or the reader's own end) until the next Start;
    // -1 when none could be made (then the waits look at running now and then).
    int stopSignal = -1;
    BlockingQueue queue;
    GiveUpSignal giveUp;
    // Packets queued since the client was made, those the writer took out of
    // the queue (handed to the socket, or dropped with a link that went), and
    // of those the dropped ones. What a link leaves in the queue is the
    // next one's.
    std::mutex sentMutex;
    std::condition_variable sentChanged;
    uint64_t queuedCount = 0;
    uint64_t takenCount = 0;
    uint64_t droppedCount = 0;

public:
    Event<const std::vector<uint8_t>&> DataReceived;
    Event<const std::string&> ConnectionLost;
};
} // namespace HushwaverCore
