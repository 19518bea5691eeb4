#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/Event.h"
#include "devices/Device.h"
#include "pixelbuds/Hdlc.h"
#include "pixelbuds/PwRpcPacket.h"

namespace HushwaverCore
{
// The device of Google Pixel Buds: HDLC frames carrying pw_rpc packets of the
// "maestro_pw.Maestro" service over RFCOMM. At every start it probes for the
// Maestro channel the earbuds answer on (GetSoftwareInfo, up to three times),
// then asks for the battery and noise-control state; every received packet
// goes to the capabilities through RpcPacketReceived. Like every kind, it is
// torn down (client stopped first) before its members go, so a packet being
// read never meets a decoder or an event that is gone.
class PixelBudsDevice : public Device
{
public:
    // Builds the device with "bluetoothCodec", "battery" and "anc", in that
    // order, the three probes as start data and the RFCOMM client, then Init.
    static std::shared_ptr<PixelBudsDevice> Create(const std::shared_ptr<DBusDeviceInfo>& deviceInfo,
                                                   const DeviceServices& services, uint16_t productId);

    void OnDataReceived(const std::vector<uint8_t>& data) override;
    // True once the Maestro channel is known: the rest of the probes are skipped.
    bool IsStartDataNoLongerNeeded() override;
    uint16_t GetVendorId() override;  // 224, whatever BlueZ reports
    uint16_t GetProductId() override; // the product id the device was made for

    // Sends one request to the Maestro service on the resolved channel with
    // the next call id; dropped (logged at Debug) while no channel is known.
    void SendRpc(uint32_t methodId, const std::vector<uint8_t>& payload);

    // Every received packet, on the client's reader thread, after the device's own handling.
    Event<const PwRpcPacket&> RpcPacketReceived;

private:
    friend class Device; // builds it through Device::MakeShared

    PixelBudsDevice(const std::shared_ptr<DBusDeviceInfo>& deviceInfo, const DeviceServices& services,
                    uint16_t productId);

    static std::vector<std::vector<uint8_t>> BuildStartData();
    void HandleRpcPacket(const PwRpcPacket& packet);
    void RequestInitialState();
    void SendPacket(const PwRpcPacket& packet);
    void ResetRpcState();

    const uint16_t productId;
    // Guards the decoder, the channel and the call ids; never held while a
    // packet is handled, sent or fired.
    std::mutex rpcMutex;
    Hdlc::Decoder hdlcDecoder;
    std::optional<uint32_t> maestroChannel;
    uint32_t nextCallId = 1;
    // Subscribed before any capability: a lost link is forgotten here first.
    Subscription clientStates;
};
} // namespace HushwaverCore
