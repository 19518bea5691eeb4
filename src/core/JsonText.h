#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace HushwaverCore
{
// The one way JSON leaves the process: compact, members in name order, and
// any byte sequence that is not UTF-8 replaced (U+FFFD) instead of throwing.
inline std::string ToJsonText(const nlohmann::json& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
} // namespace HushwaverCore
