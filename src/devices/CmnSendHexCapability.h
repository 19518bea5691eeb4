#pragma once

#include <string>

#include "devices/Capability.h"

namespace HushwaverCore
{
class Device;

// True for a non-empty text of even length made of 0-9, a-f and A-F only.
bool IsHexString(const std::string& text);

// "sendHex": sends the bytes of a hexadecimal text to the headset as they are.
// No device kind creates it: it would give any client of the API raw access
// to the headset. It never becomes available.
class CmnSendHexCapability : public Capability
{
public:
    explicit CmnSendHexCapability(Device& device);

    nlohmann::json GetValueJson() const override;
    void SetFromJson(const nlohmann::json& capabilities) override;

private:
    Device& device;
};
} // namespace HushwaverCore
