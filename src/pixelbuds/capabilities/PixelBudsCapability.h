#pragma once

#include <string>

#include "core/Event.h"
#include "devices/Capability.h"
#include "pixelbuds/PwRpcPacket.h"

namespace HushwaverCore
{
class PixelBudsDevice;
struct PixelBudsSetAnc;

// The base of every capability of a Pixel Buds device: it receives every
// packet the earbuds send, forgets its state when the device's client stops,
// and sends requests through the device.
class PixelBudsCapability : public Capability
{
public:
    PixelBudsCapability(const std::string& name, bool readonly, PixelBudsDevice& device);

    // One received packet, on the client's reader thread.
    virtual void OnRpcPacket(const PwRpcPacket& packet) = 0;

protected:
    // Sent on the resolved Maestro channel; dropped by the device while there is none.
    void SendRpc(const PixelBudsSetAnc& request);

    PixelBudsDevice& device;
};
} // namespace HushwaverCore
