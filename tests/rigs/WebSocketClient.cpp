/*
 * A test client that speaks WebSocket over a non-blocking TCP socket. The constructor connects
 * within the timeout and sends the HTTP upgrade, then checks Sec-WebSocket-Accept and takes up
 * permessage-deflate if the server agreed to it. Received bytes pile up in input: ReadFrame cuts
 * whole frames off its front, and Receive joins fragments, counts or answers pings, echoes a close
 * and inflates compressed messages. Send masks every frame and deflates text or binary payloads
 * when asked and negotiated. ReadMore and WriteAll wait with poll up to a deadline, and once
 * closed is set, sending and reading give up.
 */
#include "rigs/WebSocketClient.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <zlib.h>

namespace HushwaverRigs
{
namespace
{
using Clock = std::chrono::steady_clock;

std::string Base64(const unsigned char* data, size_t size)
{
    // EVP_EncodeBlock writes 4 characters per started 3 bytes plus a terminating NUL, hence the
    // +1; resizing to its count drops the NUL. For 16 bytes: 4 * 6 + 1 = 25 allocated, 24 kept.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

int MillisecondsLeft(Clock::time_point deadline)
{
    // A passed deadline gives 0, so poll returns at once; a negative timeout would make poll wait
    // forever.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// A connected non-blocking TCP socket, or -1.
int ConnectTcp(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout)
{
    // AI_NUMERICSERV because the port is passed as digits, so no service lookup is done.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return -1;
    int result = -1;
    auto deadline = Clock::now() + timeout;
    // Addresses are tried in order until one connects, and one deadline spans them all, so a slow
    // first address leaves less time for the rest.
    for (addrinfo* a = found; a != nullptr && result < 0; a = a->ai_next)
    {
        int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0)
        {
            result = fd;
        }
        else if (errno == EINPROGRESS)
        {
            pollfd p{fd, POLLOUT, 0};
            // error starts as ETIMEDOUT so a poll that times out or fails counts as a failed
            // connect; after POLLOUT, SO_ERROR tells whether the connect succeeded.
            int error = ETIMEDOUT;
            socklen_t length = sizeof(error);
            if (::poll(&p, 1, MillisecondsLeft(deadline)) == 1)
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error == 0)
                result = fd;
        }
        // Every socket that did not become the result is closed, whether its connect failed at
        // once or later.
        if (result != fd)
            ::close(fd);
    }
    ::freeaddrinfo(found);
    return result;
}
} // namespace

// Raw deflate streams (negative window bits: no zlib header or trailer), as permessage-deflate
// carries them; inflating uses the largest window, 15 bits, and deflating uses the client window
// the server accepted. The flags say whether to reset a stream after each message.
struct WebSocketClient::ZStreams
{
    z_stream inflater{};
    z_stream deflater{};
    bool resetInflater = false; // server_no_context_takeover
    bool resetDeflater = false; // client_no_context_takeover

    explicit ZStreams(int clientWindowBits)
    {
        if (inflateInit2(&inflater, -15) != Z_OK)
            throw std::runtime_error("WebSocketClient: inflateInit2 failed");
        if (deflateInit2(&deflater, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -clientWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::runtime_error("WebSocketClient: deflateInit2 failed");
    }
    ~ZStreams()
    {
        inflateEnd(&inflater);
        deflateEnd(&deflater);
    }
};

WebSocketClient::WebSocketClient(const Options& options) : answerPings(options.answerPings)
{
    auto deadline = Clock::now() + options.timeout;
    // The deadline is taken before connecting, so the handshake gets only what the connect left of
    // options.timeout.
    fd = ConnectTcp(options.host, options.port, options.timeout);
    if (fd < 0)
        throw std::runtime_error("WebSocketClient: cannot connect to " + options.host + ":" +
                                 std::to_string(options.port));
    Handshake(options, deadline);
}

WebSocketClient::~WebSocketClient()
{
    if (fd >= 0)
        ::close(fd);
}

bool WebSocketClient::CanConnect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout)
{
    // Reachability only: the socket is closed at once, without any handshake.
    int fd = ConnectTcp(host, port, timeout);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

void WebSocketClient::Handshake(const Options& options, Clock::time_point deadline)
{
    std::random_device random;
    unsigned char nonce[16];
    for (auto& byte : nonce)
        byte = static_cast<unsigned char>(random());
    // 16 random bytes give a 24-character key, which the accept check below reuses.
    std::string key = Base64(nonce, sizeof(nonce));

    // An address holding ':' is an IPv6 literal and must be bracketed in the Host header.
    std::string host = options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
    std::string request = "GET " + options.path + " HTTP/1.1\r\n";
    request += "Host: " + host + ":" + std::to_string(options.port) + "\r\n";
    request += "Upgrade: websocket\r\nConnection: Upgrade\r\n";
    request += "Sec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: 13\r\n";
    if (options.offerDeflate)
        request += "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n";
    for (const auto& [name, value] : options.headers)
        request += name + ": " + value + "\r\n";
    request += "\r\n";
    if (!WriteAll(request))
        throw std::runtime_error("WebSocketClient: cannot send the upgrade request");

    size_t end;
    // Bytes after the blank line that ends the head, such as early frames, stay in input for
    // ReadFrame.
    while ((end = input.find("\r\n\r\n")) == std::string::npos)
        if (!ReadMore(deadline))
            throw std::runtime_error("WebSocketClient: no answer to the upgrade request");
    responseHead = input.substr(0, end + 4);
    input.erase(0, end + 4);

    if (responseHead.size() < 12 || responseHead.compare(0, 5, "HTTP/") != 0)
        throw std::runtime_error("WebSocketClient: not an HTTP answer");
    // The status is read after the first space; any status but 101 returns normally, leaving
    // status and responseHead for the test to inspect.
    status = std::atoi(responseHead.c_str() + responseHead.find(' ') + 1);
    if (status != 101)
        return;

    // The whole head is lowered so header names match in any case; values come out lowercase too,
    // which is why the expected accept value is lowered as well.
    auto head = Lower(responseHead);
    auto header = [&head](const std::string& name) -> std::string {
        // Searching for "\r\n" before the name skips the status line. The value starts after the
        // name, the "\r\n" and the colon (3 characters), with leading spaces trimmed; a missing
        // header gives an empty string.
        auto at = head.find("\r\n" + name + ":");
        if (at == std::string::npos)
            return {};
        at += name.size() + 3;
        auto stop = head.find("\r\n", at);
        auto value = head.substr(at, stop - at);
        value.erase(0, value.find_first_not_of(' '));
        return value;
    };

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    // The accept value is the Base64 SHA-1 of the key followed by the GUID that RFC 6455 fixes.
    std::string proof = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    EVP_Digest(proof.data(), proof.size(), digest, &digestSize, EVP_sha1(), nullptr);
    if (header("sec-websocket-accept") != Lower(Base64(digest, digestSize)))
        throw std::runtime_error("WebSocketClient: wrong Sec-WebSocket-Accept");

    auto extensions = header("sec-websocket-extensions");
    if (extensions.find("permessage-deflate") != std::string::npos)
    {
        deflate = true;
        auto bits = extensions.find("client_max_window_bits=");
        if (bits != std::string::npos)
            clientWindowBits = std::max(9, std::atoi(extensions.c_str() + bits + 23));
        zlib = std::make_unique<ZStreams>(clientWindowBits);
        zlib->resetInflater = extensions.find("server_no_context_takeover") != std::string::npos;
        zlib->resetDeflater = extensions.find("client_no_context_takeover") != std::string::npos;
    }
}

// Appends what one recv returns and reports true as soon as any bytes came. End of stream or a
// hard error sets closed; a timeout only returns false and leaves the link usable.
bool WebSocketClient::ReadMore(Clock::time_point deadline)
{
    if (closed)
        return false;
    while (true)
    {
        char buffer[65536];
        ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n > 0)
        {
            input.append(buffer, static_cast<size_t>(n));
            return true;
        }
        // errno is consulted only when n is negative, because n == 0 is checked first.
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        {
            closed = true;
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        int left = MillisecondsLeft(deadline);
        if (left == 0 || ::poll(&p, 1, left) == 0)
            return false;
    }
}

bool WebSocketClient::WriteAll(std::string_view bytes)
{
    // A fixed 30-second deadline, independent of the caller's timeouts. MSG_NOSIGNAL makes a
    // closed peer give an error instead of SIGPIPE.
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!bytes.empty())
    {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0)
        {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            return false;
        pollfd p{fd, POLLOUT, 0};
        int left = MillisecondsLeft(deadline);
        if (left == 0 || ::poll(&p, 1, left) == 0)
            return false;
    }
    return true;
}

std::optional<WebSocketClient::Frame> WebSocketClient::ReadFrame(Clock::time_point deadline)
{
    while (true)
    {
        // Nothing is consumed until the whole frame is buffered. For example, a second byte of
        // 0xfe means masked with length code 126: a header of 2 + 2 + 4 = 8 bytes, with the length
        // taken from bytes 2 and 3.
        if (input.size() >= 2)
        {
            auto byte = [this](size_t i) { return static_cast<unsigned char>(input[i]); };
            size_t headerSize = 2;
            uint64_t length = byte(1) & 0x7f;
            if (length == 126)
                headerSize += 2;
            else if (length == 127)
                headerSize += 8;
            bool masked = (byte(1) & 0x80) != 0;
            if (masked)
                headerSize += 4;
            if (input.size() >= headerSize)
            {
                if (length == 126)
                    length = (uint64_t{byte(2)} << 8) | byte(3);
                else if (length == 127)
                {
                    length = 0;
                    for (size_t i = 2; i < 10; ++i)
                        length = (length << 8) | byte(i);
                }
                if (input.size() >= headerSize + length)
                {
                    Frame frame;
                    frame.fin = (byte(0) & 0x80) != 0;
                    frame.rsv1 = (byte(0) & 0x40) != 0;
                    frame.opcode = byte(0) & 0x0f;
                    frame.payload = input.substr(headerSize, length);
                    if (masked)
                        for (size_t i = 0; i < frame.payload.size(); ++i)
                            frame.payload[i] = static_cast<char>(frame.payload[i] ^ input[headerSize - 4 + i % 4]);
                    input.erase(0, headerSize + length);
                    return frame;
                }
            }
        }
        if (!ReadMore(deadline))
            return std::nullopt;
    }
}

std::string WebSocketClient::Inflate(const std::string& payload)
{
    if (!zlib)
        throw std::runtime_error("WebSocketClient: compressed frame without permessage-deflate");
    // permessage-deflate strips the 00 00 ff ff tail of each message's sync flush, so it is put
    // back for inflate to finish the block.
    std::string in = payload + std::string("\x00\x00\xff\xff", 4);
    std::string out;
    z_stream& z = zlib->inflater;
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    while (true)
    {
        char chunk[65536];
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof(chunk);
        int result = ::inflate(&z, Z_SYNC_FLUSH);
        if (result != Z_OK && result != Z_BUF_ERROR)
            throw std::runtime_error("WebSocketClient: inflate failed");
        out.append(chunk, sizeof(chunk) - z.avail_out);
        // Finished once all input is used and a chunk was not filled; Z_BUF_ERROR only means no
        // progress was possible and is not treated as a failure.
        if (z.avail_in == 0 && z.avail_out != 0)
            break;
    }
    // Without server_no_context_takeover, the window carries over into the next message.
    if (zlib->resetInflater)
        inflateReset(&z);
    return out;
}

std::string WebSocketClient::Deflate(std::string_view payload)
{
    std::string in(payload);
    std::string out;
    z_stream& z = zlib->deflater;
    z.next_in = reinterpret_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    while (true)
    {
        char chunk[65536];
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof(chunk);
        ::deflate(&z, Z_SYNC_FLUSH);
        out.append(chunk, sizeof(chunk) - z.avail_out);
        // A chunk left partly unfilled means the sync flush has produced everything.
        if (z.avail_out != 0)
            break;
    }
    // Z_SYNC_FLUSH ends with the empty stored block 00 00 ff ff, which the extension leaves out on
    // the wire.
    if (out.size() >= 4 && out.compare(out.size() - 4, 4, std::string("\x00\x00\xff\xff", 4)) == 0)
        out.resize(out.size() - 4);
    if (zlib->resetDeflater)
        deflateReset(&z);
    return out;
}

bool WebSocketClient::Send(int opcode, std::string_view payload, bool compress)
{
    if (closed)
        return false;
    std::string body;
    // Only data frames are ever compressed; control frames go uncompressed whatever compress says.
    bool rsv1 = compress && deflate && (opcode == Text || opcode == Binary);
    if (rsv1)
        body = Deflate(payload);
    else
        body.assign(payload);

    std::string frame;
    frame.push_back(static_cast<char>(0x80 | (rsv1 ? 0x40 : 0) | (opcode & 0x0f)));
    uint64_t length = body.size();
    // The length goes in 7 bits, or 126 plus 2 bytes, or 127 plus 8 bytes, with the mask bit 0x80
    // set in every case. For 300 bytes the bytes are 0xfe, 0x01, 0x2c.
    if (length < 126)
        frame.push_back(static_cast<char>(0x80 | length));
    else if (length <= 0xffff)
    {
        frame.push_back(static_cast<char>(0x80 | 126));
        frame.push_back(static_cast<char>(length >> 8));
        frame.push_back(static_cast<char>(length & 0xff));
    }
    else
    {
        frame.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.push_back(static_cast<char>((length >> shift) & 0xff));
    }
    // One generator per thread, seeded once, draws a fresh mask for every frame.
    static thread_local std::mt19937 random{std::random_device{}()};
    char mask[4];
    for (auto& byte : mask)
        byte = static_cast<char>(random());
    frame.append(mask, 4);
    size_t start = frame.size();
    frame += body;
    for (size_t i = 0; i < body.size(); ++i)
        frame[start + i] = static_cast<char>(frame[start + i] ^ mask[i % 4]);
    return WriteAll(frame);
}

bool WebSocketClient::SendClose(std::uint16_t code)
{
    // The close code goes big-endian in two bytes.
    char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    return Send(Close, std::string_view(payload, 2));
}

std::optional<WebSocketClient::Message> WebSocketClient::Receive(std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    // pending collects a message across its fragments; control frames between fragments are
    // handled without touching it.
    std::optional<Message> pending;
    while (true)
    {
        auto frame = ReadFrame(deadline);
        if (!frame)
            return std::nullopt;
        switch (frame->opcode)
        {
        case Ping:
            ++pings;
            if (answerPings)
                Send(Pong, frame->payload);
            continue;
        case Pong:
            continue;
        case Close:
            if (frame->payload.size() >= 2)
                closeCode = static_cast<std::uint16_t>((static_cast<unsigned char>(frame->payload[0]) << 8) |
                                                       static_cast<unsigned char>(frame->payload[1]));
            // The echo goes out before closed is set, since Send refuses to write once closed.
            Send(Close, frame->payload.substr(0, 2));
            closed = true;
            return std::nullopt;
        case Text:
        case Binary:
            if (pending)
                throw std::runtime_error("WebSocketClient: new message inside a fragmented one");
            // Whether a message is compressed is taken from its first frame's rsv1 only.
            pending = Message{frame->opcode, std::move(frame->payload), frame->rsv1};
            break;
        case Continuation:
            if (!pending)
                throw std::runtime_error("WebSocketClient: continuation without a message");
            pending->payload += frame->payload;
            break;
        default:
            throw std::runtime_error("WebSocketClient: unknown opcode " + std::to_string(frame->opcode));
        }
        // pending is set here: every path that reaches this point passed through Text, Binary or
        // Continuation.
        if (frame->fin)
        {
            if (pending->compressed)
                pending->payload = Inflate(pending->payload);
            return pending;
        }
    }
}

bool WebSocketClient::WaitForClose(std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    while (!closed)
    {
        // Data messages that arrive meanwhile are discarded. Closed becomes true on a close frame,
        // at end of stream or on a hard error.
        Receive(std::chrono::milliseconds(MillisecondsLeft(deadline)));
        if (!closed && Clock::now() >= deadline)
            return false;
    }
    return true;
}
} // namespace HushwaverRigs
