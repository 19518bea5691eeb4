/*
 * Wires each Pixel Buds capability to its device: every received packet goes to OnRpcPacket, and
 * when the client stops, the state is reset and Changed is fired so listeners see it cleared.
 * Requests go out through the device.
 */
#include "pixelbuds/capabilities/PixelBudsCapability.h"

#include "pixelbuds/PixelBudsDevice.h"
#include "pixelbuds/PixelBudsWatchers.h"

namespace HushwaverCore
{
PixelBudsCapability::PixelBudsCapability(const std::string& name, bool readonly, PixelBudsDevice& device)
    : Capability(name, readonly), device(device)
{
    ListenUntilEnd(device.RpcPacketReceived.SubscribeScoped(
        [this](unsigned long, const PwRpcPacket& packet) { OnRpcPacket(packet); }));
    ListenUntilEnd(device.ClientStateChanged.SubscribeScoped([this](unsigned long, ClientState state) {
        if (state != ClientState::Stopped)
            return;
        Reset();
        Changed.Fire(*this);
    }));
}

void PixelBudsCapability::SendRpc(const PixelBudsSetAnc& request)
{
    device.SendRpc(request.methodId, request.payload);
}
} // namespace HushwaverCore
