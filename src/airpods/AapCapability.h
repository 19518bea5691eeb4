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

    // One received AAP packet, on the client's reader thread.
    virtual void OnAapData(const std::vector<uint8_t>& packet) = 0;

protected:
    void SendRequest(const AapRequest& request);

    AapDevice& device;
};
} // namespace HushwaverCore
