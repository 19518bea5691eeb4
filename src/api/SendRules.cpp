/*
 * Turns replies and broadcasts into WebSocketApp sends with one compression rule: text shorter
 * than CompressionLimit asks for compression, and longer text goes out uncompressed.
 */
#include "api/SendRules.h"

#include "core/JsonText.h"

namespace HushwaverCore
{
bool SendJson(WebSocketApp& app, ConnectionId connection, const nlohmann::json& value, WebSocketOpCode opcode)
{
    return SendJsonText(app, connection, ToJsonText(value), opcode);
}

bool SendJsonText(WebSocketApp& app, ConnectionId connection, std::string_view text, WebSocketOpCode opcode)
{
    // Example: a 16383-byte reply asks for compression, and a 16384-byte one does not.
    return app.Send(connection, text, opcode, text.size() < CompressionLimit);
}

bool SendEmptyReply(WebSocketApp& app, ConnectionId connection, WebSocketOpCode opcode)
{
    // Zero bytes is always below the limit, so compression is asked for here too.
    return app.Send(connection, "", opcode, true);
}

void PublishJson(WebSocketApp& app, const std::string& topic, const nlohmann::json& value)
{
    PublishJsonText(app, topic, ToJsonText(value));
}

void PublishJsonText(WebSocketApp& app, const std::string& topic, std::string_view text)
{
    app.Publish(topic, text, WebSocketOpCode::Text, text.size() < CompressionLimit);
}
} // namespace HushwaverCore
