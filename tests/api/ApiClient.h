#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "rigs/WebSocketClient.h"

namespace HushwaverRigs
{
// A user interface's view of the service: one WebSocket connection that has
// received its init message, with helpers to send requests and to wait for
// the messages that follow.
class ApiClient
{
public:
    using Message = WebSocketClient::Message;

    ApiClient() : client(WebSocketClient::Options{})
    {
        if (!client.Upgraded())
            throw std::runtime_error("upgrade refused: " + client.ResponseHead());
        auto init = client.Receive();
        if (!init || init->payload != R"({"init":{"api":1,"version":"2.0.12"}})")
            throw std::runtime_error("no init message");
    }

    bool Send(std::string_view text, int opcode = WebSocketClient::Text) { return client.Send(opcode, text); }

    std::optional<Message> Next(std::chrono::milliseconds timeout = HushwaverRigs::Patience)
    {
        return client.Receive(timeout);
    }

    // The next message's text after sending a request ("<nothing>" on timeout).
    std::string Call(std::string_view text, int opcode = WebSocketClient::Text)
    {
        Send(text, opcode);
        return NextPayload();
    }

    // A request's reply told apart from the broadcasts that may come first:
    // sent binary, it is answered binary, and the broadcasts passed over are
    // kept in Skipped(). "<nothing>" on timeout.
    std::string Ask(std::string_view text)
    {
        Send(text, WebSocketClient::Binary);
        auto reply = WaitFor([](const Message& message) { return message.opcode == WebSocketClient::Binary; });
        return reply ? reply->payload : "<nothing>";
    }

    std::string NextPayload(std::chrono::milliseconds timeout = HushwaverRigs::Patience)
    {
        auto message = Next(timeout);
        return message ? message->payload : "<nothing>";
    }

    // Reads until a message satisfies the predicate; the ones passed over are
    // kept in Skipped(). Nothing on timeout.
    std::optional<Message> WaitFor(const std::function<bool(const Message&)>& predicate,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            auto message = Next(left);
            if (!message)
                return std::nullopt;
            if (predicate(*message))
                return message;
            skipped.push_back(*message);
        }
    }

    const std::vector<Message>& Skipped() const { return skipped; }
    WebSocketClient& Raw() { return client; }

private:
    WebSocketClient client;
    std::vector<Message> skipped;
};
} // namespace HushwaverRigs
