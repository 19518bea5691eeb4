/*
 * Runs the pw_rpc session of one pair of earbuds. The constructor prepares three identical probe
 * frames on the default channel as start data. OnDataReceived decodes HDLC frames under rpcMutex
 * and handles each packet after releasing it. The first GetSoftwareInfo response on a channel in
 * the table fixes maestroChannel, which ends the probing and triggers the initial requests.
 * SendRpc then addresses requests to that channel with increasing call ids. Any client state other
 * than Connected clears the decoder, the channel and the call ids, so a new connection probes
 * again.
 */
#include "pixelbuds/PixelBudsDevice.h"

#include "bluetooth/Client.h"
#include "bluetooth/DBusDeviceInfo.h"
#include "core/Logger.h"
#include "devices/CmnBluetoothCodecCapability.h"
#include "pixelbuds/Maestro.h"
#include "pixelbuds/capabilities/PixelBudsAncCapability.h"
#include "pixelbuds/capabilities/PixelBudsBatteryCapability.h"
#include "pixelbuds/PixelBudsHelper.h"
#include "pixelbuds/PixelBudsKind.h"
#include "pixelbuds/Protobuf.h"

namespace HushwaverCore
{
namespace
{
// The control byte of every frame this device sends. Received frames with any other control byte
// are logged and skipped.
constexpr uint8_t RpcControl = 3;
constexpr uint32_t ProbeCallId = 0xffffffff;
constexpr int ProbeCount = 3;
constexpr uint32_t AncSetting = 13;
constexpr uint32_t ReadSettingField = 4;
} // namespace

std::shared_ptr<PixelBudsDevice> PixelBudsDevice::Create(const std::shared_ptr<DBusDeviceInfo>& deviceInfo,
                                                         const DeviceServices& services, uint16_t productId)
{
    auto device = MakeShared<PixelBudsDevice>(deviceInfo, services, productId);
    device->capabilities.push_back(std::make_unique<CmnBluetoothCodecCapability>(*device));
    device->capabilities.push_back(std::make_unique<PixelBudsBatteryCapability>(*device));
    device->capabilities.push_back(std::make_unique<PixelBudsAncCapability>(*device));
    // The client is created after the capabilities and before Init. For a product outside the
    // known range, GetRfcommUuid gives an empty UUID.
    device->client = std::make_unique<Client>(deviceInfo->GetAddress(), PixelBudsHelper::GetRfcommUuid(productId));
    device->Init();
    return device;
}

PixelBudsDevice::PixelBudsDevice(const std::shared_ptr<DBusDeviceInfo>& deviceInfo, const DeviceServices& services,
                                 uint16_t productId)
    : Device(PixelBudsKind, deviceInfo, services), productId(productId)
{
    startData = BuildStartData();
    clientStates = ClientStateChanged.SubscribeScoped([this](unsigned long, ClientState state) {
        if (state != ClientState::Connected)
            ResetRpcState();
    });
}

std::vector<std::vector<uint8_t>> PixelBudsDevice::BuildStartData()
{
    PwRpcPacket probe;
    probe.type = static_cast<uint8_t>(PwRpcPacketType::Request);
    probe.channelId = MaestroAddress::GetDefaultChannel();
    probe.serviceId = MaestroServiceId;
    probe.methodId = MaestroMethod::GetSoftwareInfo;
    probe.callId = ProbeCallId;
    // The default channel 18 is in the table, so FromChannel has a value here.
    const HdlcFrame frame{*MaestroAddress::FromChannel(probe.channelId), RpcControl, probe.Encode()};
    // ProbeCount copies of one and the same encoded frame.
    return std::vector<std::vector<uint8_t>>(ProbeCount, Hdlc::Encode(frame));
}

bool PixelBudsDevice::IsStartDataNoLongerNeeded()
{
    std::lock_guard lock(rpcMutex);
    return maestroChannel.has_value();
}

uint16_t PixelBudsDevice::GetVendorId()
{
    return PixelBudsHelper::VendorId;
}

uint16_t PixelBudsDevice::GetProductId()
{
    return productId;
}

void PixelBudsDevice::OnDataReceived(const std::vector<uint8_t>& data)
{
    std::vector<HdlcFrame> frames;
    {
        std::lock_guard lock(rpcMutex);
        // Only decoding happens under the lock. std::mutex is not recursive, and HandleRpcPacket
        // and SendRpc take rpcMutex themselves, so handling the frames while holding it would
        // deadlock.
        frames = hdlcDecoder.Extract(data);
    }
    for (const auto& frame : frames)
    {
        if (frame.control != RpcControl)
        {
            Logger::Log(LogLevel::Debug, "%s: unexpected hdlc control byte %d", GetName().c_str(), frame.control);
            continue;
        }
        if (auto packet = PwRpcPacket::Decode(frame.payload))
            HandleRpcPacket(*packet);
        else
            Logger::Log(LogLevel::Debug, "%s: hdlc frame does not hold a valid rpc packet", GetName().c_str());
    }
}

void PixelBudsDevice::HandleRpcPacket(const PwRpcPacket& packet)
{
    const std::string name = GetName();
    Logger::Log(LogLevel::Trace, "%s: %s", name.c_str(), packet.ToString().c_str());

    // Only a GetSoftwareInfo response from the Maestro service can resolve the channel. Every
    // packet, this one included, is still fired below.
    if (packet.type == static_cast<uint8_t>(PwRpcPacketType::Response) && packet.serviceId == MaestroServiceId &&
        packet.methodId == MaestroMethod::GetSoftwareInfo)
    {
        bool resolved = false;
        bool known = true;
        {
            std::lock_guard lock(rpcMutex);
            // Answers to the remaining probes find the channel already set and change nothing,
            // without logging.
            if (!maestroChannel)
            {
                // An answer on a channel outside the table only produces a warning. The channel
                // stays unresolved, so a later probe answer can still resolve it.
                known = MaestroAddress::FromChannel(packet.channelId).has_value();
                if (known)
                {
                    maestroChannel = packet.channelId;
                    resolved = true;
                }
            }
        }
        if (resolved)
        {
            Logger::Log(LogLevel::Info, "%s: maestro channel resolved: %u", name.c_str(), packet.channelId);
            // Called after the lock is released, because each SendRpc locks rpcMutex again.
            RequestInitialState();
        }
        else if (!known)
        {
            Logger::Log(LogLevel::Warning, "%s: ignoring GetSoftwareInfo answer on unknown maestro channel %u",
                        name.c_str(), packet.channelId);
        }
    }
    RpcPacketReceived.Fire(packet);
}

void PixelBudsDevice::RequestInitialState()
{
    std::vector<uint8_t> readAnc;
    // The ReadSetting request names setting AncSetting in field ReadSettingField. The battery and
    // update requests carry no payload.
    AppendVarintField(readAnc, ReadSettingField, AncSetting);
    SendRpc(MaestroMethod::BatteryState, {});
    SendRpc(MaestroMethod::SettingUpdates, {});
    SendRpc(MaestroMethod::ReadSetting, readAnc);
}

void PixelBudsDevice::SendRpc(uint32_t methodId, const std::vector<uint8_t>& payload)
{
    PwRpcPacket packet;
    {
        std::lock_guard lock(rpcMutex);
        // A request made before resolution is dropped, not queued, and it consumes no call id.
        if (!maestroChannel)
        {
            Logger::Log(LogLevel::Debug, "%s: rpc is not sent, maestro channel is unknown", GetName().c_str());
            return;
        }
        packet.type = static_cast<uint8_t>(PwRpcPacketType::Request);
        packet.channelId = *maestroChannel;
        packet.serviceId = MaestroServiceId;
        packet.methodId = methodId;
        packet.payload = payload;
        // Incremented under the lock, so concurrent senders get distinct ids.
        packet.callId = nextCallId++;
    }
    // Encoded and sent after the lock is released.
    SendPacket(packet);
}

void PixelBudsDevice::SendPacket(const PwRpcPacket& packet)
{
    const auto address = MaestroAddress::FromChannel(packet.channelId);
    if (!address)
    {
        Logger::Log(LogLevel::Error, "%s: no address for maestro channel %u", GetName().c_str(), packet.channelId);
        return;
    }
    SendData(Hdlc::Encode({*address, RpcControl, packet.Encode()}));
}

void PixelBudsDevice::ResetRpcState()
{
    std::lock_guard lock(rpcMutex);
    // Drops any half-received frame, so bytes from a lost link cannot prefix the first frame of
    // the next connection.
    hdlcDecoder.Reset();
    maestroChannel.reset();
    nextCallId = 1;
}
} // namespace HushwaverCore
