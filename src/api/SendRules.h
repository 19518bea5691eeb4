#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/WebSocketApp.h"

namespace HushwaverCore
{
// Messages shorter than this many bytes ask for compression.
inline constexpr std::size_t CompressionLimit = 16384;

// The six topics every socket joins when it opens.
inline const std::array<std::string, 6> BroadcastTopics = {
    "onCapabilityChanged",           "OnConnectedChanged",   "OnActiveDeviceChanged",
    "OnDefaultAdapterChangeEnabled", "onAnimationTriggered", "OnSettingUpdate",
};

// A reply: the compact JSON text with the request's opcode, compressed when
// shorter than CompressionLimit. False when dropped or the socket is gone.
bool SendJson(WebSocketApp& app, ConnectionId connection, const nlohmann::json& value, WebSocketOpCode opcode);
// The same for a reply already written as JSON text.
bool SendJsonText(WebSocketApp& app, ConnectionId connection, std::string_view text, WebSocketOpCode opcode);

// The empty reply: no text, the request's opcode, compression always asked for.
bool SendEmptyReply(WebSocketApp& app, ConnectionId connection, WebSocketOpCode opcode);

// A broadcast: text, serialised once for every subscriber of the topic.
void PublishJson(WebSocketApp& app, const std::string& topic, const nlohmann::json& value);
void PublishJsonText(WebSocketApp& app, const std::string& topic, std::string_view text);
} // namespace HushwaverCore
