// A bare WebSocket server on Boost.Beast, the yardstick the service is measured
// against: the transport the service uses with the same options (one loop
// thread, Nagle off, permessage-deflate as the service negotiates it, the same
// message limit and write buffer, compression asked for below 16384 bytes),
// the same greeting, and "GetAll" answered with the service's own reply text,
// serialised per request from a JSON value parsed once at start, as a server
// without anything else to do would. Any other message gets the empty reply.
//
//   hushwaver_bare --reply FILE [--port P]

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using json = nlohmann::json;

namespace
{
// Replies of this many bytes or more go out uncompressed. A 20000-byte GetAll reply is sent raw,
// while a 900-byte one is deflated.
constexpr std::size_t CompressionLimit = 16384;
// This is 100 MiB. A larger incoming message fails the read, and the session then ends, since no
// new read is started after an error.
constexpr std::size_t MaxMessage = 104857600;

// Produces compact output (indent -1) without ASCII escaping. Invalid UTF-8 is replaced rather
// than thrown on, so serialising never aborts a handler. main compares this output with the reply
// file, so the bytes sent equal the file's text.
std::string Serialise(const json& value)
{
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

class Session : public std::enable_shared_from_this<Session>
{
public:
    // reply is held by reference: the one JSON value lives in main for as long as the io_context
    // runs, and every session shares it.
    Session(tcp::socket socket, const json& reply) : ws(std::move(socket)), reply(reply) {}

    void Start()
    {
        // Starts from Beast's server defaults and then changes them. With keep-alive pings on,
        // Beast pings a silent peer at half the idle timeout and closes the connection if nothing
        // arrives within the full 16 seconds.
        auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
        timeouts.handshake_timeout = std::chrono::seconds(10);
        timeouts.idle_timeout = std::chrono::seconds(16);
        timeouts.keep_alive_pings = true;
        ws.set_option(timeouts);
        // These options must be set before async_accept, because permessage-deflate is negotiated
        // during the handshake.
        websocket::permessage_deflate deflate;
        deflate.server_enable = true;
        deflate.server_max_window_bits = 9;
        deflate.memLevel = 2;
        deflate.compLevel = 6;
        deflate.client_max_window_bits = 15;
        ws.set_option(deflate);
        ws.read_message_max(MaxMessage);
        // Each message goes out as a single frame, whatever its size.
        ws.auto_fragment(false);
        ws.write_buffer_bytes(65536);
        // The lambda's copy of shared_from_this keeps the session alive through the handshake. A
        // failed handshake drops the last reference and destroys the session.
        ws.async_accept([self = shared_from_this()](beast::error_code error) {
            if (error)
                return;
            // The greeting is queued before the first read, so it always reaches the client ahead
            // of any answer.
            self->Send(Serialise(json{{"init", {{"api", 1}, {"version", "2.0.12"}}}}), true);
            self->Read();
        });
    }

private:
    void Read()
    {
        // Read, answer, read again is the session's only loop. Any read error, including the peer
        // closing, returns without a new read, so the session is destroyed once its pending write
        // completes.
        ws.async_read(buffer, [self = shared_from_this()](beast::error_code error, std::size_t) {
            if (error)
                return;
            self->Answer();
            self->Read();
        });
    }

    void Answer()
    {
        // message views the read buffer directly, so it must be parsed before consume below
        // empties that buffer.
        const auto data = buffer.cdata();
        const std::string_view message(static_cast<const char*>(data.data()), data.size());
        // The answer copies the request's opcode, so a binary request gets a binary reply.
        const bool text = ws.got_text();
        // With exceptions off, text that is not JSON yields a discarded value. That value is not
        // an object, so it falls through to the empty reply.
        const json request = json::parse(message, nullptr, false);
        buffer.consume(buffer.size());
        const auto method = request.is_object() ? request.find("method") : request.end();
        if (request.is_object() && method != request.end() && *method == "GetAll")
        {
            auto answer = Serialise(reply);
            // Only the GetAll answer is checked against the limit; the empty reply is always sent
            // with compression requested.
            const bool compress = answer.size() < CompressionLimit;
            Send(std::move(answer), text, compress);
        }
        else
            Send(std::string(), text, true);
    }

    // Beast allows one outstanding async_write per stream, so messages wait in this queue. Only
    // the push that makes the queue hold one entry starts a write, and each completion starts the
    // next.
    void Send(std::string message, bool text, bool compress = true)
    {
        queue.push_back({std::move(message), text, compress});
        if (queue.size() == 1)
            WriteNext();
    }

    void WriteNext()
    {
        // A reference to a deque element stays valid while later messages are pushed at the back,
        // so body stays in place while its write is in flight. The element is popped only in the
        // completion handler.
        const auto& next = queue.front();
        ws.text(next.text);
        ws.compress(next.compress);
        // text and compress are stream-wide settings, so they are set per message just before its
        // write.
        ws.async_write(net::buffer(next.body), [self = shared_from_this()](beast::error_code error, std::size_t) {
            self->queue.pop_front();
            if (!error && !self->queue.empty())
                self->WriteNext();
        });
    }

    struct Outgoing
    {
        std::string body;
        bool text;
        bool compress;
    };

    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    std::deque<Outgoing> queue;
    const json& reply;
};

void Accept(tcp::acceptor& acceptor, const json& reply)
{
    // The handler re-arms itself after every accept, failed ones included, so accepting continues
    // until the acceptor is closed.
    acceptor.async_accept([&acceptor, &reply](beast::error_code error, tcp::socket socket) {
        if (!acceptor.is_open())
            return;
        if (!error)
        {
            // Nagle is turned off on each accepted socket rather than on the acceptor.
            socket.set_option(tcp::no_delay(true), error);
            std::make_shared<Session>(std::move(socket), reply)->Start();
        }
        Accept(acceptor, reply);
    });
}
} // namespace

int main(int argc, char** argv)
{
    std::string replyFile;
    unsigned short port = 2021;
    // Options are read as name-value pairs. Unknown names are skipped together with their value,
    // and a trailing name with no value is ignored.
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string name = argv[i];
        if (name == "--reply")
            replyFile = argv[i + 1];
        else if (name == "--port")
            port = static_cast<unsigned short>(std::atoi(argv[i + 1]));
    }
    std::ifstream file(replyFile);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const json reply = json::parse(text, nullptr, false);
    // The file must be exactly the compact serialisation of its own JSON, so what is sent equals
    // the file byte for byte. A pretty-printed file or one with a trailing newline is rejected,
    // and an unreadable file gives empty text, which fails to parse.
    if (replyFile.empty() || reply.is_discarded() || Serialise(reply) != text)
    {
        std::fprintf(stderr, "usage: %s --reply FILE [--port P]\n(FILE: the service's compact GetAll reply)\n",
                     argv[0]);
        return 2;
    }
    try
    {
        // The concurrency hint of 1 tells Asio that only one thread runs this context.
        net::io_context context{1};
        tcp::acceptor acceptor(context);
        // Only the loopback address is bound, so only local clients can connect.
        const tcp::endpoint endpoint(net::ip::address_v4::loopback(), port);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(net::socket_base::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen(net::socket_base::max_listen_connections);
        Accept(acceptor, reply);
        net::signal_set signals(context, SIGINT, SIGTERM);
        // Stopping the context makes run return, after which main returns 0.
        signals.async_wait([&](beast::error_code, int) { context.stop(); });
        std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(port));
        std::fflush(stdout);
        context.run();
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
