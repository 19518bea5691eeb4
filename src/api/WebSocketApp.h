#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace HushwaverCore
{
// Identifies one WebSocket connection for the life of the app; never reused.
using ConnectionId = std::uint64_t;

// The two data opcodes of the WebSocket protocol.
enum class WebSocketOpCode : int
{
    Text = 1,
    Binary = 2,
};

// UWS_HTTP_MAX_HEADERS_SIZE when it holds a positive decimal number, else 4096.
std::size_t MaxHeadersSizeFromEnvironment();

// The WebSocket server: one route on every path, loopback-only listeners, and
// an event loop that runs on the thread that calls Run. Handlers, sends,
// subscriptions and publications belong to that thread; Defer and Stop may be
// called from any thread.
class WebSocketApp
{
public:
    struct Options
    {
        std::chrono::milliseconds idleTimeout = std::chrono::seconds(16);
        std::size_t maxPayloadLength = 104857600;
        std::size_t maxBackpressure = 104857600;
        std::size_t maxHeadersSize = MaxHeadersSizeFromEnvironment();
    };

    using OpenHandler = std::function<void(ConnectionId)>;
    using MessageHandler = std::function<void(ConnectionId, std::string_view message, WebSocketOpCode)>;
    using CloseHandler = std::function<void(ConnectionId, int code, std::string_view reason)>;

    WebSocketApp();
    explicit WebSocketApp(const Options& options);
    ~WebSocketApp();
    WebSocketApp(const WebSocketApp&) = delete;
    WebSocketApp& operator=(const WebSocketApp&) = delete;

    // Set before Listen.
    void OnOpen(OpenHandler handler);
    void OnMessage(MessageHandler handler);
    void OnClose(CloseHandler handler);

    // Binds the port exclusively on 127.0.0.1 and ::1 (::1 is skipped when the
    // machine has no IPv6 loopback). Port 0 picks a free port. False when the
    // port cannot be bound. Connections are accepted once Run is called.
    bool Listen(std::uint16_t port);
    std::uint16_t Port() const;

    // Runs the event loop until Stop.
    void Run();
    void Stop();

    // Queues a job for the loop thread, to run after whatever is running now;
    // jobs run in the order they were deferred, never inline.
    void Defer(std::function<void()> job);

    // Queues one message. False when the connection is gone or the send was
    // dropped because more than maxBackpressure bytes are already queued
    // (the connection stays open). Compression applies only where the client
    // negotiated permessage-deflate.
    bool Send(ConnectionId connection, std::string_view message, WebSocketOpCode opcode, bool compress);
    bool IsOpen(ConnectionId connection) const;
    // Drops the connection at once, without a close frame.
    void Close(ConnectionId connection);

    void Subscribe(ConnectionId connection, const std::string& topic);
    // Sends to every open connection subscribed to the topic; the text is
    // built once and shared.
    void Publish(const std::string& topic, std::string_view message, WebSocketOpCode opcode, bool compress);

    // Bytes queued for a connection and not yet written (0 when gone).
    std::size_t BufferedAmount(ConnectionId connection) const;
    // The largest read buffer (bytes reserved) any connection has held so far:
    // at most maxPayloadLength + 1, whatever a client sends.
    std::size_t LargestReadBuffer() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl;
};
} // namespace HushwaverCore
