#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace HushwaverCore
{
// How the AirPods capabilities read a "SetCapabilities" request: the member
// named key of the "capabilities" object must be {"selected": value}.
//
// A "capabilities" value that is not an object, or has no member key, gives
// nothing without a word: the request is not for this capability. Anything
// else that does not fit gives nothing after one Error line, "Error: ",
// logName, "::SetFromJson" and what was wrong; nothing is then to be sent.

// The two families of switches word their error differently.
enum class AapBooleanWording
{
    AnBoolean, // "... got no value or value is not an boolean"
    ABoolean,  // "... got no value or value is not a boolean"
};

// "selected" must be a JSON boolean (not 0 or 1).
std::optional<bool> ReadSelectedBoolean(const nlohmann::json& capabilities, const std::string& key,
                                        const std::string& logName, AapBooleanWording wording);

// "selected" must be a JSON integer, signed or unsigned (not a boolean, not a
// floating-point number even when whole): "got no value or value is not an
// integer". It must then fit an int and lie in lowest..highest, and pass
// isOption when given: "got unexpected option: <the number as sent>". A
// number beyond 32 bits is never wrapped into range.
std::optional<int> ReadSelectedInteger(const nlohmann::json& capabilities, const std::string& key,
                                       const std::string& logName, int lowest, int highest,
                                       const std::function<bool(int)>& isOption = nullptr);

// "selected" must be a JSON object, whose members the capability then checks
// itself: "got no selected object". Points into capabilities.
const nlohmann::json* ReadSelectedObject(const nlohmann::json& capabilities, const std::string& key,
                                         const std::string& logName);

// A member of a selected object that must be a JSON integer, signed or
// unsigned (not a boolean, not a floating-point number even when whole).
bool IsInteger(const nlohmann::json& members, const char* member);

// A percentage of a selected object, a JSON integer: itself when it lies in
// 0..100, else nothing (a negative number counts as above 100).
std::optional<int> ToPercent(const nlohmann::json& number);

// The member named key of the "capabilities" object; null when the request
// is not for this capability (not an object, or no such member).
const nlohmann::json* FindRequestFor(const nlohmann::json& capabilities, const std::string& key);

// A JSON integer as an int; nothing when it is not an integer or does not
// fit 32 bits (never wrapped into range).
std::optional<int> ToInt32(const nlohmann::json& number);
} // namespace HushwaverCore
