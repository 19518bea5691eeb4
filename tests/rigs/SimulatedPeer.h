#pragma once

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rigs/BluetoothKernelPaths.h"
#include "rigs/FullBacklog.h"
#include "rigs/Process.h"

namespace HushwaverRigs
{
// A headset at the far end of a Client's stand-in socket (the service runs
// with HUSHWAVER_BT_EMULATION_DIR set to the peer's directory).
//
//   TempDir dir;
//   ScopedEnv env("HUSHWAVER_BT_EMULATION_DIR", dir.Path().c_str());
//   auto peer = SimulatedPeer::L2cap(dir.Path(), "AA:BB:CC:DD:EE:FF", 0x1001);
//   client.Start(...);
//   ASSERT_TRUE(peer->WaitForConnection());
//   peer->Send({0x04, 0x00, ...});
//   ASSERT_TRUE(peer->WaitForPackets(1));
//   peer->DropLink();              // the headset goes away; it accepts again later
//
// L2CAP peers listen on SOCK_SEQPACKET (one packet per read, boundaries kept),
// RFCOMM peers on SOCK_STREAM (Packets() then holds the chunks as read; use
// Bytes() for the stream). Every wait has a deadline.
class SimulatedPeer
{
public:
    using Bytes_t = std::vector<uint8_t>;

    static std::unique_ptr<SimulatedPeer> L2cap(const std::string& dir, const std::string& address, uint16_t psm);
    static std::unique_ptr<SimulatedPeer> Rfcomm(const std::string& dir, const std::string& address,
                                                 const std::string& serviceUuid);
    // Listens on the path with a Unix socket of that type (SOCK_SEQPACKET or SOCK_STREAM).
    SimulatedPeer(const std::string& path, int socketType);
    ~SimulatedPeer();
    SimulatedPeer(const SimulatedPeer&) = delete;
    SimulatedPeer& operator=(const SimulatedPeer&) = delete;

    const std::string& Path() const { return path; }

    // Waits until the number of accepted connections reaches count.
    bool WaitForConnection(int count = 1, std::chrono::milliseconds timeout = Patience);
    int Connections();
    bool IsConnected();
    // Waits until the service's side of the current link is closed.
    bool WaitForDisconnect(std::chrono::milliseconds timeout = Patience);
    // Waits until the service has asked to end the current link: its side is
    // shut down or closed (the end of the stream has been read).
    bool WaitForDisconnectRequest(std::chrono::milliseconds timeout = Patience);

    // Earbuds that answer a disconnect request (the default) close their
    // end of the link once they read the end of the stream, as the kernel
    // does for them. Earbuds that never answer leave their end open and read
    // nothing more; told to answer again, they close a link whose request they
    // left unanswered, at once.
    void SetAnswersDisconnect(bool answers);
    // Earbuds that stop reading leave everything sent to them unread, so the
    // service's send buffer fills; reading again takes it all.
    void SetReading(bool reading);

    // Sends one packet on the current link; false when there is none.
    bool Send(const Bytes_t& bytes);
    // Waits until the service has read everything sent on the current link, so
    // the next Send reaches it in a read of its own even on a stream socket.
    bool WaitUntilRead(std::chrono::milliseconds timeout = std::chrono::seconds(2));
    // Closes the current link; the peer keeps listening and accepts again.
    void DropLink();
    // The link lost without a disconnect (out of range, the adapter off):
    // through the kernel stand-in, the service's socket meets the error as
    // the kernel gives it (see rigs/kernel), at once or at the service's next
    // send on the link. Through the service's own stand-in, which knows no
    // such loss, the link is closed at once. The peer keeps listening.
    void LoseLink(int error = ETIMEDOUT, BluetoothKernel::Loss when = BluetoothKernel::Loss::Now);
    // Stops listening: later connection attempts fail.
    void StopListening();
    // Earbuds out of reach: the peer accepts nothing and its backlog is full,
    // so a connection attempt waits, as one does while the kernel pages the
    // earbuds. InReach accepts again, also the attempts that waited. Both
    // return once the peer is so (false after 5 s).
    bool OutOfReach();
    bool InReach();
    // Ends the peer's thread, and with it the handlers' calls, while the
    // object that owns the peer is still whole; the destructor calls it too.
    void Stop();

    std::vector<Bytes_t> Packets();
    // When each of Packets() was read, on the peer's thread as it came: the
    // pace at which the earbuds receive them.
    std::vector<std::chrono::steady_clock::time_point> Arrivals();
    Bytes_t Bytes();
    void ClearReceived();
    bool WaitForPackets(size_t count, std::chrono::milliseconds timeout = Patience);
    bool WaitForBytes(size_t count, std::chrono::milliseconds timeout = Patience);

    // Behaviour of a simulated headset: called on the peer's thread, without
    // its lock, after each accepted connection and with each chunk received.
    // They may call Send, WaitUntilRead and DropLink (the link goes once the
    // handler has returned). Set them before the service connects.
    void SetHandlers(std::function<void()> onConnected, std::function<void(const Bytes_t&)> onReceived);

private:
    void Run();
    void Wake();

    std::string path;
    int socketType;
    int listenFd = -1;
    int wakePipe[2] = {-1, -1};
    std::mutex mutex;
    std::condition_variable changed;
    int connectionFd = -1;
    int connections = 0;
    bool stop = false;
    bool dropRequested = false;
    bool stopListening = false;
    bool outOfReach = false;
    bool answersDisconnect = true;
    bool disconnectRequested = false; // on the current link
    bool reading = true;
    std::optional<FullBacklog> held; // while out of reach
    std::vector<Bytes_t> packets;
    std::vector<std::chrono::steady_clock::time_point> arrivals; // one for each packet
    std::function<void()> connectedHandler;
    std::function<void(const Bytes_t&)> receivedHandler;
    std::thread thread;
};
} // namespace HushwaverRigs
