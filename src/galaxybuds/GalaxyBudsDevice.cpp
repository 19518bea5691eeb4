/*
 * Assembles a Galaxy Buds device and carries its traffic through a GalaxyBudsPacket. Create
 * attaches the codec, battery and noise-control capabilities in that order. It then gives the
 * client the RFCOMM UUID that GetRfcommUuid picks for the model, and calls Init only after all of
 * these are in place. Incoming bytes are unwrapped by the packet and passed on through
 * ResponseDataReceived, and outgoing requests are wrapped by the same packet before SendData.
 */
#include "galaxybuds/GalaxyBudsDevice.h"

#include "bluetooth/Client.h"
#include "bluetooth/DBusDeviceInfo.h"
#include "devices/CmnBluetoothCodecCapability.h"
#include "galaxybuds/GalaxyBudsHelper.h"
#include "galaxybuds/GalaxyBudsKind.h"
#include "galaxybuds/capabilities/GalaxyBudsAncCapability.h"
#include "galaxybuds/capabilities/GalaxyBudsBatteryCapability.h"

namespace HushwaverCore
{
std::shared_ptr<GalaxyBudsDevice> GalaxyBudsDevice::Create(const std::shared_ptr<DBusDeviceInfo>& deviceInfo,
                                                           const DeviceServices& services, uint16_t model)
{
    auto device = MakeShared<GalaxyBudsDevice>(deviceInfo, services, model);
    device->capabilities.push_back(std::make_unique<CmnBluetoothCodecCapability>(*device));
    device->capabilities.push_back(std::make_unique<GalaxyBudsBatteryCapability>(*device));
    device->capabilities.push_back(std::make_unique<GalaxyBudsAncCapability>(*device));
    device->client = std::make_unique<Client>(deviceInfo->GetAddress(),
                                              GalaxyBudsHelper::GetRfcommUuid(static_cast<GalaxyBudsModel>(model)));
    device->Init();
    return device;
}

GalaxyBudsDevice::GalaxyBudsDevice(const std::shared_ptr<DBusDeviceInfo>& deviceInfo, const DeviceServices& services,
                                   uint16_t model)
    : Device(GalaxyBudsKind, deviceInfo, services), model(model)
{
    // The packet is set up for the model in the constructor, before Create builds the client.
    packet.Init(model);
}

void GalaxyBudsDevice::OnDataReceived(const std::vector<uint8_t>& data)
{
    // Data the packet cannot turn into a message is dropped without firing the event.
    if (auto message = packet.Extract(data))
        ResponseDataReceived.Fire(*message);
}

uint16_t GalaxyBudsDevice::GetProductId()
{
    return model;
}

void GalaxyBudsDevice::SendRequest(const GalaxyBudsRequest& request)
{
    SendData(packet.Encode(request.messageId, request.payload));
}
} // namespace HushwaverCore
