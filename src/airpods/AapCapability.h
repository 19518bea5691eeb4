#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
    ~AapCapability() override;

    void SetFromJson(const nlohmann::json& capabilities) override;

    // One received AAP packet, on the client's reader thread.
    virtual void OnAapData(const std::vector<uint8_t>& packet) = 0;

protected:
    void SendRequest(const AapRequest& request);
    // Removes both listeners; every subclass destructor calls it first, so no
    // packet or state change reaches a half-destroyed capability. Idempotent.
    void DetachFromDevice();

    AapDevice& device;

private:
    unsigned long dataListenerId = 0;
    unsigned long stateListenerId = 0;
};
} // namespace HushwaverCore
