#include "api/SendRules.h"

#include "core/JsonText.h"

namespace HushwaverCore
{
bool SendJson(WebSocketApp& app, ConnectionId connection, const nlohmann::json& value, WebSocketOpCode opcode)
{
    auto text = ToJsonText(value);
    return app.Send(connection, text, opcode, text.size() < CompressionLimit);
}

bool SendEmptyReply(WebSocketApp& app, ConnectionId connection, WebSocketOpCode opcode)
{
    return app.Send(connection, "", opcode, true);
}

void PublishJson(WebSocketApp& app, const std::string& topic, const nlohmann::json& value)
{
    auto text = ToJsonText(value);
    app.Publish(topic, text, WebSocketOpCode::Text, text.size() < CompressionLimit);
}
} // namespace HushwaverCore
