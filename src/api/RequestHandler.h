#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/WebSocketApp.h"

namespace HushwaverCore
{
class DevicesInfoFetcher;
class SettingsService;

// A request message parsed once, for its handler and for the log: the value,
// or, when the text cannot be parsed (not JSON, or a number beyond a
// double's range), the parser's error (without the input it had read) and a
// discarded value. Never throws.
struct ParsedRequest
{
    nlohmann::json body;
    std::optional<std::string> error;
};
ParsedRequest ParseRequest(std::string_view message);

// Handles one request message completely on the loop thread: runs the method
// and answers the connection that sent it, with the request's opcode.
// Nothing escapes. A message that does not parse, has no method name, names
// no known method, or whose arguments the method cannot read or use gets the
// empty reply. Two methods never reply: "SetCapabilities" (one without its
// address or capabilities is only logged; one whose address is not a string
// gets the empty reply) and "SetSetting", whose success every socket hears as
// a broadcast; its null value stores and sends nothing. Replies that wait for
// BlueZ are sent later, and only if that very connection is still open.
void HandleRequest(WebSocketApp& app, ConnectionId connection, const ParsedRequest& request, WebSocketOpCode opcode,
                   DevicesInfoFetcher& registry, SettingsService& settings);

// The builders of replies and broadcasts about devices write their JSON
// straight to text.
// {"headphones": [device without "capabilities", ...]} in address order.
std::string BuildDevicesJson(DevicesInfoFetcher& registry);
// {"info": active device with "capabilities"} or {"info": {}}.
std::string BuildActiveDeviceInfoJson(DevicesInfoFetcher& registry);
// {"defaultbluetooth": {"enabled": bool}}.
std::string BuildDefaultAdapterJson(DevicesInfoFetcher& registry);
// {"settings": {container: section}}; a missing section is added, empty, in memory.
nlohmann::json BuildSettingsContainerJson(SettingsService& settings, const std::string& container);
// {"settings": {container: {setting: value or null}}}.
nlohmann::json BuildSettingJson(SettingsService& settings, const std::string& container, const std::string& setting);
// {"settings": {section: {...}, ...}}: the whole document.
nlohmann::json BuildAllSettingsJson(SettingsService& settings);

// "irk" and "enc" hold the earbuds' keys: they never leave the process.
bool IsKeyMaterialSetting(std::string_view setting);
} // namespace HushwaverCore
