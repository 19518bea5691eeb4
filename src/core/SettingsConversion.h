#pragma once

#include <cstddef>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

namespace HushwaverCore
{
// Conversion of settings values between the stored TOML and the JSON that
// travels to and from the user interface. Pure functions: any thread may call
// them. Key material is not filtered here; callers leave it out.

// Deepest JSON value a client may hand in for a setting. A scalar has depth 0;
// every array or object adds one level around its deepest element, so [] is 1
// and {"a":[1]} is 2.
inline constexpr std::size_t MaxSettingsJsonDepth = 64;

// True when `value` is nested deeper than `limit` levels (as above). Never
// recurses deeper than limit + 1, so it is safe on hostile input of any depth.
// The request handler refuses a "SetSetting" value for which this holds.
bool JsonDepthExceeds(const nlohmann::json& value, std::size_t limit);

// TOML to JSON: booleans, integers, doubles and strings as they are, arrays and
// tables recursively, dates and times as null.
nlohmann::json TomlTableToJson(const toml::table& table);
nlohmann::json TomlNodeToJson(const toml::node& node);
// Null for a missing setting.
nlohmann::json TomlNodeToJson(const toml::node* node);

// JSON to TOML: objects become tables, arrays arrays, strings and booleans stay,
// signed and unsigned integers become 64-bit signed integers (unsigned values
// above INT64_MAX wrap to negative), floating point becomes double; null and
// binary values are skipped (no key, no array slot).
// A value nested deeper than MaxSettingsJsonDepth throws std::invalid_argument
// "JSON nested too deeply", so the conversion never recurses without bound;
// callers check JsonDepthExceeds first and treat the value as malformed.
//
// `object` must be a JSON object (callers check); anything else gives an
// empty table.
toml::table JsonObjectToTomlTable(const nlohmann::json& object);
// `array` must be a JSON array; anything else gives an empty array.
toml::array JsonArrayToTomlArray(const nlohmann::json& array);
// Throws std::invalid_argument "JSON root must be an object" unless `value` is
// an object; otherwise JsonObjectToTomlTable.
toml::table JsonToTomlTable(const nlohmann::json& value);
} // namespace HushwaverCore
