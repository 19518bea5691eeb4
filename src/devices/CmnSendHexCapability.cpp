/*
 * Decodes the hex text under this capability's "selected" member of a capabilities request into
 * bytes and passes them to the device's SendData, logging and dropping malformed input; it reports
 * no value of its own.
 */
#include "devices/CmnSendHexCapability.h"

#include <cstdint>
#include <vector>

#include "core/Hex.h"
#include "core/Logger.h"
#include "devices/Device.h"

namespace HushwaverCore
{
bool IsHexString(const std::string& text)
{
    // Empty or odd-length text is refused, since the decoding loop reads digits in pairs.
    if (text.empty() || text.size() % 2 != 0)
        return false;
    for (char c : text)
        if (HexDigit(c) < 0)
            return false;
    return true;
}

CmnSendHexCapability::CmnSendHexCapability(Device& device) : Capability("sendHex", false), device(device)
{
}

nlohmann::json CmnSendHexCapability::GetValueJson() const
{
    // Null: the capability keeps no state to report.
    return nullptr;
}

void CmnSendHexCapability::SetFromJson(const nlohmann::json& capabilities)
{
    // A request without this capability's member is ignored silently, not logged.
    if (!capabilities.is_object() || !capabilities.contains(name))
        return;
    const nlohmann::json& member = capabilities.at(name);
    if (!member.is_object() || !member.contains("selected") || !member.at("selected").is_string())
    {
        Logger::Log(LogLevel::Error, "Error: CmnSendHexCapability::SetFromJson got no value or value is not a string");
        return;
    }
    const std::string text = member.at("selected").get<std::string>();
    if (!IsHexString(text))
    {
        Logger::Log(LogLevel::Error, "Error: CmnSendHexCapability::SetFromJson got invalid hex data");
        return;
    }
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    // Each pair makes one byte, high digit first: "0aFF" gives 0*16+10 = 10, then 15*16+15 = 255;
    // the even length checked earlier keeps i + 1 in range.
    for (size_t i = 0; i < text.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(HexDigit(text[i]) * 16 + HexDigit(text[i + 1])));
    // Device::SendData drops the bytes on a device without a client.
    device.SendData(bytes);
}
} // namespace HushwaverCore
