/*
 * Simulates earbuds that speak a framed RPC protocol over an RFCOMM SimulatedPeer. Bytes from the
 * service are unstuffed across chunks in OnBytes; each complete frame is checked by its CRC32,
 * decoded by DecodeRpc, recorded, and, if it is a Maestro request, answered by Reply. Replies are
 * collected under the mutex and written afterwards by Write. Write also sends stream updates from
 * the test thread or the streaming thread, serialized by writeMutex and cut up in the configured
 * write style. The channel answered to a software-info probe becomes the channel that streamed
 * updates use.
 */
#include "rigs/SimulatedPixelBuds.h"

#include <zlib.h>

#include <algorithm>

namespace HushwaverRigs
{
namespace PixelBytes
{
namespace
{
// Emits seven bits per byte, low bits first, with the high bit set on every byte but the last: 300
// gives 0xac 0x02, and 0 gives one 0x00 byte.
void PutVarint(Bytes& out, uint64_t value)
{
    do
    {
        uint8_t byte = value & 0x7f;
        value >>= 7;
        out.push_back(value != 0 ? byte | 0x80 : byte);
    } while (value != 0);
}

// Reads a protocol-buffers varint; false when the bytes end first.
bool GetVarint(const Bytes& bytes, size_t& at, uint64_t& value)
{
    value = 0;
    // At most ten bytes are read, which covers 64 bits. Ten bytes that all carry the continuation
    // bit also give false.
    for (int shift = 0; shift < 64 && at < bytes.size(); shift += 7)
    {
        uint8_t byte = bytes[at++];
        value |= uint64_t(byte & 0x7f) << shift;
        if (!(byte & 0x80))
            return true;
    }
    return false;
}

// The fields of a packet, or nothing when the bytes are not one.
std::optional<Rpc> DecodeRpc(const Bytes& bytes)
{
    Rpc rpc;
    size_t at = 0;
    while (at < bytes.size())
    {
        uint64_t key = 0;
        if (!GetVarint(bytes, at, key))
            return std::nullopt;
        // The key's low three bits are the wire type and the rest the field number: 0x1d is field
        // 3 with wire type 5.
        const uint64_t field = key >> 3;
        const int wire = key & 7;
        uint64_t value = 0;
        if (wire == 0)
        {
            if (!GetVarint(bytes, at, value))
                return std::nullopt;
            // Unknown fields are skipped, and a field that appears twice keeps its last value.
            if (field == 1)
                rpc.type = uint8_t(value);
            else if (field == 2)
                rpc.channel = uint32_t(value);
            else if (field == 6)
                rpc.status = uint32_t(value);
            else if (field == 7)
                rpc.callId = uint32_t(value);
        }
        else if (wire == 5)
        {
            if (bytes.size() - at < 4)
                return std::nullopt;
            // A wire-type-5 value is four little-endian bytes.
            value = bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | uint32_t(bytes[at + 3]) << 24;
            at += 4;
            if (field == 3)
                rpc.service = uint32_t(value);
            else if (field == 4)
                rpc.method = uint32_t(value);
        }
        else if (wire == 2)
        {
            // The length is compared with the bytes left, so a length running past the end rejects
            // the packet rather than reading beyond it.
            if (!GetVarint(bytes, at, value) || value > bytes.size() - at)
                return std::nullopt;
            if (field == 5)
                rpc.payload.assign(bytes.begin() + at, bytes.begin() + at + value);
            at += value;
        }
        else
        {
            // Any other wire type cannot be skipped here, so the bytes are rejected.
            return std::nullopt;
        }
    }
    return rpc;
}
} // namespace

Bytes AncPayload(uint8_t mode)
{
    return {0x22, 0x02, 0x68, mode};
}

std::optional<uint32_t> ChannelAddress(uint32_t channel)
{
    static const uint32_t addresses[] = {0xa80, 0xe80, 0x1680, 0x1280, 0x1a80,
                                         0xb40, 0xf40, 0x1740, 0x1340, 0x1b40};
    // Only channels 18 through 27 have an address, indexed from 18. Any other channel has none.
    if (channel < 18 || channel > 27)
        return std::nullopt;
    return addresses[channel - 18];
}

Bytes EncodeRpc(const Rpc& rpc)
{
    Bytes out;
    // Fields equal to zero are left out, as in proto3 encoding, so DecodeRpc reads them back as
    // zero.
    auto varintField = [&](uint8_t key, uint32_t value) {
        if (value == 0)
            return;
        out.push_back(key);
        PutVarint(out, value);
    };
    auto fixedField = [&](uint8_t key, uint32_t value) {
        if (value == 0)
            return;
        out.insert(out.end(), {key, uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)});
    };
    // Each key is the field number shifted left by three plus the wire type, matching DecodeRpc:
    // 0x08 is field 1 as a varint, 0x1d is field 3 as fixed32, and 0x2a is field 5 as
    // length-delimited.
    varintField(0x08, rpc.type);
    varintField(0x10, rpc.channel);
    fixedField(0x1d, rpc.service);
    fixedField(0x25, rpc.method);
    if (!rpc.payload.empty())
    {
        out.push_back(0x2a);
        PutVarint(out, rpc.payload.size());
        out.insert(out.end(), rpc.payload.begin(), rpc.payload.end());
    }
    varintField(0x30, rpc.status);
    varintField(0x38, rpc.callId);
    return out;
}

Bytes Frame(uint32_t address, uint8_t control, const Bytes& payload)
{
    Bytes content;
    // Seven bits per byte in bits 1..7, bit 0 set on the last byte.
    while (address >= 0x80)
    {
        // As an example, 0xa80 becomes 0x00 and then 0x2b: the low seven bits are 0, and 2688 >> 7
        // = 21 gives 21 << 1 | 1 = 0x2b.
        content.push_back(uint8_t((address & 0x7f) << 1));
        address >>= 7;
    }
    content.push_back(uint8_t(address << 1 | 1));
    content.push_back(control);
    content.insert(content.end(), payload.begin(), payload.end());
    // The CRC32 covers the address, control and payload, and is appended low byte first before any
    // byte stuffing.
    const uLong check = crc32(0, content.data(), uInt(content.size()));
    for (int i = 0; i < 4; ++i)
        content.push_back(uint8_t(check >> (8 * i)));

    Bytes wire = {0x7e};
    for (uint8_t byte : content)
    {
        // The delimiter and escape bytes are escaped with 0x7d and XOR 0x20, so 0x7e goes on the
        // wire as 0x7d 0x5e. OnBytes reverses this.
        if (byte == 0x7d || byte == 0x7e)
            wire.insert(wire.end(), {0x7d, uint8_t(byte ^ 0x20)});
        else
            wire.push_back(byte);
    }
    wire.push_back(0x7e);
    return wire;
}

Bytes RpcFrame(const Rpc& rpc)
{
    // A channel without an address is framed with the address of channel 18.
    return Frame(ChannelAddress(rpc.channel).value_or(0xa80), 3, EncodeRpc(rpc));
}

Bytes Answer(uint8_t type, uint32_t channel, uint32_t method, const Bytes& payload, uint32_t callId)
{
    // Answers always name the Maestro service with status 0. A callId of 0 is left out of the
    // encoding.
    return RpcFrame({type, channel, Maestro, method, payload, 0, callId});
}
} // namespace PixelBytes

using namespace PixelBytes;

SimulatedPixelBuds::SimulatedPixelBuds(const std::string& emulationDir, const std::string& address)
    : peer(SimulatedPeer::Rfcomm(emulationDir, address, "25e97ff7-24ce-4c4c-8951-f764a708f7b5"))
{
    // The handlers capture this and run on the peer's thread, so the destructor must stop that
    // thread before members go.
    peer->SetHandlers([this] { OnConnected(); }, [this](const Bytes& bytes) { OnBytes(bytes); });
}

SimulatedPixelBuds::~SimulatedPixelBuds()
{
    // The streaming thread is ended first, so it cannot write through the peer while the peer
    // stops.
    StopStreaming();
    // No reply may be under way while this object goes.
    peer->Stop();
}

void SimulatedPixelBuds::AnswerProbesOn(std::optional<uint32_t> channel)
{
    std::lock_guard lock(mutex);
    probeChannel = channel;
}

void SimulatedPixelBuds::SetBattery(const Bytes& payload)
{
    std::lock_guard lock(mutex);
    battery = payload;
}

void SimulatedPixelBuds::SetAncMode(std::optional<uint8_t> mode)
{
    std::lock_guard lock(mutex);
    ancMode = mode;
}

void SimulatedPixelBuds::SetWrites(Writes value)
{
    std::lock_guard lock(mutex);
    writes = value;
}

uint32_t SimulatedPixelBuds::StreamChannel()
{
    std::lock_guard lock(mutex);
    // Until a probe is answered on a channel that has an address, streams go out on channel 18.
    return answeredChannel.value_or(18);
}

bool SimulatedPixelBuds::StreamBattery(const Bytes& payload)
{
    return Write({Answer(StreamType, StreamChannel(), BatteryState, payload)});
}

bool SimulatedPixelBuds::StreamAnc(uint8_t mode)
{
    return Write({Answer(StreamType, StreamChannel(), SettingUpdates, AncPayload(mode))});
}

bool SimulatedPixelBuds::SendRaw(const Bytes& bytes)
{
    return peer->Send(bytes);
}

bool SimulatedPixelBuds::Write(const std::vector<Bytes>& frames)
{
    Writes style;
    {
        std::lock_guard lock(mutex);
        // The style is copied and the lock released before sending, because Split waits on the
        // service to read, and OnBytes needs the mutex meanwhile.
        style = writes;
    }
    // Replies and streams come from different threads; their pieces never mix.
    std::lock_guard writing(writeMutex);
    bool ok = true;
    switch (style)
    {
    case Writes::Whole:
        for (const auto& frame : frames)
            ok = peer->Send(frame) && ok;
        break;
    case Writes::Split:
        // Each piece waits until the service has read the one before, so the
        // pieces reach it in reads of their own.
        for (const auto& frame : frames)
            for (size_t at = 0; at < frame.size(); at += 5)
                ok = peer->Send(Bytes(frame.begin() + at, frame.begin() + std::min(frame.size(), at + 5))) &&
                     peer->WaitUntilRead() && ok;
        break;
    case Writes::Joined: {
        Bytes all;
        for (const auto& frame : frames)
            all.insert(all.end(), frame.begin(), frame.end());
        // An empty list sends nothing and counts as success.
        ok = all.empty() || peer->Send(all);
        break;
    }
    }
    return ok;
}

void SimulatedPixelBuds::StartStreaming()
{
    std::lock_guard lock(streamMutex);
    if (streaming)
        return;
    streaming = true;
    streamThread = std::thread([this] {
        // The counter wraps at 256. Odd turns send the full-battery payload and even turns the
        // no-case payload, while the ANC mode cycles 1, 2, 3, 4.
        for (uint8_t i = 0;; ++i)
        {
            {
                std::unique_lock lock(streamMutex);
                // A short pause between packets; the flag ends it at once.
                if (streamWake.wait_for(lock, std::chrono::microseconds(200), [this] { return !streaming; }))
                    return;
            }
            // The channel is read on each turn, so a new probe answer moves the stream to the new
            // channel.
            const uint32_t channel = StreamChannel();
            Write({Answer(StreamType, channel, BatteryState, i % 2 ? BatteryFull : BatteryNoCase),
                   Answer(StreamType, channel, SettingUpdates, AncPayload(uint8_t(1 + i % 4)))});
        }
    });
}

void SimulatedPixelBuds::StopStreaming()
{
    {
        std::lock_guard lock(streamMutex);
        // The flag is cleared under streamMutex and then notified, so the thread's 200 µs wait
        // returns true at once and the thread exits.
        streaming = false;
    }
    streamWake.notify_all();
    if (streamThread.joinable())
        streamThread.join();
}

void SimulatedPixelBuds::DropLink()
{
    peer->DropLink();
}

void SimulatedPixelBuds::LoseLink(int error, BluetoothKernel::Loss when)
{
    peer->LoseLink(error, when);
}

bool SimulatedPixelBuds::WaitForConnectionCount(int count, std::chrono::milliseconds timeout)
{
    return peer->WaitForConnection(count, timeout);
}

bool SimulatedPixelBuds::WaitForDisconnect(std::chrono::milliseconds timeout)
{
    return peer->WaitForDisconnect(timeout);
}

bool SimulatedPixelBuds::IsConnected()
{
    return peer->IsConnected();
}

int SimulatedPixelBuds::ConnectionCount()
{
    return peer->Connections();
}

SimulatedPixelBuds::Bytes SimulatedPixelBuds::ReceivedBytes()
{
    return peer->Bytes();
}

std::vector<SimulatedPixelBuds::Received> SimulatedPixelBuds::ReceivedFrames()
{
    std::lock_guard lock(mutex);
    return received;
}

std::vector<Rpc> SimulatedPixelBuds::ReceivedRpcs(uint32_t method, int connection)
{
    std::lock_guard lock(mutex);
    std::vector<Rpc> rpcs;
    for (const auto& r : received)
        if (r.valid && (method == 0 || r.rpc.method == method) && (connection == 0 || r.connection == connection))
            rpcs.push_back(r.rpc);
    return rpcs;
}

void SimulatedPixelBuds::ClearReceived()
{
    // The unstuffing state is kept, so a frame that is half received still completes after
    // clearing.
    peer->ClearReceived();
    std::lock_guard lock(mutex);
    received.clear();
}

bool SimulatedPixelBuds::WaitForRpcs(size_t count, uint32_t method, int connection, std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] {
        return size_t(std::count_if(received.begin(), received.end(), [&](const Received& r) {
                   return r.valid && (method == 0 || r.rpc.method == method) &&
                          (connection == 0 || r.connection == connection);
               })) >= count;
    });
}

void SimulatedPixelBuds::OnConnected()
{
    // A new link: nothing of the old one's last frame carries over, and the
    // channel is found again.
    std::lock_guard lock(mutex);
    ++currentConnection;
    inFrame = false;
    escaped = false;
    frame.clear();
    answeredChannel.reset();
}

void SimulatedPixelBuds::OnBytes(const Bytes& bytes)
{
    std::vector<Bytes> replies;
    {
        std::lock_guard lock(mutex);
        for (uint8_t byte : bytes)
        {
            // Each 0x7e both ends the frame in progress and opens the next. Repeated delimiters
            // yield no empty frames.
            if (byte == 0x7e)
            {
                if (inFrame && !frame.empty())
                    OnFrame(currentConnection, frame, replies);
                inFrame = true;
                escaped = false;
                frame.clear();
            }
            else if (!inFrame)
            {
                // Bytes before the first delimiter on a link are discarded.
                continue;
            }
            else if (byte == 0x7d)
            {
                // The state is kept in members, so an escape split across two chunks still
                // unstuffs correctly.
                escaped = true;
            }
            else
            {
                frame.push_back(escaped ? byte ^ 0x20 : byte);
                escaped = false;
            }
        }
    }
    // Replies are written after the lock is released, since Write may block until the service
    // reads. An empty list writes nothing.
    changed.notify_all();
    Write(replies);
}

void SimulatedPixelBuds::OnFrame(int connection, const Bytes& unstuffed, std::vector<Bytes>& replies)
{
    // Called with the mutex held.
    Received r{connection, 0, 0, false, {}};
    // Six bytes is the smallest frame: one address byte, the control byte and four CRC bytes.
    // Shorter frames are still recorded, with valid left false.
    if (unstuffed.size() >= 6)
    {
        const size_t contentSize = unstuffed.size() - 4;
        uint32_t check = 0;
        for (int i = 0; i < 4; ++i)
            check |= uint32_t(unstuffed[contentSize + i]) << (8 * i);
        size_t at = 0;
        int shift = 0;
        bool ended = false;
        // At most five address bytes (35 bits) are read. An address that does not end inside the
        // content is rejected.
        while (at < contentSize && !ended && shift < 35)
        {
            r.address |= uint32_t(unstuffed[at] >> 1) << shift;
            ended = unstuffed[at++] & 1;
            shift += 7;
        }
        // A frame needs a correct CRC, an ended address and a control byte after it before its RPC
        // is decoded.
        if (check == crc32(0, unstuffed.data(), uInt(contentSize)) && ended && at < contentSize)
        {
            r.control = unstuffed[at];
            auto rpc = DecodeRpc(Bytes(unstuffed.begin() + at + 1, unstuffed.begin() + contentSize));
            if (rpc)
            {
                r.valid = true;
                r.rpc = *rpc;
            }
        }
    }
    received.push_back(r);
    // Frames are recorded whether or not they are valid. Only valid control-3 Maestro requests get
    // a reply.
    if (r.valid && r.control == 3 && r.rpc.type == RequestType && r.rpc.service == Maestro)
        Reply(r.rpc, replies);
}

void SimulatedPixelBuds::Reply(const Rpc& rpc, std::vector<Bytes>& replies)
{
    // Called with the mutex held.
    switch (rpc.method)
    {
    case GetSoftwareInfo:
        // Without a probe channel, probes get no reply.
        if (!probeChannel)
            return;
        // The reply goes out on the probe channel, not the request's channel. It becomes the
        // stream channel only when that channel has an address.
        if (ChannelAddress(*probeChannel))
            answeredChannel = *probeChannel;
        replies.push_back(Answer(ResponseType, *probeChannel, GetSoftwareInfo, {0x0a, 0x03, '1', '.', '0'}, rpc.callId));
        return;
    case BatteryState:
        // An empty battery payload leaves the request unanswered.
        if (!battery.empty())
            replies.push_back(Answer(ResponseType, rpc.channel, BatteryState, battery, rpc.callId));
        return;
    case SettingUpdates:
        if (ancMode)
            replies.push_back(Answer(StreamType, rpc.channel, SettingUpdates, AncPayload(*ancMode), rpc.callId));
        return;
    case ReadSetting:
        if (ancMode && rpc.payload == ReadAncPayload)
            replies.push_back(Answer(ResponseType, rpc.channel, ReadSetting, AncPayload(*ancMode), rpc.callId));
        return;
    case WriteSetting:
        // {4: {13: mode}}: the earbuds take the mode and report it as an update.
        if (ancMode && rpc.payload.size() == 4 && rpc.payload[0] == 0x22 && rpc.payload[1] == 0x02 &&
            rpc.payload[2] == 0x68)
        {
            ancMode = rpc.payload[3];
            // The update carries no callId, so it is encoded without one.
            replies.push_back(Answer(StreamType, rpc.channel, SettingUpdates, AncPayload(*ancMode)));
        }
        return;
    default:
        return;
    }
}
} // namespace HushwaverRigs
