#include "api/WebSocketHandlers.h"

#include <nlohmann/json.hpp>

#include "api/RequestHandler.h"
#include "api/SendRules.h"
#include "core/JsonText.h"
#include "core/Logger.h"

namespace HushwaverCore
{
void InstallWebSocketHandlers(WebSocketApp& app, ServiceState& state)
{
    app.OnOpen([&app, &state](ConnectionId connection) { OnWebSocketOpen(app, state, connection); });
    app.OnMessage([&app, &state](ConnectionId connection, std::string_view message, WebSocketOpCode opcode) {
        OnWebSocketMessage(app, state, connection, message, opcode);
    });
    app.OnClose(OnWebSocketClose);
}

void OnWebSocketOpen(WebSocketApp& app, ServiceState& state, ConnectionId connection)
{
    if (!state.initComplete.load())
    {
        Logger::Log(LogLevel::Info, "Connection attempted before initialization complete, closing");
        app.Close(connection);
        return;
    }
    Logger::Log(LogLevel::Info, "On open websocket connected");
    for (const auto& topic : BroadcastTopics)
        app.Subscribe(connection, topic);
    Logger::Log(LogLevel::Info, "InitHandshake");
    nlohmann::json init = {{"init", {{"api", 1}, {"version", "2.0.12"}}}};
    SendJson(app, connection, init, WebSocketOpCode::Text);
}

void OnWebSocketMessage(WebSocketApp& app, ServiceState& state, ConnectionId connection, std::string_view message,
                        WebSocketOpCode opcode)
{
    const ParsedRequest request = ParseRequest(message);
    if (state.fetcher)
        HandleRequest(app, connection, request, opcode, *state.fetcher, *state.settings);
    else
        SendEmptyReply(app, connection, opcode);
    Logger::Log(LogLevel::Info, "Received: %s", MessageForLog(message, request.body).c_str());
}

void OnWebSocketClose(ConnectionId, int, std::string_view)
{
    Logger::Log(LogLevel::Info, "On open websocket closed");
}

namespace
{
// Text in which key material could hide: the two key names, or any \u escape
// that could spell them.
bool MayHoldKeyMaterial(std::string_view text)
{
    return text.find("irk") != std::string_view::npos || text.find("enc") != std::string_view::npos ||
           text.find("\\u") != std::string_view::npos;
}
} // namespace

std::string MessageForLog(std::string_view message, const nlohmann::json& parsed)
{
    // A text without the key names or an escape that could spell them
    // cannot name a key setting: it is logged as it came.
    if (!MayHoldKeyMaterial(message))
        return std::string(message);
    if (!parsed.is_object())
        return "<" + std::to_string(message.size()) + " bytes, not logged>";
    // What the service understood, not the raw bytes, decides what is left
    // out: a repeated member can hide a key that parsing then drops.
    auto arguments = parsed.find("arguments");
    if (arguments != parsed.end() && arguments->is_object())
    {
        auto setting = arguments->find("setting");
        if (setting != arguments->end() && (*setting == "irk" || *setting == "enc"))
        {
            nlohmann::json request = parsed;
            request["arguments"].erase("value");
            return ToJsonText(request);
        }
    }
    return ToJsonText(parsed);
}
} // namespace HushwaverCore
