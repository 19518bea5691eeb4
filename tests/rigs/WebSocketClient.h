#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rigs/Process.h"

namespace HushwaverRigs
{
using namespace std::chrono_literals;

// A WebSocket client written straight on a TCP socket, so tests see the wire:
// which opcode a message came with and whether its first frame carried the
// compression bit (RSV1). It can offer or refuse permessage-deflate, send
// text, binary and control frames, and answer the server's pings or not.
class WebSocketClient
{
public:
    struct Options
    {
        std::string host = "127.0.0.1";
        std::uint16_t port = 2020;
        std::string path = "/";
        bool offerDeflate = true;
        bool answerPings = true;
        std::vector<std::pair<std::string, std::string>> headers; // extra request headers
        std::chrono::milliseconds timeout = Patience; // connect and upgrade
    };

    enum OpCode : int
    {
        Continuation = 0,
        Text = 1,
        Binary = 2,
        Close = 8,
        Ping = 9,
        Pong = 10,
    };

    struct Message
    {
        int opcode = 0;
        std::string payload; // inflated when compressed
        bool compressed = false;
    };

    // Connects and sends the upgrade request; throws std::runtime_error when
    // the TCP connection fails or no HTTP answer arrives in time. A refused
    // upgrade is not an error: see Upgraded() and Status().
    explicit WebSocketClient(const Options& options);
    WebSocketClient() : WebSocketClient(Options{}) {}
    ~WebSocketClient();
    WebSocketClient(const WebSocketClient&) = delete;
    WebSocketClient& operator=(const WebSocketClient&) = delete;

    // True when a TCP connection to host:port can be made.
    static bool CanConnect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout = 2000ms);

    bool Upgraded() const { return status == 101; }
    int Status() const { return status; }
    const std::string& ResponseHead() const { return responseHead; }
    bool DeflateNegotiated() const { return deflate; }

    // One frame per message. False when the connection is gone.
    bool Send(int opcode, std::string_view payload, bool compress = false);
    bool SendText(std::string_view payload, bool compress = false) { return Send(Text, payload, compress); }
    bool SendBinary(std::string_view payload, bool compress = false) { return Send(Binary, payload, compress); }
    bool SendPing(std::string_view payload = {}) { return Send(Ping, payload); }
    bool SendClose(std::uint16_t code = 1000);

    // The next data message, handling control frames on the way (pings are
    // answered when the options say so). Nothing on timeout or once closed.
    std::optional<Message> Receive(std::chrono::milliseconds timeout = Patience);

    // Reads (and discards data) until the server ends the connection; false on timeout.
    bool WaitForClose(std::chrono::milliseconds timeout);

    bool Closed() const { return closed; }
    // The code of the server's close frame, if it sent one.
    std::optional<std::uint16_t> CloseCode() const { return closeCode; }
    int PingsReceived() const { return pings; }

private:
    struct Frame
    {
        bool fin = false;
        bool rsv1 = false;
        int opcode = 0;
        std::string payload;
    };

    void Handshake(const Options& options, std::chrono::steady_clock::time_point deadline);
    bool ReadMore(std::chrono::steady_clock::time_point deadline);
    std::optional<Frame> ReadFrame(std::chrono::steady_clock::time_point deadline);
    bool WriteAll(std::string_view bytes);
    std::string Inflate(const std::string& payload);
    std::string Deflate(std::string_view payload);

    int fd = -1;
    int status = 0;
    std::string responseHead;
    std::string input;
    bool deflate = false;
    int clientWindowBits = 15;
    bool answerPings = true;
    bool closed = false;
    std::optional<std::uint16_t> closeCode;
    int pings = 0;

    struct ZStreams;
    std::unique_ptr<ZStreams> zlib;
};
} // namespace HushwaverRigs
