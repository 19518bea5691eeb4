#pragma once

#include <string>

#include "core/Event.h"
#include "devices/Capability.h"
#include "galaxybuds/GalaxyBudsPacket.h"

namespace HushwaverCore
{
class GalaxyBudsDevice;

// The base of every capability of a Galaxy Buds device: it receives every
// message the earbuds send, forgets its state when the device's client stops
// (and fires Changed, so the user interface sees it go), and sends requests
// through the device.
class GalaxyBudsCapability : public Capability
{
public:
    GalaxyBudsCapability(const std::string& name, bool readonly, GalaxyBudsDevice& device);

    // One received message, on the client's reader thread.
    virtual void OnResponseData(const GalaxyBudsResponseData& response) = 0;

protected:
    void SendRequest(const GalaxyBudsRequest& request);

    GalaxyBudsDevice& device;
};
} // namespace HushwaverCore
