/*
 * Converts settings values between nlohmann JSON and toml++ trees in both directions. JSON to TOML
 * goes through ObjectToTable and ArrayToArray, which call each other through ConvertJsonValue and
 * pass a depth that grows by one for each nested object or array. CheckDepth tests that depth on
 * entry, so recursion stops once it passes MaxSettingsJsonDepth. TOML to JSON runs through
 * TomlTableToJson and TomlNodeToJson, which recurse into each other. DepthExceeds measures nesting
 * on its own, bounded by its remaining budget.
 */
#include "core/SettingsConversion.h"

#include <cstdint>
#include <stdexcept>

namespace HushwaverCore
{
namespace
{
// Each array or object entered spends one level of remaining, and scalars never exceed. Example:
// [[1]] with remaining 1: the outer array recurses with 0, and the inner array is structured with
// nothing left, so the result is true (depth 2 > 1).
bool DepthExceeds(const nlohmann::json& value, std::size_t remaining)
{
    if (!value.is_structured())
        return false;
    // This is also true for an empty [] or {}, because the container itself counts as a level.
    if (remaining == 0)
        return true;
    for (const auto& element : value)
    {
        if (DepthExceeds(element, remaining - 1))
            return true;
    }
    return false;
}

// depth is the level of the container being built. Roots start at 1, so level 65 is the first one
// that throws.
void CheckDepth(std::size_t depth)
{
    if (depth > MaxSettingsJsonDepth)
        throw std::invalid_argument("JSON nested too deeply");
}

toml::table ObjectToTable(const nlohmann::json& object, std::size_t depth);
toml::array ArrayToArray(const nlohmann::json& array, std::size_t depth);

// Appends or inserts the converted value through `put`; skipped kinds call nothing.
template <typename Put>
void ConvertJsonValue(const nlohmann::json& value, std::size_t depth, Put&& put)
{
    using Type = nlohmann::json::value_t;
    switch (value.type())
    {
    // The child container sits one level below the current one, so its own CheckDepth sees depth +
    // 1.
    case Type::object: put(ObjectToTable(value, depth + 1)); break;
    case Type::array: put(ArrayToArray(value, depth + 1)); break;
    case Type::string: put(value.get_ref<const std::string&>()); break;
    case Type::boolean: put(value.get<bool>()); break;
    case Type::number_integer: put(value.get<int64_t>()); break;
    case Type::number_unsigned: put(static_cast<int64_t>(value.get<uint64_t>())); break;
    case Type::number_float: put(value.get<double>()); break;
    case Type::null:
    case Type::binary:
    case Type::discarded: break;
    }
}

toml::table ObjectToTable(const nlohmann::json& object, std::size_t depth)
{
    CheckDepth(depth);
    toml::table table;
    if (!object.is_object())
        return table;
    for (const auto& [name, member] : object.items())
        ConvertJsonValue(member, depth, [&, &memberName = name](auto&& node) {
            table.insert_or_assign(memberName, std::forward<decltype(node)>(node));
        });
    return table;
}

toml::array ArrayToArray(const nlohmann::json& array, std::size_t depth)
{
    CheckDepth(depth);
    toml::array result;
    if (!array.is_array())
        return result;
    for (const auto& element : array)
        ConvertJsonValue(element, depth, [&](auto&& node) { result.push_back(std::forward<decltype(node)>(node)); });
    return result;
}
} // namespace

bool JsonDepthExceeds(const nlohmann::json& value, std::size_t limit)
{
    return DepthExceeds(value, limit);
}

nlohmann::json TomlTableToJson(const toml::table& table)
{
    nlohmann::json object = nlohmann::json::object();
    // Each value goes through TomlNodeToJson. A date or time still keeps its key, with null as its
    // value.
    for (const auto& [key, node] : table)
        object[std::string(key.str())] = TomlNodeToJson(node);
    return object;
}

nlohmann::json TomlNodeToJson(const toml::node& node)
{
    switch (node.type())
    {
    case toml::node_type::table: return TomlTableToJson(*node.as_table());
    case toml::node_type::array:
    {
        nlohmann::json array = nlohmann::json::array();
        for (const auto& element : *node.as_array())
            array.push_back(TomlNodeToJson(element));
        return array;
    }
    case toml::node_type::string: return node.as_string()->get();
    case toml::node_type::integer: return node.as_integer()->get();
    case toml::node_type::floating_point: return node.as_floating_point()->get();
    case toml::node_type::boolean: return node.as_boolean()->get();
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
    case toml::node_type::none: break;
    }
    // Reached only by the date, time and none cases, which break out of the switch.
    return nullptr;
}

nlohmann::json TomlNodeToJson(const toml::node* node)
{
    if (node == nullptr)
        return nullptr;
    return TomlNodeToJson(*node);
}

toml::table JsonObjectToTomlTable(const nlohmann::json& object)
{
    // The root object counts as level 1, which matches the header's scale where [] has depth 1.
    return ObjectToTable(object, 1);
}

toml::array JsonArrayToTomlArray(const nlohmann::json& array)
{
    return ArrayToArray(array, 1);
}

toml::table JsonToTomlTable(const nlohmann::json& value)
{
    // The type is checked here because JsonObjectToTomlTable would turn a non-object into an empty
    // table instead of failing.
    if (!value.is_object())
        throw std::invalid_argument("JSON root must be an object");
    return JsonObjectToTomlTable(value);
}
} // namespace HushwaverCore
