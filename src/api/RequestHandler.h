#pragma once

#include <string_view>

#include "api/WebSocketApp.h"

namespace HushwaverCore
{
class SettingsService;

// Handles one request message completely and answers the socket that sent it
// with the request's opcode; never lets an exception out. Until the request
// methods exist every message gets the empty reply of an unknown method.
void HandleRequest(WebSocketApp& app, ConnectionId connection, std::string_view message, WebSocketOpCode opcode,
                   SettingsService& settings);
} // namespace HushwaverCore
