#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rigs/HexBytes.h"
#include "rigs/Process.h"
#include "rigs/SimulatedPeer.h"

namespace HushwaverRigs
{
using Frame = std::vector<uint8_t>;

// Galaxy Buds frames written out by hand, byte for byte as they go over the
// wire. Tests build what they send and expect from these, never from the
// service's own codec and watcher classes.
namespace GalaxyBudsBytes
{
// Extended status (0x61) of a Galaxy Buds3 Pro: left and right 100 and not
// charging, case 0, both earbuds in the ear (wear byte 0x11), noise control
// off; framed with start byte FD and end byte DD.
inline const Frame ExtendedStatusBuds3Pro = HushwaverTests::Hex(
    "fd 3d 00 61 "
    "02 08 64 64 01 01 11 00 00 00 ff 22 00 00 54 01 54 01 07 00 04 dd 00 04 04 10 00 01 00 00 "
    "11 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 02 00 01 00 00 ff 01 01 00 "
    "0f 54 dd");
// The 58 payload bytes of that frame.
inline const Frame ExtendedStatusBuds3ProPayload(ExtendedStatusBuds3Pro.begin() + 4, ExtendedStatusBuds3Pro.end() - 3);

// Noise-control report (0x77) of noise reduction, framed with FD and DD.
inline const Frame NoiseControlNoiseReduction = HushwaverTests::Hex("fd 0a 40 77 01 11 01 00 0d 0d 01 2c 1e dd");

// The set-noise-control request (0x78) for ambient sound and for adaptive,
// with the start and end bytes learned from frames framed with FD and DD, and
// the one for off before anything was learned.
inline const Frame SetNoiseControlAmbientSound = HushwaverTests::Hex("fd 04 00 78 02 b2 a1 dd");
inline const Frame SetNoiseControlAdaptive = HushwaverTests::Hex("fd 04 00 78 03 93 b1 dd");
inline const Frame SetNoiseControlOffUnlearned = HushwaverTests::Hex("00 04 00 78 00 f0 81 00");

// A frame of the rig's own making (checksum computed bit by bit here), for
// the states a test picks: start FD, end DD; legacy is the first model's header.
Frame MakeFrame(uint8_t messageId, const std::vector<uint8_t>& payload, bool legacy = false);
} // namespace GalaxyBudsBytes

// What the simulated earbuds report.
struct GalaxyBudsStatus
{
    uint8_t left = 100;        // battery levels; 0 is a part not connected
    uint8_t right = 100;
    uint8_t caseLevel = 50;
    uint8_t wear = 0x11;       // high nibble left, low nibble right; 1 in the ear
    uint8_t noiseControl = 0;  // 0 off, 1 noise reduction, 2 ambient sound, 3 adaptive
    uint8_t chargingBits = 0;  // bit 4 left, bit 2 right, bit 0 case
};

// A pair of Galaxy Buds of a chosen model (1 to 13) at the far end of the
// service's Bluetooth stand-in: a SOCK_STREAM Unix socket at
// <dir>/<address, ':' as '_'>-rfcomm-<the model's service UUID>. It accepts the
// service's connection and every reconnection, sends its greeting frames on
// each, records every frame the service sends, and (unless told otherwise)
// answers a set-noise-control request with a noise-control report, as earbuds
// do. It writes one frame per write and waits until the service has read it
// before the next, because the service takes each read as one frame.
class SimulatedGalaxyBuds
{
public:
    SimulatedGalaxyBuds(const std::string& emulationDir, uint16_t model,
                        const std::string& address = "AA:BB:CC:DD:EE:FF");
    ~SimulatedGalaxyBuds();
    SimulatedGalaxyBuds(const SimulatedGalaxyBuds&) = delete;
    SimulatedGalaxyBuds& operator=(const SimulatedGalaxyBuds&) = delete;

    const std::string& SocketPath() const { return peer->Path(); }

    // The model's status (0x60) and extended-status (0x61) frames for a state,
    // laid out as that model sends them.
    Frame StatusFrame(const GalaxyBudsStatus& status) const;
    Frame ExtendedStatusFrame(const GalaxyBudsStatus& status) const;

    // Frames sent, in order, on every connection.
    void SetGreeting(const std::vector<Frame>& frames);
    void SetConfirmNoiseControl(bool confirm);

    // Sends one frame; false when no one is connected or it was not read in time.
    bool Send(const Frame& frame);
    // Closes the link from the earbuds' side; the socket keeps listening.
    void DropLink();
    // The link lost without a disconnect, as SimulatedPeer::LoseLink.
    void LoseLink(int error = ETIMEDOUT, BluetoothKernel::Loss when = BluetoothKernel::Loss::Now);

    bool IsConnected();
    int ConnectionCount();
    bool WaitForConnectionCount(int count, std::chrono::milliseconds timeout = Patience);
    bool WaitForDisconnect(std::chrono::milliseconds timeout = Patience);

    // Every whole frame received since the start (or the last ClearReceived).
    std::vector<Frame> ReceivedFrames();
    void ClearReceived();
    bool WaitForFrame(const Frame& frame, std::chrono::milliseconds timeout = Patience);

private:
    void OnConnected();
    void OnReceived(const std::vector<uint8_t>& chunk);

    const uint16_t model;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Frame> greeting;
    bool confirmNoiseControl = true;
    std::vector<uint8_t> pending; // bytes of a frame not yet complete
    std::vector<Frame> frames;
    std::mutex sendMutex;
    // Last: its thread calls back into the members above.
    std::unique_ptr<SimulatedPeer> peer;
};
} // namespace HushwaverRigs
