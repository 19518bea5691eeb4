#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/Event.h"
#include "devices/Capability.h"

namespace HushwaverCore
{
class AapDevice;
class AapRequest;

// The base of every capability of an AirPods device: it receives every packet
// the earbuds send, forgets its state when the device's client stops, and
// sends commands through the device.
class AapCapability : public Capability
{
public:
    AapCapability(const std::string& name, bool readonly, AapDevice& device);

    void SetFromJson(const nlohmann::json& capabilities) override;
    // No packet or state change reaches it any more.
    void End() override;

    // One received AAP packet, on the client's reader thread.
    virtual void OnAapData(const std::vector<uint8_t>& packet) = 0;

protected:
    void SendRequest(const AapRequest& request);
    // Releases both listeners now, for a subclass whose destructor must stop
    // threads of its own first: once this returns, no packet or state change
    // reaches it any more.
    void ReleaseDeviceListeners();

    AapDevice& device;

private:
    // Released only after the subclass has gone, which is safe: the device
    // stops its client and its reconnects before it destroys any capability.
    Subscription packets;
    Subscription clientStates;
};
} // namespace HushwaverCore
