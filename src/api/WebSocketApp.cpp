// The only file that sees Boost.Beast and Asio: everything else talks to the
// WebSocket server through WebSocketApp.
#include "api/WebSocketApp.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include "api/OriginPolicy.h"
#include "core/Logger.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace HushwaverCore
{
// Reads the header limit from UWS_HTTP_MAX_HEADERS_SIZE as a decimal count of bytes. An unset or
// empty variable falls back to 4096, as does a value with trailing text, one starting with a
// minus, zero, or one too large for strtoull. Example: "8192" gives 8192, while "8k" and "0" give
// 4096.
std::size_t MaxHeadersSizeFromEnvironment()
{
    constexpr std::size_t fallback = 4096;
    const char* text = std::getenv("UWS_HTTP_MAX_HEADERS_SIZE");
    if (text == nullptr || *text == '\0')
        return fallback;
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || *text == '-' || value == 0)
        return fallback;
    return static_cast<std::size_t>(value);
}

namespace
{
// The HTTP phase (request and refusal) must finish within this time.
constexpr auto HttpTimeout = std::chrono::seconds(10);
// Limit on the WebSocket opening and closing handshakes.
constexpr auto HandshakeTimeout = std::chrono::seconds(10);
// Bytes asked of the stream per read.
constexpr std::size_t ReadChunk = 64 * 1024;

// The read buffer's cap is one byte past the largest payload, so the stream can see a message pass
// the limit. At the largest size_t no byte can be added. Example: 16384 gives 16385.
std::size_t ReadBufferLimit(std::size_t maxPayloadLength)
{
    return maxPayloadLength < std::numeric_limits<std::size_t>::max() ? maxPayloadLength + 1 : maxPayloadLength;
}

// One queued frame. The text is shared, so a broadcast holds a single copy for all its receivers,
// and it stays alive until its write completes.
struct Outgoing
{
    std::shared_ptr<const std::string> text;
    bool binary = false;
    bool compress = false;
};

// Runs a handler only if one is set. A std::exception it throws is logged and swallowed, so the
// read, accept or job chain that called it goes on. Other exceptions are not caught here.
template <typename Handler, typename... Args>
void CallHandler(const char* name, const Handler& handler, Args&&... args)
{
    if (!handler)
        return;
    try
    {
        handler(std::forward<Args>(args)...);
    }
    catch (const std::exception& error)
    {
        Logger::Log(LogLevel::Error, "WebSocket %s handler failed: %s", name, error.what());
    }
}
} // namespace

class Session;

class WebSocketApp::Impl
{
public:
    explicit Impl(const Options& options) : options(options) {}
    ~Impl();

    void StartAccepting(tcp::acceptor& acceptor);
    bool OpenAcceptor(const tcp::endpoint& endpoint, beast::error_code& error);
    void RunJobs();
    void Opened(const std::shared_ptr<Session>& session);
    void Closed(ConnectionId id);
    std::shared_ptr<Session> Find(ConnectionId id) const;

    // Declared first so that it outlives every socket and pending handler.
    net::io_context context{1};
    Options options;
    // These are set through OnOpen, OnMessage and OnClose; an empty one is skipped by CallHandler.
    OpenHandler onOpen;
    MessageHandler onMessage;
    CloseHandler onClose;

    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::uint16_t port = 0;
    // Incremented before use, so the first connection is 1 and 0 never names an open one.
    ConnectionId lastId = 0;
    // Holds only connections that finished the WebSocket handshake and have not yet finished. For
    // any other id, Send, Subscribe and the other calls by id find nothing.
    std::unordered_map<ConnectionId, std::shared_ptr<Session>> sessions;
    // Maps each topic to its subscribers. A topic is removed when its last subscriber closes.
    std::map<std::string, std::set<ConnectionId>, std::less<>> topics;

    // Guards the jobs queue, which Defer fills and RunJobs empties on the loop.
    std::mutex jobsMutex;
    std::deque<std::function<void()>> jobs;
    // The peak capacity any session's read buffer has reached, reported by LargestReadBuffer.
    std::size_t largestReadBuffer = 0;
};

// One connection: the HTTP upgrade, then WebSocket messages until it ends.
// Lives through its own pending handlers; the app's map holds it while open.
class Session : public std::enable_shared_from_this<Session>
{
public:
    Session(WebSocketApp::Impl& app, tcp::socket socket)
        : app(app), ws(std::move(socket)), idleTimer(app.context)
    {
    }

    void Start()
    {
        // Each connection gets a fresh parser. Its header limit is clamped to what header_limit's
        // 32-bit argument can hold. A body limit of zero makes a request carrying a body fail to
        // parse, and that request is refused with 400.
        parser.emplace();
        parser->header_limit(static_cast<std::uint32_t>(
            std::min<std::size_t>(app.options.maxHeadersSize, std::numeric_limits<std::uint32_t>::max())));
        parser->body_limit(0);
        // The whole HTTP phase must finish within HttpTimeout. A timeout ends the connection
        // without an answer.
        beast::get_lowest_layer(ws).expires_after(HttpTimeout);
        http::async_read(beast::get_lowest_layer(ws), buffer, *parser,
                         [self = shared_from_this()](beast::error_code error, std::size_t) { self->OnRequest(error); });
    }

    // Queues a frame and starts writing if no write is under way, since the stream takes one write
    // at a time. A frame is refused only when the session has finished or the queue already holds
    // more than maxBackpressure bytes, so one accepted frame may take the queue past that limit.
    bool Enqueue(Outgoing message)
    {
        if (finished)
            return false;
        if (queuedBytes > app.options.maxBackpressure)
            return false;
        queuedBytes += message.text->size();
        queue.push_back(std::move(message));
        if (!writing)
            WriteNext();
        return true;
    }

    // Ends the connection at once, without a close frame.
    void Drop()
    {
        beast::error_code ignored;
        auto& socket = beast::get_lowest_layer(ws).socket();
        // Closing the socket makes the pending read fail, which leads to Finish. The is_open check
        // lets Drop run more than once.
        if (socket.is_open())
        {
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
        }
    }

    std::size_t QueuedBytes() const { return queuedBytes; }
    ConnectionId Id() const { return id; }
    // Topics this session joined, so Closed can remove it from each of them.
    std::set<std::string> topics;

private:
    // Checks the upgrade request, then either refuses it with an HTTP answer or hands it to the
    // WebSocket handshake. Oversized headers get 431. A peer that closed, went quiet or had its
    // read cancelled is dropped without an answer. Any other parse error gets 400.
    void OnRequest(beast::error_code error)
    {
        if (error == http::error::header_limit)
            return Refuse(http::status::request_header_fields_too_large);
        if (error)
        {
            if (error != http::error::end_of_stream && error != beast::error::timeout &&
                error != net::error::operation_aborted && error != net::error::eof)
                return Refuse(http::status::bad_request);
            return Drop();
        }
        // A client must wait for the upgrade's answer before it sends frames.
        if (buffer.size() != 0)
            return Refuse(http::status::bad_request);
        // A request without an Origin header passes. Only a present one is checked by
        // IsRefusedOrigin, and a refused one gets 403.
        auto& request = parser->get();
        auto origin = request.find(http::field::origin);
        if (origin != request.end() && IsRefusedOrigin(origin->value()))
        {
            Logger::Log(LogLevel::Info, "Refused a WebSocket upgrade from a foreign origin");
            return Refuse(http::status::forbidden);
        }

        // From here the websocket stream's own timeouts replace the HTTP deadline. The handshake
        // gets HandshakeTimeout, while idle detection is left to the session's timer, so the
        // stream's keep-alive pings stay off.
        beast::get_lowest_layer(ws).expires_never();
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = HandshakeTimeout;
        timeouts.idle_timeout = websocket::stream_base::none(); // the session's own timer
        timeouts.keep_alive_pings = false;
        ws.set_option(timeouts);

        // Compression is offered to clients that negotiate it. Whether a given frame is compressed
        // is then chosen per message in WriteNext.
        websocket::permessage_deflate deflate;
        deflate.server_enable = true;
        deflate.server_max_window_bits = 9;  // the compressor: raw deflate, window bits 9,
        deflate.memLevel = 2;                // memory level 2,
        deflate.compLevel = 6;               // zlib's default level
        deflate.client_max_window_bits = 15; // the decompressor: window bits 15
        ws.set_option(deflate);
        ws.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& response) { response.set(http::field::server, "hushwavercore"); }));
        // The stream refuses messages over maxPayloadLength. With auto_fragment off, each message
        // is sent as one frame.
        ws.read_message_max(app.options.maxPayloadLength);
        ws.auto_fragment(false);
        ws.write_buffer_bytes(65536);
        // Every control frame, whether ping, pong or close, counts as traffic for the idle timer.
        ws.control_callback([this](websocket::frame_type, beast::string_view) { Heard(); });

        // The already parsed request is handed over, so the handshake reads no request from the
        // socket again.
        ws.async_accept(request, [self = shared_from_this()](beast::error_code error) { self->OnAccept(error); });
    }

    // Answers with an HTTP/1.1 error and Connection: close, then drops the socket whether or not
    // the write succeeded. The response lives in a member because the asynchronous write uses it
    // until it completes. Example: a 431 goes out with its reason phrase and a newline as the
    // body.
    void Refuse(http::status status)
    {
        refusal = std::make_unique<http::response<http::string_body>>(status, 11);
        refusal->set(http::field::server, "hushwavercore");
        refusal->set(http::field::connection, "close");
        refusal->body() = std::string(http::obsolete_reason(status)) + "\n";
        refusal->prepare_payload();
        beast::get_lowest_layer(ws).expires_after(HttpTimeout);
        http::async_write(beast::get_lowest_layer(ws), *refusal,
                          [self = shared_from_this()](beast::error_code, std::size_t) { self->Drop(); });
    }

    // A failed handshake drops the socket before any id is assigned, so neither the open nor the
    // close handler hears of it. On success the buffer is emptied and capped. The session is
    // registered before onOpen runs, so the handler can already Send to or Subscribe the new id.
    void OnAccept(beast::error_code error)
    {
        parser.reset();
        if (error)
            return Drop();
        buffer.consume(buffer.size());
        buffer.max_size(ReadBufferLimit(app.options.maxPayloadLength));
        id = ++app.lastId;
        Heard();
        ArmIdleTimer();
        app.Opened(shared_from_this());
        CallHandler("open", app.onOpen, id);
        Read();
    }

    // The message grows in the buffer, never past the limit plus the one byte
    // through which the stream sees an inflated message pass the limit and
    // refuses it (1009) before any more is inflated.
    void Read()
    {
        // Once Finish has run, no further read is started, so the session's own handlers stop
        // holding it.
        if (finished)
            return;
        // Example: with a cap of 16385 and 10000 bytes of an unfinished message held, at most 6385
        // bytes are asked for. A fresh message asks for the smaller of 65536 and the cap.
        const std::size_t room = buffer.max_size() - buffer.size();
        auto space = buffer.prepare(std::min(ReadChunk, room));
        app.largestReadBuffer = std::max(app.largestReadBuffer, buffer.capacity());
        ws.async_read_some(space, [self = shared_from_this()](beast::error_code error, std::size_t bytes) {
            self->OnRead(error, bytes);
        });
    }

    // Bytes read before an error are still committed. Any error, including the peer's close frame,
    // finishes the session.
    void OnRead(beast::error_code error, std::size_t bytes)
    {
        buffer.commit(bytes);
        if (error)
            return Finish(error);
        Heard();
        // A message may take several reads. Only when its last frame is in does it go to
        // onMessage, as text or binary according to its opcode. The view points into the buffer
        // and is valid only during the handler call, because the buffer is emptied right after. A
        // buffer grown past 1 MiB gives its memory back.
        if (ws.is_message_done())
        {
            auto data = buffer.cdata();
            std::string_view message(static_cast<const char*>(data.data()), data.size());
            auto opcode = ws.got_text() ? WebSocketOpCode::Text : WebSocketOpCode::Binary;
            CallHandler("message", app.onMessage, id, message, opcode);
            buffer.consume(buffer.size());
            if (buffer.capacity() > 1024 * 1024)
                buffer.shrink_to_fit();
        }
        Read();
    }

    // Received traffic of any kind, data or control, keeps the socket alive.
    void Heard()
    {
        // Clearing pingSent makes the next timer wait for half the idle time again instead of
        // dropping the connection.
        lastHeard = Clock::now();
        pingSent = false;
    }

    // Ping once half the idle time has passed in silence; drop the
    // connection once the whole idle time has. What we send does not count.
    void ArmIdleTimer()
    {
        // Example: with a 120-second idle time and the last traffic at t, the timer fires at t+60
        // and sends a ping. If nothing is heard, it fires again at t+120 and drops the connection.
        // A cancelled timer is not rearmed.
        auto idle = app.options.idleTimeout;
        idleTimer.expires_at(pingSent ? lastHeard + idle : lastHeard + idle / 2);
        idleTimer.async_wait([self = shared_from_this()](beast::error_code error) {
            if (!error)
                self->OnIdleTimer();
        });
    }

    void OnIdleTimer()
    {
        if (finished)
            return;
        auto idle = app.options.idleTimeout;
        // The timer may fire after newer traffic has moved lastHeard. Silence is then under half
        // the idle time, and the timer is simply rearmed from the new time.
        auto silence = Clock::now() - lastHeard;
        if (silence >= idle)
            return Drop();
        if (silence >= idle / 2 && !pingSent)
        {
            pingSent = true;
            // pingSent marks that this silence has already earned its ping, and pinging keeps at
            // most one ping write outstanding.
            if (!pinging)
            {
                pinging = true;
                ws.async_ping({}, [self = shared_from_this()](beast::error_code) { self->pinging = false; });
            }
        }
        ArmIdleTimer();
    }

    // binary and compress are stream settings applied to the next write, so they are set for each
    // frame just before it goes out. The frame stays at the queue's front, keeping its text alive,
    // until OnWrite runs.
    void WriteNext()
    {
        if (finished || queue.empty())
        {
            writing = false;
            return;
        }
        writing = true;
        const auto& next = queue.front();
        ws.binary(next.binary);
        ws.compress(next.compress);
        ws.async_write(net::buffer(*next.text),
                       [self = shared_from_this()](beast::error_code error, std::size_t) { self->OnWrite(error); });
    }

    // The frame's bytes leave the count whether or not the write succeeded. A failed write drops
    // the socket; frames still queued stay unsent, and the read error that follows leads to
    // Finish.
    void OnWrite(beast::error_code error)
    {
        queuedBytes -= queue.front().text->size();
        queue.pop_front();
        if (error)
        {
            writing = false;
            return Drop();
        }
        WriteNext();
    }

    // Runs once per session. The close code is 1006 unless the peer sent a close frame, in which
    // case that frame's code and reason are reported. The session leaves the map and its topics
    // before onClose runs, so the handler already sees the id as closed.
    void Finish(beast::error_code error)
    {
        if (finished)
            return;
        finished = true;
        idleTimer.cancel();
        int code = 1006;
        std::string reason;
        if (error == websocket::error::closed)
        {
            code = ws.reason().code;
            reason = std::string(ws.reason().reason.c_str());
        }
        Drop();
        app.Closed(id);
        CallHandler("close", app.onClose, id, code, std::string_view(reason));
    }

    WebSocketApp::Impl& app;
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::empty_body>> parser;
    // Kept only while a refusal is being written.
    std::unique_ptr<http::response<http::string_body>> refusal;
    net::steady_timer idleTimer;
    Clock::time_point lastHeard;
    // pingSent is set once this silence has had its ping; pinging is true while a ping write is
    // outstanding.
    bool pingSent = false;
    bool pinging = false;
    std::deque<Outgoing> queue;
    // Bytes of queued frames not yet fully written, checked against maxBackpressure.
    std::size_t queuedBytes = 0;
    bool writing = false;
    // Set by Finish; after that, nothing is read or queued.
    bool finished = false;
    // Stays 0 until the handshake succeeds.
    ConnectionId id = 0;
};

// Closes the listeners and every open socket before any member, including the context, is
// destroyed. Drop does not call the close handler itself.
WebSocketApp::Impl::~Impl()
{
    for (auto& acceptor : acceptors)
    {
        beast::error_code ignored;
        acceptor->close(ignored);
    }
    for (auto& [id, session] : sessions)
        session->Drop();
    sessions.clear();
}

// Opens, binds and listens on one loopback socket. If any step fails, it logs a warning, leaves
// error set and keeps nothing. v6_only keeps the ::1 socket from also taking IPv4 traffic on the
// shared port.
bool WebSocketApp::Impl::OpenAcceptor(const tcp::endpoint& endpoint, beast::error_code& error)
{
    auto acceptor = std::make_unique<tcp::acceptor>(context);
    acceptor->open(endpoint.protocol(), error);
    // SO_REUSEADDR only: never SO_REUSEPORT, so no one shares the port.
    if (!error)
        acceptor->set_option(net::socket_base::reuse_address(true), error);
    if (!error && endpoint.address().is_v6())
        acceptor->set_option(net::ip::v6_only(true), error);
    if (!error)
        acceptor->bind(endpoint, error);
    if (!error)
        acceptor->listen(net::socket_base::max_listen_connections, error);
    if (error)
    {
        Logger::Log(LogLevel::Warning, "Cannot listen on %s port %u: %s", endpoint.address().to_string().c_str(),
                    static_cast<unsigned>(endpoint.port()), error.message().c_str());
        return false;
    }
    acceptors.push_back(std::move(acceptor));
    return true;
}

// Accepts one connection at a time, and each completion starts the next accept. A closed acceptor
// or a cancelled accept ends the chain. Other errors retry after 100 ms, with the timer kept alive
// by its own handler's capture. Each new socket gets TCP_NODELAY and a Session that its pending
// handlers keep alive.
void WebSocketApp::Impl::StartAccepting(tcp::acceptor& acceptor)
{
    acceptor.async_accept([this, &acceptor](beast::error_code error, tcp::socket socket) {
        if (error == net::error::operation_aborted || !acceptor.is_open())
            return;
        if (error)
        {
            // Out of descriptors or similar: try again a little later.
            auto timer = std::make_shared<net::steady_timer>(context, std::chrono::milliseconds(100));
            timer->async_wait([this, &acceptor, timer](beast::error_code) {
                if (acceptor.is_open())
                    StartAccepting(acceptor);
            });
            return;
        }
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<Session>(*this, std::move(socket))->Start();
        StartAccepting(acceptor);
    });
}

// Takes the whole queue under the lock and runs it without the lock, so a job can Defer more.
// Those new jobs land in the emptied queue and post a new run.
void WebSocketApp::Impl::RunJobs()
{
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(jobsMutex);
        batch.swap(jobs);
    }
    for (auto& job : batch)
        CallHandler("deferred job", job);
}

void WebSocketApp::Impl::Opened(const std::shared_ptr<Session>& session)
{
    sessions.emplace(session->Id(), session);
}

void WebSocketApp::Impl::Closed(ConnectionId id)
{
    auto found = sessions.find(id);
    if (found == sessions.end())
        return;
    for (const auto& topic : found->second->topics)
    {
        auto subscribers = topics.find(topic);
        if (subscribers == topics.end())
            continue;
        subscribers->second.erase(id);
        if (subscribers->second.empty())
            topics.erase(subscribers);
    }
    sessions.erase(found);
}

std::shared_ptr<Session> WebSocketApp::Impl::Find(ConnectionId id) const
{
    auto found = sessions.find(id);
    return found == sessions.end() ? nullptr : found->second;
}

WebSocketApp::WebSocketApp() : WebSocketApp(Options{}) {}

WebSocketApp::WebSocketApp(const Options& options) : impl(std::make_unique<Impl>(options)) {}

WebSocketApp::~WebSocketApp() = default;

void WebSocketApp::OnOpen(OpenHandler handler)
{
    impl->onOpen = std::move(handler);
}

void WebSocketApp::OnMessage(MessageHandler handler)
{
    impl->onMessage = std::move(handler);
}

void WebSocketApp::OnClose(CloseHandler handler)
{
    impl->onClose = std::move(handler);
}

bool WebSocketApp::Listen(std::uint16_t requested)
{
    // With a free port chosen by the kernel for 127.0.0.1, ::1 may happen to
    // have it taken; try a few ports before giving up.
    int attempts = requested == 0 ? 10 : 1;
    for (int attempt = 0; attempt < attempts; ++attempt)
    {
        impl->acceptors.clear();
        beast::error_code error;
        // An IPv4 failure ends Listen at once, even when retries remain.
        if (!impl->OpenAcceptor(tcp::endpoint(net::ip::address_v4::loopback(), requested), error))
            return false;
        auto bound = impl->acceptors.back()->local_endpoint(error).port();
        if (error)
            return false;
        if (!impl->OpenAcceptor(tcp::endpoint(net::ip::address_v6::loopback(), bound), error) &&
            error != boost::system::errc::address_not_available &&
            error != boost::system::errc::address_family_not_supported)
            continue;
        impl->port = bound;
        for (auto& acceptor : impl->acceptors)
            impl->StartAccepting(*acceptor);
        return true;
    }
    impl->acceptors.clear();
    return false;
}

std::uint16_t WebSocketApp::Port() const
{
    return impl->port;
}

void WebSocketApp::Run()
{
    // The work guard keeps run from returning while nothing is pending; it returns only after
    // Stop.
    auto work = net::make_work_guard(impl->context);
    impl->context.run();
}

void WebSocketApp::Stop()
{
    impl->context.stop();
}

// The jobs queue is locked, so Defer may be called while the loop runs. Only the job that finds
// the queue empty posts a RunJobs, and jobs queued behind it run in that same call.
void WebSocketApp::Defer(std::function<void()> job)
{
    bool wake = false;
    {
        std::lock_guard lock(impl->jobsMutex);
        wake = impl->jobs.empty();
        impl->jobs.push_back(std::move(job));
    }
    if (wake)
        net::post(impl->context, [impl = impl.get()] { impl->RunJobs(); });
}

// The message is copied. Returns false when the id is not open or Enqueue refuses the frame.
bool WebSocketApp::Send(ConnectionId connection, std::string_view message, WebSocketOpCode opcode, bool compress)
{
    auto session = impl->Find(connection);
    if (!session)
        return false;
    return session->Enqueue(
        Outgoing{std::make_shared<const std::string>(message), opcode == WebSocketOpCode::Binary, compress});
}

bool WebSocketApp::IsOpen(ConnectionId connection) const
{
    return impl->Find(connection) != nullptr;
}

// Closes the socket without a close frame. The close handler runs later, from the failing read,
// with code 1006.
void WebSocketApp::Close(ConnectionId connection)
{
    if (auto session = impl->Find(connection))
        session->Drop();
}

// An id that is not open is ignored. Subscribing twice changes nothing, since both sides are sets.
void WebSocketApp::Subscribe(ConnectionId connection, const std::string& topic)
{
    auto session = impl->Find(connection);
    if (!session)
        return;
    session->topics.insert(topic);
    impl->topics[topic].insert(connection);
}

// One shared copy of the text serves every subscriber. A subscriber whose session refuses the
// frame simply misses this message.
void WebSocketApp::Publish(const std::string& topic, std::string_view message, WebSocketOpCode opcode, bool compress)
{
    auto subscribers = impl->topics.find(topic);
    if (subscribers == impl->topics.end())
        return;
    auto text = std::make_shared<const std::string>(message);
    std::vector<ConnectionId> ids(subscribers->second.begin(), subscribers->second.end());
    for (auto id : ids)
        if (auto session = impl->Find(id))
            session->Enqueue(Outgoing{text, opcode == WebSocketOpCode::Binary, compress});
}

std::size_t WebSocketApp::LargestReadBuffer() const
{
    return impl->largestReadBuffer;
}

// Bytes queued for the connection and not yet written; 0 for an id that is not open.
std::size_t WebSocketApp::BufferedAmount(ConnectionId connection) const
{
    auto session = impl->Find(connection);
    return session ? session->QueuedBytes() : 0;
}
} // namespace HushwaverCore
