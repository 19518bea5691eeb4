/*
 * Ties a capability to its AirPods device: every AAP packet the device receives reaches OnAapData,
 * and a stop of the device's client resets the capability and reports it changed.
 */
#include "airpods/AapCapability.h"

#include "airpods/AapDevice.h"

namespace HushwaverCore
{
AapCapability::AapCapability(const std::string& name, bool readonly, AapDevice& device)
    : Capability(name, readonly), device(device)
{
    ListenUntilEnd(device.AapDataReceived.SubscribeScoped(
        [this](unsigned long, const std::vector<uint8_t>& packet) { OnAapData(packet); }));
    ListenUntilEnd(device.ClientStateChanged.SubscribeScoped([this](unsigned long, ClientState state) {
        if (state != ClientState::Stopped)
            return;
        // Reset comes before Changed, so listeners read the cleared state.
        Reset();
        Changed.Fire(*this);
    }));
}

void AapCapability::SetFromJson(const nlohmann::json&)
{
}

void AapCapability::SendRequest(const AapRequest& request)
{
    device.SendRequest(request);
}
} // namespace HushwaverCore
