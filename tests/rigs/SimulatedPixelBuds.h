#pragma once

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

#include "rigs/Process.h"
#include "rigs/SimulatedPeer.h"

namespace HushwaverRigs
{
// The Pixel Buds link written out by hand, independent of the service's own
// codec: tests build what they send and check what they receive with these.
namespace PixelBytes
{
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

inline constexpr uint32_t Maestro = 0x7ede71ea;
inline constexpr uint32_t GetSoftwareInfo = 0x7199fa44;
inline constexpr uint32_t BatteryState = 0xe61e8290;
inline constexpr uint32_t SettingUpdates = 0x2821adf5;
inline constexpr uint32_t ReadSetting = 0xaed0ae51;
inline constexpr uint32_t WriteSetting = 0x9e8c9a1d;

inline constexpr uint8_t RequestType = 0;
inline constexpr uint8_t ResponseType = 1;
inline constexpr uint8_t StreamType = 7;

// The channel probe the service sends at every start, all 28 bytes of it.
inline const Bytes ProbeFrame = {0x7e, 0x00, 0x2b, 0x03, 0x10, 0x12, 0x1d, 0xea, 0x71, 0xde,
                                 0x7d, 0x5e, 0x25, 0x44, 0xfa, 0x99, 0x71, 0x38, 0xff, 0xff,
                                 0xff, 0xff, 0x0f, 0xc8, 0x5e, 0x0d, 0x12, 0x7e};

// Battery answer payloads: left 95 charging, right 80, case 42; and left 100,
// right 35, no case.
inline const Bytes BatteryFull = {0x10, 0x80, 0xd0, 0x95, 0xff, 0xbc, 0x31, 0x32, 0x12, 0x0a, 0x04, 0x08, 0x2a, 0x10,
                                  0x01, 0x12, 0x04, 0x08, 0x5f, 0x10, 0x02, 0x1a, 0x04, 0x08, 0x50, 0x10, 0x01};
inline const Bytes BatteryNoCase = {0x18, 0x00, 0x32, 0x0c, 0x12, 0x04, 0x08, 0x64, 0x10, 0x01, 0x1a, 0x04,
                                    0x08, 0x23, 0x10, 0x01, 0x3a, 0x06, 0x08, 0x00, 0x10, 0x00, 0x18, 0x00};
// {4: {13: mode}}, the noise-control setting as answered and as written.
Bytes AncPayload(uint8_t mode);
// The read request's payload: field 4 = 13.
inline const Bytes ReadAncPayload = {0x20, 0x0d};

struct Rpc
{
    uint8_t type = 0;
    uint32_t channel = 0;
    uint32_t service = 0;
    uint32_t method = 0;
    Bytes payload;
    uint32_t status = 0;
    uint32_t callId = 0;

    bool operator==(const Rpc&) const = default;
};

// The HDLC address of Maestro channels 18 to 27, nothing for others.
std::optional<uint32_t> ChannelAddress(uint32_t channel);
// Protocol-buffers bytes of a packet (fields that are zero left out).
Bytes EncodeRpc(const Rpc& rpc);
// 7e, stuffed (address, control, payload, CRC-32 least significant first), 7e.
Bytes Frame(uint32_t address, uint8_t control, const Bytes& payload);
// A control-3 frame of the packet on its channel's address (0xa80 for a channel without one).
Bytes RpcFrame(const Rpc& rpc);
// An answer of the Maestro service.
Bytes Answer(uint8_t type, uint32_t channel, uint32_t method, const Bytes& payload, uint32_t callId = 0);
} // namespace PixelBytes

// A pair of Pixel Buds at the far end of the service's Bluetooth stand-in: a
// SOCK_STREAM Unix socket at <dir>/<address, ':' as '_'>-rfcomm-<service uuid>.
// It decodes every frame it receives into a packet and records it, answers
// the GetSoftwareInfo probe on the chosen Maestro channel (or on an unknown
// one, or not at all), answers the battery, setting-updates and read-setting
// requests, confirms a written noise-control mode by streaming it back, and
// streams battery and noise-control packets on request. Replies go out whole,
// split across several writes, or several frames joined into one write.
class SimulatedPixelBuds
{
public:
    using Bytes = PixelBytes::Bytes;

    enum class Writes
    {
        Whole,  // one write per frame
        Split,  // every frame in writes of 5 bytes, each read before the next
        Joined, // every frame of one reply in a single write
    };

    struct Received
    {
        int connection;
        uint32_t address;
        uint8_t control;
        bool valid; // the check matched and the payload is a packet
        PixelBytes::Rpc rpc;
    };

    explicit SimulatedPixelBuds(const std::string& emulationDir, const std::string& address = "AA:BB:CC:DD:EE:02");
    ~SimulatedPixelBuds();
    SimulatedPixelBuds(const SimulatedPixelBuds&) = delete;
    SimulatedPixelBuds& operator=(const SimulatedPixelBuds&) = delete;

    const std::string& SocketPath() const { return peer->Path(); }

    // The channel whose id the probe answer carries; none leaves probes unanswered.
    void AnswerProbesOn(std::optional<uint32_t> channel);
    // The battery answer's payload; empty leaves battery requests unanswered.
    void SetBattery(const Bytes& payload);
    // The noise-control mode; none leaves setting requests unanswered.
    void SetAncMode(std::optional<uint8_t> mode);
    void SetWrites(Writes writes);

    // Type-7 packets on the channel that answered the probe (18 before any).
    bool StreamBattery(const Bytes& payload);
    bool StreamAnc(uint8_t mode);
    // Bytes as they are; false when no one is connected.
    bool SendRaw(const Bytes& bytes);
    // Sends battery and noise-control packets as fast as the link takes them
    // until StopStreaming or destruction.
    void StartStreaming();
    void StopStreaming();

    // Closes the link from the earbuds' side; the socket keeps listening.
    void DropLink();
    // The link lost without a disconnect, as SimulatedPeer::LoseLink.
    void LoseLink(int error = ETIMEDOUT, BluetoothKernel::Loss when = BluetoothKernel::Loss::Now);
    bool WaitForConnectionCount(int count, std::chrono::milliseconds timeout = Patience);
    bool WaitForDisconnect(std::chrono::milliseconds timeout = Patience);
    bool IsConnected();
    int ConnectionCount();

    // Every byte received, all connections in order, as the service wrote them.
    Bytes ReceivedBytes();
    std::vector<Received> ReceivedFrames();
    // The packets of one method (0: any) on one connection (0: any).
    std::vector<PixelBytes::Rpc> ReceivedRpcs(uint32_t method = 0, int connection = 0);
    void ClearReceived();
    // Waits until that many packets of the method (0: any) came on the connection (0: any).
    bool WaitForRpcs(size_t count, uint32_t method = 0, int connection = 0,
                     std::chrono::milliseconds timeout = Patience);

private:
    void OnConnected();
    void OnBytes(const Bytes& bytes);
    void OnFrame(int connection, const Bytes& unstuffed, std::vector<Bytes>& replies);
    void Reply(const PixelBytes::Rpc& rpc, std::vector<Bytes>& replies);
    bool Write(const std::vector<Bytes>& frames);
    uint32_t StreamChannel();

    std::unique_ptr<SimulatedPeer> peer;
    std::mutex writeMutex; // one reply or stream on the link at a time

    std::mutex mutex;
    std::condition_variable changed;
    std::optional<uint32_t> probeChannel = 18;
    std::optional<uint32_t> answeredChannel;
    Bytes battery = PixelBytes::BatteryFull;
    std::optional<uint8_t> ancMode = 3;
    Writes writes = Writes::Whole;
    // The frame being received on the current connection (counted from 1).
    int currentConnection = 0;
    bool inFrame = false;
    bool escaped = false;
    Bytes frame;
    std::vector<Received> received;

    std::mutex streamMutex;
    std::condition_variable streamWake;
    bool streaming = false;
    std::thread streamThread;
};
} // namespace HushwaverRigs
