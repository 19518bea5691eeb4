/*
 * Reads one capability's part of a "SetCapabilities" request and checks it before anything is
 * sent. FindRequestFor and FindSelected locate the member and its "selected" value, and keep a
 * request meant for another capability (silent) apart from a malformed one (logged). The
 * ReadSelected functions then check the type and, for integers, the range through ToInt32.
 * IsInteger and ToPercent check the members of an object that ReadSelectedObject hands back.
 */
#include "airpods/capabilities/AapSelected.h"

#include <cstdint>
#include <limits>

#include "core/Logger.h"

namespace HushwaverCore
{
const nlohmann::json* FindRequestFor(const nlohmann::json& capabilities, const std::string& key)
{
    // A "capabilities" value that is not an object is treated like a missing member, so callers
    // never log an error for it.
    if (!capabilities.is_object())
        return nullptr;
    const auto member = capabilities.find(key);
    return member == capabilities.end() ? nullptr : &*member;
}

namespace
{
// Nothing when the request is not for key; else its "selected" value, or
// null when the member is not {"selected": ...}.
std::optional<const nlohmann::json*> FindSelected(const nlohmann::json& capabilities, const std::string& key)
{
    const nlohmann::json* member = FindRequestFor(capabilities, key);
    if (member == nullptr)
        return std::nullopt;
    // Returned as a held null, distinct from std::nullopt, so the caller logs an error rather than
    // staying silent.
    const nlohmann::json* malformed = nullptr;
    if (!member->is_object())
        return malformed;
    const auto selected = member->find("selected");
    return selected == member->end() ? malformed : &*selected;
}
} // namespace

std::optional<int> ToInt32(const nlohmann::json& number)
{
    if (!number.is_number_integer())
        return std::nullopt;
    // Integers above the int64 range are held unsigned, and reading them through get<int64_t>
    // would wrap them, so they are compared as uint64. Example: 4294967297 is refused and never
    // becomes 1.
    if (number.is_number_unsigned())
    {
        const auto value = number.get<uint64_t>();
        if (value > static_cast<uint64_t>(std::numeric_limits<int>::max()))
            return std::nullopt;
        return static_cast<int>(value);
    }
    const auto value = number.get<int64_t>();
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(value);
}

std::optional<bool> ReadSelectedBoolean(const nlohmann::json& capabilities, const std::string& key,
                                        const std::string& logName, AapBooleanWording wording)
{
    const auto selected = FindSelected(capabilities, key);
    if (!selected)
        return std::nullopt;
    // A number such as 1 or 0 is not a boolean here and gets the error line.
    if (*selected != nullptr && (*selected)->is_boolean())
        return (*selected)->get<bool>();
    if (wording == AapBooleanWording::AnBoolean)
        Logger::Log(LogLevel::Error, "Error: %s::SetFromJson got no value or value is not an boolean",
                    logName.c_str());
    else
        Logger::Log(LogLevel::Error, "Error: %s::SetFromJson got no value or value is not a boolean",
                    logName.c_str());
    return std::nullopt;
}

std::optional<int> ReadSelectedInteger(const nlohmann::json& capabilities, const std::string& key,
                                       const std::string& logName, int lowest, int highest,
                                       const std::function<bool(int)>& isOption)
{
    const auto found = FindSelected(capabilities, key);
    if (!found)
        return std::nullopt;
    const nlohmann::json* selected = *found;
    // A whole floating-point value such as 2.0 already fails here, before any range check.
    if (selected == nullptr || !selected->is_number_integer())
    {
        Logger::Log(LogLevel::Error, "Error: %s::SetFromJson got no value or value is not an integer",
                    logName.c_str());
        return std::nullopt;
    }
    const std::optional<int> value = ToInt32(*selected);
    // isOption is only asked about an int already in lowest..highest. Example with -1..2 and a
    // nonzero test: 0 is in range but refused, and 3 is out of range; both log "unexpected
    // option".
    if (!value || *value < lowest || *value > highest || (isOption != nullptr && !isOption(*value)))
    {
        // The number exactly as the client sent it, also beyond 32 bits.
        Logger::Log(LogLevel::Error, "Error: %s::SetFromJson got unexpected option: %s", logName.c_str(),
                    selected->dump().c_str());
        return std::nullopt;
    }
    return value;
}

const nlohmann::json* ReadSelectedObject(const nlohmann::json& capabilities, const std::string& key,
                                         const std::string& logName)
{
    const auto selected = FindSelected(capabilities, key);
    if (!selected)
        return nullptr;
    // The pointer refers into capabilities, so it stays valid only as long as that request does.
    if (*selected != nullptr && (*selected)->is_object())
        return *selected;
    Logger::Log(LogLevel::Error, "Error: %s::SetFromJson got no selected object", logName.c_str());
    return nullptr;
}

bool IsInteger(const nlohmann::json& members, const char* member)
{
    const auto found = members.find(member);
    return found != members.end() && found->is_number_integer();
}

std::optional<int> ToPercent(const nlohmann::json& number)
{
    // Expects a JSON integer. A negative one becomes a huge uint64: -1 turns into
    // 18446744073709551615 and is refused as above 100.
    const auto value = number.is_number_unsigned() ? number.get<uint64_t>() : static_cast<uint64_t>(number.get<int64_t>());
    if (value > 100)
        return std::nullopt;
    return static_cast<int>(value);
}
} // namespace HushwaverCore
