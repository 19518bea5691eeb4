#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/WebSocketApp.h"
#include "registry/DevicesInfoFetcher.h"

namespace HushwaverCore
{
class SettingsService;

// What main keeps for the life of the process and the handlers read.
struct ServiceState
{
    std::shared_ptr<SettingsService> settings;
    // The device registry, made by the listen callback.
    std::unique_ptr<DevicesInfoFetcher> fetcher;
    // Set, once, when start-up has finished; sockets opened before are dropped.
    std::atomic<bool> initComplete{false};
};

// Installs the open, message and close handlers on the app.
void InstallWebSocketHandlers(WebSocketApp& app, ServiceState& state);

void OnWebSocketOpen(WebSocketApp& app, ServiceState& state, ConnectionId connection);
void OnWebSocketMessage(WebSocketApp& app, ServiceState& state, ConnectionId connection, std::string_view message,
                        WebSocketOpCode opcode);
void OnWebSocketClose(ConnectionId connection, int code, std::string_view reason);

// The text of "Received: %s": the message as it came, except where key
// material could reach the log: a request naming the setting "irk" or "enc"
// loses its "value"; an object whose text could hide one is logged as parsed;
// anything else that could hold one and is not a JSON object is not logged.
// The message as parsed for its handler (discarded when not JSON) decides.
std::string MessageForLog(std::string_view message, const nlohmann::json& parsed);
} // namespace HushwaverCore
