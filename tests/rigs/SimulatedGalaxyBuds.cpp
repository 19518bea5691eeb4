/*
 * Plays Galaxy Buds over a SimulatedPeer RFCOMM stream, whose thread calls OnConnected on each
 * connection and OnReceived for each chunk of bytes. OnReceived joins chunks into whole frames by
 * the length in their header, records them under `mutex`, and collects replies that are sent only
 * after the lock is released. Send is serialised by its own `sendMutex` and waits until the
 * service has read each frame, so greeting frames, replies and test frames never merge into one
 * read. MakeFrame builds every outgoing frame, with a checksum over the message id and payload.
 */
#include "rigs/SimulatedGalaxyBuds.h"

#include <algorithm>

namespace HushwaverRigs
{
namespace
{
constexpr uint8_t StartByte = 0xfd;
constexpr uint8_t EndByte = 0xdd;
constexpr uint8_t StatusId = 0x60;
constexpr uint8_t ExtendedStatusId = 0x61;
constexpr uint8_t NoiseControlId = 0x77;
constexpr uint8_t SetNoiseControlId = 0x78;

// CRC-16/XMODEM, one bit at a time.
uint16_t Crc(const std::vector<uint8_t>& bytes)
{
    uint16_t crc = 0;
    for (uint8_t byte : bytes)
    {
        // Each byte enters the high bits and is shifted out over eight steps; whenever a set top
        // bit leaves, the polynomial is XORed in.
        crc ^= static_cast<uint16_t>(byte << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// Model 1, models 2 to 4, and every other value each get their own UUID, which names the socket
// the service connects to.
std::string ServiceUuid(uint16_t model)
{
    if (model == 1)
        return "00001102-0000-1000-8000-00805f9b34fd";
    if (model >= 2 && model <= 4)
        return "00001101-0000-1000-8000-00805f9b34fb";
    return "2e73a4ad-332d-41fc-90e2-16bef06523f2";
}
} // namespace

namespace GalaxyBudsBytes
{
Frame MakeFrame(uint8_t messageId, const std::vector<uint8_t>& payload, bool legacy)
{
    // The size counts the id, the payload and the two checksum bytes. For a one-byte payload it is
    // 4, and the whole frame is size + 4 = 8 bytes, as in the set-noise-control frames.
    const size_t size = payload.size() + 3;
    Frame frame = {StartByte};
    // The legacy header puts 0 in byte 1 and the size in byte 2. Otherwise the size is
    // little-endian across bytes 1 and 2.
    if (legacy)
        frame.insert(frame.end(), {0x00, static_cast<uint8_t>(size)});
    else
        frame.insert(frame.end(), {static_cast<uint8_t>(size & 0xff), static_cast<uint8_t>(size >> 8)});
    std::vector<uint8_t> message = {messageId};
    message.insert(message.end(), payload.begin(), payload.end());
    const uint16_t crc = Crc(message);
    frame.insert(frame.end(), message.begin(), message.end());
    // The checksum goes low byte first, then the end byte.
    frame.insert(frame.end(), {static_cast<uint8_t>(crc & 0xff), static_cast<uint8_t>(crc >> 8), EndByte});
    return frame;
}
} // namespace GalaxyBudsBytes

SimulatedGalaxyBuds::SimulatedGalaxyBuds(const std::string& emulationDir, uint16_t model, const std::string& address)
    : model(model), peer(SimulatedPeer::Rfcomm(emulationDir, address, ServiceUuid(model)))
{
    // The handlers are set after the peer exists and capture `this`, which is why the destructor
    // stops the peer first.
    peer->SetHandlers([this] { OnConnected(); }, [this](const std::vector<uint8_t>& chunk) { OnReceived(chunk); });
}

SimulatedGalaxyBuds::~SimulatedGalaxyBuds()
{
    // The handlers reach the peer through this object: no call may be under
    // way while the peer goes.
    peer->Stop();
    peer.reset();
}

Frame SimulatedGalaxyBuds::StatusFrame(const GalaxyBudsStatus& status) const
{
    const std::vector<uint8_t> payload = {0x01,        status.left,      status.right,        0x01,
                                          0x01,        status.wear,      status.caseLevel,    status.chargingBits};
    return GalaxyBudsBytes::MakeFrame(StatusId, payload, model == 1);
}

Frame SimulatedGalaxyBuds::ExtendedStatusFrame(const GalaxyBudsStatus& status) const
{
    // The copied payload is 58 bytes, so the fixed offsets below, up to 43, stay in range. Models
    // below 5 get no charging bits written.
    std::vector<uint8_t> payload = GalaxyBudsBytes::ExtendedStatusBuds3ProPayload;
    payload[2] = status.left;
    payload[3] = status.right;
    payload[6] = status.wear;
    payload[7] = status.caseLevel;
    payload[12] = status.noiseControl;
    // Where each model keeps its charging bits; the first two only from a
    // revision of the record on.
    if (model == 5)
    {
        payload[0] = 13;
        payload[36] = status.chargingBits;
    }
    else if (model == 6)
    {
        payload[0] = 13;
        payload[43] = status.chargingBits;
    }
    else if (model == 7 || model == 8)
        payload[43] = status.chargingBits;
    else if (model >= 9 && model <= 13)
        payload[42] = status.chargingBits;
    return GalaxyBudsBytes::MakeFrame(ExtendedStatusId, payload, model == 1);
}

void SimulatedGalaxyBuds::SetGreeting(const std::vector<Frame>& newGreeting)
{
    std::lock_guard lock(mutex);
    greeting = newGreeting;
}

void SimulatedGalaxyBuds::SetConfirmNoiseControl(bool confirm)
{
    std::lock_guard lock(mutex);
    confirmNoiseControl = confirm;
}

bool SimulatedGalaxyBuds::Send(const Frame& frame)
{
    // `sendMutex` is kept apart from `mutex`, so a send waiting for the read does not block the
    // recording of incoming frames.
    std::lock_guard lock(sendMutex);
    return peer->Send(frame) && peer->WaitUntilRead();
}

void SimulatedGalaxyBuds::DropLink()
{
    peer->DropLink();
}

void SimulatedGalaxyBuds::LoseLink(int error, BluetoothKernel::Loss when)
{
    peer->LoseLink(error, when);
}

bool SimulatedGalaxyBuds::IsConnected()
{
    return peer->IsConnected();
}

int SimulatedGalaxyBuds::ConnectionCount()
{
    return peer->Connections();
}

bool SimulatedGalaxyBuds::WaitForConnectionCount(int count, std::chrono::milliseconds timeout)
{
    return peer->WaitForConnection(count, timeout);
}

bool SimulatedGalaxyBuds::WaitForDisconnect(std::chrono::milliseconds timeout)
{
    return peer->WaitForDisconnect(timeout);
}

std::vector<Frame> SimulatedGalaxyBuds::ReceivedFrames()
{
    std::lock_guard lock(mutex);
    return frames;
}

void SimulatedGalaxyBuds::ClearReceived()
{
    std::lock_guard lock(mutex);
    frames.clear();
}

bool SimulatedGalaxyBuds::WaitForFrame(const Frame& frame, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout,
                            [&] { return std::find(frames.begin(), frames.end(), frame) != frames.end(); });
}

void SimulatedGalaxyBuds::OnConnected()
{
    std::vector<Frame> toSend;
    {
        std::lock_guard lock(mutex);
        // Bytes left over from a previous connection's partial frame are dropped, so they cannot
        // be joined to the new stream.
        pending.clear();
        toSend = greeting;
    }
    // The greeting is copied under the lock and sent outside it, because each Send waits for the
    // service to read.
    for (const auto& frame : toSend)
        Send(frame);
}

void SimulatedGalaxyBuds::OnReceived(const std::vector<uint8_t>& chunk)
{
    std::vector<Frame> replies;
    {
        std::lock_guard lock(mutex);
        pending.insert(pending.end(), chunk.begin(), chunk.end());
        while (pending.size() >= 3)
        {
            // Model 1 keeps the size in byte 2 alone; other models use the low 10 bits of bytes 1
            // and 2, little-endian. For example, fd 3d 00 gives 61 and a 65-byte frame. The start
            // byte is not checked.
            const size_t size = model == 1 ? pending[2] : ((pending[1] | pending[2] << 8) & 0x3ff);
            const size_t length = size + 4;
            // An incomplete frame stays in `pending` until more chunks arrive.
            if (pending.size() < length)
                break;
            Frame frame(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(length));
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(length));
            // Size 4 means one payload byte, the requested mode at frame[4], which the report
            // echoes back.
            if (confirmNoiseControl && size == 4 && frame[3] == SetNoiseControlId)
                replies.push_back(
                    GalaxyBudsBytes::MakeFrame(NoiseControlId, {frame[4], 0x11, 0x01, 0x00, 0x0d, 0x0d, 0x01}, model == 1));
            frames.push_back(std::move(frame));
        }
    }
    // Waiters are notified after the lock is released, and replies go out only after that.
    changed.notify_all();
    for (const auto& reply : replies)
        Send(reply);
}
} // namespace HushwaverRigs
