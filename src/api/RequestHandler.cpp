#include "api/RequestHandler.h"

#include "api/SendRules.h"

namespace HushwaverCore
{
void HandleRequest(WebSocketApp& app, ConnectionId connection, std::string_view, WebSocketOpCode opcode,
                   SettingsService&)
{
    SendEmptyReply(app, connection, opcode);
}
} // namespace HushwaverCore
