#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/WebSocketApp.h"

namespace HushwaverCore
{
class DevicesInfoFetcher;
class SettingsService;

// Handles one request message completely on the loop thread: parses it, runs
// the method and answers the connection that sent it, with the request's
// opcode. Malformed requests are answered with the empty reply; nothing
// escapes. Replies that wait for BlueZ are sent later, and only if that very
// connection is still open.
void HandleRequest(WebSocketApp& app, ConnectionId connection, std::string_view message, WebSocketOpCode opcode,
                   DevicesInfoFetcher& registry, SettingsService& settings);

// {"headphones": [device without "capabilities", ...]} in address order.
nlohmann::json BuildDevicesJson(DevicesInfoFetcher& registry);
// {"info": active device with "capabilities"} or {"info": {}}.
nlohmann::json BuildActiveDeviceInfoJson(DevicesInfoFetcher& registry);
// {"defaultbluetooth": {"enabled": bool}}.
nlohmann::json BuildDefaultAdapterJson(DevicesInfoFetcher& registry);
// {"settings": {container: section}}; a missing section is added, empty, in memory.
nlohmann::json BuildSettingsContainerJson(SettingsService& settings, const std::string& container);
// {"settings": {container: {setting: value or null}}}.
nlohmann::json BuildSettingJson(SettingsService& settings, const std::string& container, const std::string& setting);
// {"settings": {section: {...}, ...}}: the whole document.
nlohmann::json BuildAllSettingsJson(SettingsService& settings);

// "irk" and "enc" hold the earbuds' keys: they never leave the process.
bool IsKeyMaterialSetting(std::string_view setting);
} // namespace HushwaverCore
