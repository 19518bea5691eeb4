#include "airpods/AapCapability.h"

#include "airpods/AapDevice.h"

namespace HushwaverCore
{
AapCapability::AapCapability(const std::string& name, bool readonly, AapDevice& device)
    : Capability(name, readonly), device(device)
{
    dataListenerId = device.AapDataReceived.Subscribe(
        [this](unsigned long, const std::vector<uint8_t>& packet) { OnAapData(packet); });
    stateListenerId = device.ClientStateChanged.Subscribe([this](unsigned long, ClientState state) {
        if (state != ClientState::Stopped)
            return;
        Reset();
        Changed.Fire(*this);
    });
}

AapCapability::~AapCapability()
{
    DetachFromDevice();
}

void AapCapability::DetachFromDevice()
{
    if (dataListenerId != 0)
        device.AapDataReceived.Unsubscribe(dataListenerId);
    if (stateListenerId != 0)
        device.ClientStateChanged.Unsubscribe(stateListenerId);
    dataListenerId = 0;
    stateListenerId = 0;
}

void AapCapability::SetFromJson(const nlohmann::json&)
{
}

void AapCapability::SendRequest(const AapRequest& request)
{
    device.SendRequest(request);
}
} // namespace HushwaverCore
