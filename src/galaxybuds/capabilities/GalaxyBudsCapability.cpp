/*
 * Ties each capability to its device. Every received message is routed to the subclass's
 * OnResponseData, and a stopped client resets the capability and fires Changed. Both subscriptions
 * last until the capability ends.
 */
#include "galaxybuds/capabilities/GalaxyBudsCapability.h"

#include "galaxybuds/GalaxyBudsDevice.h"

namespace HushwaverCore
{
GalaxyBudsCapability::GalaxyBudsCapability(const std::string& name, bool readonly, GalaxyBudsDevice& device)
    : Capability(name, readonly), device(device)
{
    ListenUntilEnd(device.ResponseDataReceived.SubscribeScoped(
        [this](unsigned long, const GalaxyBudsResponseData& response) { OnResponseData(response); }));
    ListenUntilEnd(device.ClientStateChanged.SubscribeScoped([this](unsigned long, ClientState state) {
        if (state != ClientState::Stopped)
            return;
        // Reset runs before Changed, so listeners read the cleared state.
        Reset();
        Changed.Fire(*this);
    }));
}

void GalaxyBudsCapability::SendRequest(const GalaxyBudsRequest& request)
{
    device.SendRequest(request);
}
} // namespace HushwaverCore
