#pragma once

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rigs/BluetoothKernelPaths.h"
#include "rigs/FullBacklog.h"
#include "rigs/HexBytes.h"
#include "rigs/Process.h"

namespace HushwaverRigs
{
using namespace std::chrono_literals;
using Packet = std::vector<uint8_t>;

// Packets written out by hand, byte for byte, the way the earbuds and the
// service put them on the wire. Tests build what they send and expect from
// these, never from the service's own request and watcher classes.
namespace AapBytes
{
// What the service sends when its client starts.
inline const Packet Init = {0x00, 0x00, 0x04, 0x00, 0x01, 0x00, 0x02, 0x00,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
inline const Packet NotificationsEf = {0x04, 0x00, 0x04, 0x00, 0x0f, 0x00, 0xff, 0xff, 0xef, 0xff};
inline const Packet NotificationsFf = {0x04, 0x00, 0x04, 0x00, 0x0f, 0x00, 0xff, 0xff, 0xff, 0xff};
inline const Packet InitExt = {0x04, 0x00, 0x04, 0x00, 0x4d, 0x00, 0x0e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
inline const Packet PrivateKeys = {0x04, 0x00, 0x04, 0x00, 0x30, 0x00, 0x05, 0x00};

// The keys the simulated earbuds hand out, and the same keys as the service
// stores them (two lower-case hex digits per byte, in the order received).
inline const Packet Irk = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                           0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xf0, 0x01};
inline const Packet Enc = {0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5, 0x06, 0x17,
                           0x28, 0x39, 0x4a, 0x5b, 0x6c, 0x7d, 0x8e, 0x9f};
inline constexpr const char* IrkHex = "112233445566778899aabbccddeef001";
inline constexpr const char* EncHex = "a0b1c2d3e4f5061728394a5b6c7d8e9f";

// The keys notification: 04 00 04 00 31 00, two records (type, 00, length, 00, key).
Packet KeysPacket(const Packet& irk = Irk, const Packet& enc = Enc);

// Battery report: left 100 not charging, right 90 charging, case 60 not charging.
inline const Packet Battery = {0x04, 0x00, 0x04, 0x00, 0x04, 0x00, 0x03,
                               0x04, 0x01, 0x64, 0x02, 0x01,
                               0x02, 0x01, 0x5a, 0x01, 0x01,
                               0x08, 0x01, 0x3c, 0x02, 0x01};

// Firmware information: a skipped first text, then the texts in field order.
Packet FirmwarePacket(const std::vector<std::string>& texts);

// Both earbuds in the ear.
inline const Packet EarsInEar = {0x04, 0x00, 0x04, 0x00, 0x06, 0x00, 0x00, 0x00};

// The service turns the earbuds' microphone stream on and off.
inline const Packet MicrophoneOn = {0x04, 0x00, 0x04, 0x00, 0x58, 0x00, 0x00, 0x00, 0x09, 0x00,
                                    0x00, 0x01, 0x82, 0x00, 0x00, 0x00, 0x04, 0x96, 0x00};
inline const Packet MicrophoneOff = {0x04, 0x00, 0x04, 0x00, 0x58, 0x00, 0x00, 0x00, 0x02, 0x00, 0x03, 0x01};

// Microphone packets: 04 00 04 00 58 00 01 00 and fourteen more header bytes,
// then records of four bytes, a length byte and an AAC-ELD frame (the frames
// of tests/audio/fixtures). Noise, an empty frame, noise:
inline const Packet MicrophoneNoiseGapNoise = {
    0x04, 0x00, 0x04, 0x00, 0x58, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x05, 0x8c, 0x07, 0x43, 0x00, 0x00, // noise
    0x00, 0x00, 0x00, 0x00, 0x00,                               // empty
    0x00, 0x00, 0x00, 0x00, 0x05, 0x8c, 0x07, 0x43, 0x00, 0x00}; // noise
// Two silent frames.
inline const Packet MicrophoneSilence = {
    0x04, 0x00, 0x04, 0x00, 0x58, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x02, 0x64, 0x00,  // silence
    0x00, 0x00, 0x00, 0x00, 0x02, 0x64, 0x00}; // silence
} // namespace AapBytes

// A pair of AirPods at the far end of the service's Bluetooth stand-in: a
// SOCK_SEQPACKET Unix socket at <dir>/<address, ':' as '_'>-l2cap-4097, one AAP
// packet per message. It accepts the service's connection (and every
// reconnection), records every packet it receives, and behaves as earbuds do:
// the key request is answered with the keys packet, control commands
// (04 00 04 00 09 00 ...) and custom-equaliser commands (04 00 04 00 63 00 ...)
// come back as notifications, the greeting notifications go out once the
// service has enabled notifications (mask 0xff), and between the microphone
// commands on and off (or the end of the link) the microphone packet, if
// one is set, goes out every 20 ms. Earbuds that do not confirm can be played
// too.
class SimulatedAirPods
{
public:
    explicit SimulatedAirPods(const std::string& emulationDir, const std::string& address = "AA:BB:CC:DD:EE:FF");
    ~SimulatedAirPods();
    SimulatedAirPods(const SimulatedAirPods&) = delete;
    SimulatedAirPods& operator=(const SimulatedAirPods&) = delete;

    const std::string& SocketPath() const { return path; }

    // The answer to the key request; empty means the request goes unanswered.
    void SetKeysReply(const Packet& packet);
    // Sent, in order, after every notifications-enable packet with mask 0xff.
    void SetGreeting(const std::vector<Packet>& packets);
    // Whether commands come back as notifications (they do from the start).
    void SetConfirming(bool confirming);
    // Streamed while the microphone is on; empty streams nothing.
    void SetMicrophonePacket(const Packet& packet);
    // Microphone packets sent so far.
    int MicrophonePacketsSent();

    // Sends one packet to the connected service; false when no one is connected.
    bool Send(const Packet& packet);
    // Closes the link from the earbuds' side; the socket keeps listening.
    void DropLink();
    // The link lost without a disconnect, as SimulatedPeer::LoseLink.
    void LoseLink(int error = ETIMEDOUT, BluetoothKernel::Loss when = BluetoothKernel::Loss::Now);
    // Out of reach, the earbuds accept nothing and a connection attempt
    // waits (FullBacklog); back in reach they accept again, also the attempts
    // that waited. OutOfReach is false when the backlog could not be filled.
    bool OutOfReach();
    void InReach();

    bool IsConnected();
    int ConnectionCount();
    // Connections made while the service still held the previous one open.
    int OverlappingConnections();
    bool WaitForConnectionCount(int count, std::chrono::milliseconds timeout = Patience);

    // Every packet received since the start (or the last ClearReceived), in order,
    // each with the number of the connection it came on (1 for the first).
    struct Received
    {
        int connection;
        Packet bytes;
    };
    std::vector<Received> ReceivedPackets();
    std::vector<Packet> ReceivedOn(int connection);
    void ClearReceived();
    // Waits until the packet has been received on the given connection (0: any).
    bool WaitForPacket(const Packet& packet, int connection = 0, std::chrono::milliseconds timeout = Patience);
    // Waits until the given number of packets have come on that connection.
    bool WaitForPacketCount(size_t count, int connection, std::chrono::milliseconds timeout = Patience);

private:
    void Serve();
    void Handle(const Packet& packet);
    bool SendLocked(const Packet& packet);

    std::string path;
    int listenFd = -1;
    int wakeFd = -1;
    std::thread thread;

    std::mutex mutex;
    std::condition_variable changed;
    int connFd = -1;
    int connections = 0;
    int overlapping = 0;
    bool stopping = false;
    Packet keysReply;
    bool confirming = true;
    std::vector<Packet> greeting;
    std::vector<Received> received;
    Packet microphonePacket;
    bool microphoneOn = false;
    std::chrono::steady_clock::time_point nextMicrophonePacket;
    int microphonePacketsSent = 0;
    std::optional<FullBacklog> held; // out of reach
};

using HushwaverTests::HexText;
} // namespace HushwaverRigs
