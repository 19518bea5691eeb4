// The WebSocket layer over real sockets, in process, on a free port: the send
// rules, limits, idle handling, listeners and the loop's defer operation.
#include "api/WebSocketApp.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "api/OriginPolicy.h"
#include "api/SendRules.h"
#include "rigs/LocalNetwork.h"
#include "rigs/Process.h"
#include "rigs/WebSocketClient.h"

using namespace HushwaverCore;
using namespace HushwaverRigs;
using Client = HushwaverRigs::WebSocketClient;

namespace
{
// An app whose loop runs on a thread of its own for the test.
class RunningApp
{
public:
    // The options go straight to the app, so a default-constructed RunningApp uses WebSocketApp's
    // own defaults.
    explicit RunningApp(const WebSocketApp::Options& options = {}) : app(options) {}
    // Stops and joins the loop on destruction. A test that returns early on a failed assertion
    // therefore leaves no loop thread running.
    ~RunningApp() { Stop(); }

    // Handlers are set on `app` before Start.
    void Start()
    {
        // Port 0 lets the kernel pick a free port, which Port() then reports. The assertion only
        // returns from Start, so the test goes on without a loop.
        ASSERT_TRUE(app.Listen(0));
        loop = std::thread([this] {
            // Recorded on the loop thread itself. Jobs compare against it to prove where they ran.
            loopThread = std::this_thread::get_id();
            app.Run();
        });
    }

    void Stop()
    {
        // Returns when the loop never started or has already been joined. The destructor after an
        // explicit Stop therefore does nothing.
        if (!loop.joinable())
            return;
        // Ending Run is what lets the join below return.
        app.Stop();
        loop.join();
    }

    // Runs a call on the loop thread and returns its result.
    template <typename F>
    auto OnLoop(F call) -> decltype(call())
    {
        // The packaged task carries the call's return value, or its exception, from the loop
        // thread back to this thread through the future.
        std::packaged_task<decltype(call())()> task(call);
        auto result = task.get_future();
        // Only the call runs on the loop thread. This thread blocks on the future below.
        app.Defer([&task] { task(); });
        // Gives the loop five seconds to reach the job before the test is failed with an
        // exception.
        if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
            throw std::runtime_error("the loop did not run the job");
        return result.get();
    }

    Client::Options ClientOptions() const
    {
        Client::Options options;
        // Clients connect to whichever port the kernel chose in Start.
        options.port = app.Port();
        return options;
    }

    WebSocketApp app;
    std::thread loop;
    std::thread::id loopThread;
};

// Replies to "size N" with a JSON string whose text is N bytes long (0: the
// empty reply), and to anything else with the message itself.
void InstallSizedReplies(WebSocketApp& app)
{
    app.OnMessage([&app](ConnectionId connection, std::string_view message, WebSocketOpCode opcode) {
        if (message.starts_with("size "))
        {
            // substr(5) skips the "size " prefix. The rest must be a decimal number for stoul.
            size_t size = std::stoul(std::string(message.substr(5)));
            if (size == 0)
                SendEmptyReply(app, connection, opcode);
            else
                SendJson(app, connection, std::string(size - 2, 'x'), opcode);
            return;
        }
        // Any other message is echoed back with the opcode it came with.
        app.Send(connection, message, opcode, true);
    });
}

std::string SizedText(size_t size)
{
    // Builds the same text the sized replies produce. 0 gives the empty string, and 5 gives three
    // x's between two quotes.
    return size == 0 ? std::string() : "\"" + std::string(size - 2, 'x') + "\"";
}
} // namespace

TEST(WebSocketApp, CompressionIsAskedExactlyBelow16384Bytes)
{
    RunningApp server;
    InstallSizedReplies(server.app);
    std::vector<ConnectionId> opened;
    server.app.OnOpen([&](ConnectionId connection) {
        opened.push_back(connection);
        // Subscribing every opened connection lets the PublishJson calls below reach the client.
        server.app.Subscribe(connection, "topic");
    });
    server.Start();

    struct Case
    {
        const char* name;
        size_t size;
        bool compressed;
    };
    // The two middle cases pin the boundary: 16383 bytes are still compressed, 16384 are not.
    const Case cases[] = {
        {"empty reply", 0, true},       {"small", 40, true},         {"one below the limit", 16383, true},
        {"at the limit", 16384, false}, {"large", 100000, false},
    };
    Client client(server.ClientOptions());
    ASSERT_TRUE(client.Upgraded());
    // Compression of replies can only show if the client's deflate offer was accepted.
    ASSERT_TRUE(client.DeflateNegotiated());
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        for (auto opcode : {Client::Text, Client::Binary})
        {
            client.Send(opcode, "size " + std::to_string(c.size));
            auto reply = client.Receive();
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->opcode, opcode) << "a reply carries its request's opcode";
            EXPECT_EQ(reply->compressed, c.compressed);
            EXPECT_EQ(reply->payload, SizedText(c.size));
        }
        // Broadcasts follow the same limit and are always text.
        server.OnLoop([&] {
            // Serializes to exactly c.size bytes, like the replies. For size 0, the published
            // value is the JSON empty string.
            PublishJson(server.app, "topic", c.size == 0 ? nlohmann::json("") : nlohmann::json(std::string(c.size - 2, 'x')));
            // OnLoop returns the job's result, so the job returns a value even though nothing
            // reads it.
            return 0;
        });
        auto published = client.Receive();
        ASSERT_TRUE(published);
        EXPECT_EQ(published->opcode, Client::Text);
        // For size 0 the broadcast carries the two bytes of an empty JSON string, not an empty
        // payload. Only the opcode is compared in that case.
        if (c.size != 0)
        {
            EXPECT_EQ(published->compressed, c.compressed);
            EXPECT_EQ(published->payload, SizedText(c.size));
        }
    }

    // Without permessage-deflate nothing is compressed.
    auto options = server.ClientOptions();
    // The client makes no permessage-deflate offer, so the server has nothing to compress with.
    options.offerDeflate = false;
    Client plain(options);
    ASSERT_TRUE(plain.Upgraded());
    EXPECT_FALSE(plain.DeflateNegotiated());
    plain.SendText("size 40");
    auto reply = plain.Receive();
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->compressed);
    EXPECT_EQ(reply->payload, SizedText(40));
}

TEST(WebSocketApp, EachSocketInflatesWithItsOwnContext)
{
    RunningApp server;
    InstallSizedReplies(server.app);
    server.Start();
    Client first(server.ClientOptions());
    Client second(server.ClientOptions());
    // Compressed messages reuse the sender's window, so the server must keep
    // one decompressor per socket across messages.
    const std::string texts[] = {"hello hello hello", "hello hello again", std::string(50000, 'q'), "hello"};
    // Each text goes out from both clients in turn. Their compressed streams therefore interleave
    // at the server between messages.
    for (const auto& text : texts)
    {
        for (Client* client : {&first, &second})
        {
            // The second argument makes the client send this message compressed.
            ASSERT_TRUE(client->SendText(text, true));
            auto echo = client->Receive();
            ASSERT_TRUE(echo);
            // The echo must match exactly. That happens only if the server inflated this socket's
            // message with the state left by that socket's earlier messages.
            EXPECT_EQ(echo->payload, text);
        }
    }
}

TEST(WebSocketApp, TopicsReachTheirSubscribersOnly)
{
    // Written on the loop until the server has stopped, so they outlive it.
    std::vector<ConnectionId> opened;
    // Filled by OnClose on the loop thread and read only through OnLoop. The server is declared
    // after both vectors, so it is destroyed first.
    std::vector<ConnectionId> closed;
    RunningApp server;
    server.app.OnOpen([&](ConnectionId connection) {
        opened.push_back(connection);
        // The first connection to open joins "a", and every later one joins "b".
        server.app.Subscribe(connection, opened.size() == 1 ? "a" : "b");
    });
    server.app.OnClose([&](ConnectionId connection, int, std::string_view) {
        // By the time OnClose runs, the connection already counts as not open.
        EXPECT_FALSE(server.app.IsOpen(connection));
        closed.push_back(connection);
    });
    server.Start();
    Client a(server.ClientOptions());
    Client b(server.ClientOptions());
    // The count is read on the loop thread that writes it, repeating until both clients have
    // opened.
    ASSERT_TRUE(WaitUntil([&] { return server.OnLoop([&] { return opened.size(); }) == 2; }));

    server.OnLoop([&] {
        server.app.Publish("a", "to a", WebSocketOpCode::Text, false);
        server.app.Publish("b", "to b", WebSocketOpCode::Binary, false);
        // A topic with no subscribers takes the message without any error.
        server.app.Publish("nobody", "lost", WebSocketOpCode::Text, false);
        return 0;
    });
    auto got = a.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, "to a");
    got = b.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->payload, "to b");
    EXPECT_EQ(got->opcode, Client::Binary);
    // Client a must not receive b's message: nothing arrives within 200 ms.
    EXPECT_FALSE(a.Receive(200ms));

    // A closed socket leaves its topics; its id is never handed out again.
    a.SendClose();
    EXPECT_TRUE(a.WaitForClose(5s));
    ASSERT_TRUE(WaitUntil([&] { return server.OnLoop([&] { return closed.size(); }) == 1; }));
    EXPECT_EQ(server.OnLoop([&] { return closed; }), std::vector<ConnectionId>{opened[0]});
    // Sending to a closed connection's id returns false.
    EXPECT_FALSE(server.OnLoop([&] { return server.app.Send(opened[0], "x", WebSocketOpCode::Text, false); }));
    server.OnLoop([&] {
        // Publishing to a topic whose only subscriber has closed must not disturb the loop.
        server.app.Publish("a", "after close", WebSocketOpCode::Text, false);
        return 0;
    });
    Client c(server.ClientOptions());
    ASSERT_TRUE(WaitUntil([&] { return server.OnLoop([&] { return opened.size(); }) == 3; }));
    auto ids = server.OnLoop([&] { return opened; });
    // The ids grow strictly, so the third client did not get the closed client's id back.
    EXPECT_LT(ids[0], ids[1]);
    EXPECT_LT(ids[1], ids[2]);
}

TEST(WebSocketApp, DeferredJobsRunLaterOnTheLoopInOrder)
{
    RunningApp server;
    server.Start();
    constexpr int threads = 4;
    constexpr int perThread = 2000;
    std::vector<std::pair<int, int>> ran; // touched on the loop thread only
    std::atomic<int> offLoop{0};
    std::atomic<int> done{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t)
        posters.emplace_back([&, t] {
            // Each poster defers its jobs in order i = 0 to 1999. 4 posters give 8000 jobs in all.
            for (int i = 0; i < perThread; ++i)
                server.app.Defer([&, t, i] {
                    if (std::this_thread::get_id() != server.loopThread)
                        ++offLoop;
                    ran.emplace_back(t, i);
                    ++done;
                });
        });
    for (auto& poster : posters)
        poster.join();
    // Waits until every one of the 8000 jobs has run.
    ASSERT_TRUE(WaitUntil([&] { return done == threads * perThread; }));
    EXPECT_EQ(offLoop, 0);
    std::map<int, int> next;
    // For each thread, i must equal the next index expected for it. Jobs of different threads may
    // interleave in any way.
    for (auto [t, i] : server.OnLoop([&] { return ran; }))
    {
        EXPECT_EQ(i, next[t]) << "thread " << t;
        next[t] = i + 1;
    }

    // A job deferred from a job runs after it, never inline; jobs deferred
    // from one thread keep their order around it.
    auto log = std::make_shared<std::vector<std::string>>();
    std::promise<void> finished;
    // Trace: this job queues "outer" and "second", then logs "deferring job" first, so neither ran
    // inline. "outer" then queues "inner" behind "second", which is why "second" precedes "inner".
    server.app.Defer([&server, log, &finished] {
        server.app.Defer([&server, log, &finished] {
            log->push_back("outer start");
            server.app.Defer([log, &finished] {
                log->push_back("inner");
                finished.set_value();
            });
            log->push_back("outer end");
        });
        server.app.Defer([log] { log->push_back("second"); });
        log->push_back("deferring job");
    });
    // Gives the three levels of jobs five seconds to finish.
    ASSERT_EQ(finished.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(*log, (std::vector<std::string>{"deferring job", "outer start", "outer end", "second", "inner"}));
}

TEST(WebSocketApp, SilentClientIsClosedAfterTheIdleTime)
{
    WebSocketApp::Options options;
    // One second without traffic from the client closes it.
    options.idleTimeout = 1000ms;
    RunningApp server(options);
    std::atomic<bool> stopTicks{false};
    // Every client is subscribed so the ticker below sends it steady traffic.
    server.app.OnOpen([&](ConnectionId connection) { server.app.Subscribe(connection, "ticks"); });
    server.Start();

    // What the server sends does not count as traffic: a client that reads
    // everything but never answers a ping is still dropped.
    std::thread ticker([&] {
        while (!stopTicks)
        {
            // Deferred so that Publish runs on the loop thread. One tick goes out about every 100
            // ms.
            server.app.Defer([&] { server.app.Publish("ticks", "tick", WebSocketOpCode::Text, false); });
            std::this_thread::sleep_for(100ms);
        }
    });
    auto clientOptions = server.ClientOptions();
    // The client reads frames but never answers a ping, so it sends nothing after its upgrade.
    clientOptions.answerPings = false;
    // The upgrade request is the client's last word.
    auto start = std::chrono::steady_clock::now();
    Client client(clientOptions);
    EXPECT_TRUE(client.WaitForClose(Patience));
    auto silent = std::chrono::steady_clock::now() - start;
    // The ticker is stopped before the checks, so its join never waits on a failed assertion.
    stopTicks = true;
    ticker.join();
    EXPECT_GE(client.PingsReceived(), 1) << "the server pings before it gives up";
    // Measured from before the connection was made, so the drop must come no sooner than one idle
    // time after the upgrade.
    EXPECT_GE(silent, 1000ms) << "dropped before the idle time had passed";
    EXPECT_FALSE(client.CloseCode()) << "an idle socket is dropped without a close frame";
}

// One client says nothing but answers the server's pings, the other talks
// and never answers: both stay open over two pings, longer than the idle
// time. Half the idle time to answer a ping leaves room for a slow machine.
TEST(WebSocketApp, ClientThatAnswersPingsOrTalksStaysOpen)
{
    WebSocketApp::Options options;
    // Three seconds of idle time. Two pings are awaited, so the clients stay open longer than one
    // idle period.
    options.idleTimeout = 3000ms;
    RunningApp server(options);
    InstallSizedReplies(server.app);
    server.Start();

    Client answering(server.ClientOptions());
    auto talkingOptions = server.ClientOptions();
    talkingOptions.answerPings = false;
    Client talking(talkingOptions);

    const auto end = std::chrono::steady_clock::now() + Patience;
    // Runs until the answering client has seen two pings, or has been closed, or the patience runs
    // out.
    while (answering.PingsReceived() < 2 && !answering.Closed() && std::chrono::steady_clock::now() < end)
    {
        // The answering client must get no data messages. The 100 ms wait also paces the loop.
        EXPECT_FALSE(answering.Receive(100ms));
        // The talking client sends a message every round, and that traffic alone keeps it open.
        ASSERT_TRUE(talking.SendText("still here"));
        auto echo = talking.Receive();
        ASSERT_TRUE(echo) << "the talking client was dropped";
    }
    EXPECT_FALSE(answering.Closed()) << "dropped after " << answering.PingsReceived() << " pings";
    EXPECT_GE(answering.PingsReceived(), 2);
    // After the pings, the silent client can still be used.
    ASSERT_TRUE(answering.SendText("alive"));
    auto echo = answering.Receive();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->payload, "alive");
}

TEST(WebSocketApp, SendsAboveTheBackpressureLimitAreDroppedAndTheSocketStays)
{
    WebSocketApp::Options options;
    // 100000 bytes of queued output is the backpressure limit here.
    options.maxBackpressure = 100000;
    RunningApp server(options);
    std::vector<bool> accepted;
    server.app.OnMessage([&](ConnectionId connection, std::string_view message, WebSocketOpCode opcode) {
        if (message == "flood")
        {
            // Nothing is written between these sends, so the queue only grows.
            for (int i = 0; i < 5; ++i)
                accepted.push_back(
                    server.app.Send(connection, std::string(60000, static_cast<char>('a' + i)), opcode, false));
            return;
        }
        server.app.Send(connection, message, opcode, false);
    });
    server.Start();
    Client client(server.ClientOptions());
    client.SendText("flood");
    // Only the two accepted messages arrive. The three refused ones are never sent.
    for (char expected : {'a', 'b'})
    {
        auto message = client.Receive();
        ASSERT_TRUE(message);
        EXPECT_EQ(message->payload, std::string(60000, expected));
    }
    // 0 and 60000 queued bytes are within the limit, 120000 are not.
    EXPECT_EQ(server.OnLoop([&] { return accepted; }), (std::vector<bool>{true, true, false, false, false}));
    // A further message round-trips, so the refused sends did not close the socket.
    client.SendText("after");
    auto after = client.Receive();
    ASSERT_TRUE(after) << "the socket must stay open";
    EXPECT_EQ(after->payload, "after");
}

TEST(WebSocketApp, MessagesAboveTheLimitCloseTheConnection)
{
    WebSocketApp::Options options;
    // Payloads longer than 1000 bytes are refused.
    options.maxPayloadLength = 1000;
    RunningApp server(options);
    InstallSizedReplies(server.app);
    server.Start();
    Client client(server.ClientOptions());
    // Exactly 1000 bytes is still accepted and echoed.
    client.SendBinary(std::string(1000, 'm'));
    auto echo = client.Receive();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->payload.size(), 1000u);
    // One byte over the limit closes the connection.
    client.SendBinary(std::string(1001, 'm'));
    EXPECT_TRUE(client.WaitForClose(5s));
    // 1009 is the WebSocket close code for a message too big to process.
    EXPECT_EQ(client.CloseCode(), std::optional<std::uint16_t>(1009));
}

// A compressed message counts by its inflated size: one that inflates past the
// limit is refused with 1009 as soon as it does, and no read buffer ever grows
// past the limit and the one byte that shows the excess, however far the
// message would inflate.
TEST(WebSocketApp, CompressedMessagesNeverBufferMoreThanTheLimit)
{
    // A limit of 1 MiB.
    constexpr size_t limit = 1 << 20;
    WebSocketApp::Options options;
    options.maxPayloadLength = limit;
    RunningApp server(options);
    InstallSizedReplies(server.app);
    server.Start();
    struct Case
    {
        const char* name;
        size_t inflated;
        bool refused;
    };
    const Case cases[] = {
        {"exactly the limit", limit, false},
        {"one byte more", limit + 1, true},
        {"64 times the limit", 64 * limit, true},
    };
    for (const auto& c : cases)
    {
        Client client(server.ClientOptions());
        ASSERT_TRUE(client.DeflateNegotiated()) << c.name;
        // A run of zero bytes compresses very well. Even the 64 MiB case is a small frame on the
        // wire.
        client.SendBinary(std::string(c.inflated, '\0'), true);
        if (c.refused)
        {
            EXPECT_TRUE(client.WaitForClose(10s)) << c.name;
            EXPECT_EQ(client.CloseCode(), std::optional<std::uint16_t>(1009)) << c.name;
        }
        else
        {
            auto echo = client.Receive(10s);
            ASSERT_TRUE(echo) << c.name;
            EXPECT_EQ(echo->payload.size(), c.inflated) << c.name;
        }
        // After every case, the largest read buffer must hold at most the limit plus the one byte
        // that shows the excess.
        EXPECT_LE(server.OnLoop([&] { return server.app.LargestReadBuffer(); }), limit + 1) << c.name;
    }
}

TEST(WebSocketApp, MaxHeadersSizeComesFromTheEnvironment)
{
    struct Case
    {
        const char* value;
        size_t expected;
    };
    // Unset, empty, non-numeric, zero, negative or suffixed values fall back to 4096. A plain
    // positive number is taken as it is, even one as small as 100.
    const Case cases[] = {{nullptr, 4096}, {"8192", 8192}, {"100", 100}, {"", 4096},
                          {"abc", 4096},   {"0", 4096},     {"-5", 4096}, {"12k", 4096}};
    for (const auto& c : cases)
    {
        ScopedEnv env("UWS_HTTP_MAX_HEADERS_SIZE", c.value);
        EXPECT_EQ(MaxHeadersSizeFromEnvironment(), c.expected) << (c.value ? c.value : "unset");
        // A default Options picks up the value in the environment when it is constructed, so each
        // case shows in a fresh one.
        EXPECT_EQ(WebSocketApp::Options{}.maxHeadersSize, c.expected);
    }
}

TEST(WebSocketApp, RequestHeadersAreLimited)
{
    WebSocketApp::Options options;
    options.maxHeadersSize = 4096;
    RunningApp server(options);
    server.Start();
    // 3000 bytes of padding still fit in the 4096-byte header limit together with the other
    // headers. 5000 bytes alone exceed it.
    for (auto [padding, upgraded] : {std::pair{3000, true}, std::pair{5000, false}})
    {
        auto clientOptions = server.ClientOptions();
        clientOptions.headers.emplace_back("X-Padding", std::string(padding, 'p'));
        Client client(clientOptions);
        EXPECT_EQ(client.Upgraded(), upgraded) << padding;
        if (!upgraded)
        {
            // 431 is the HTTP status for request header fields that are too large.
            EXPECT_EQ(client.Status(), 431);
        }
    }
}

TEST(WebSocketApp, AnyPathUpgrades)
{
    RunningApp server;
    server.Start();
    // The paths cover the root, a plain path, a query string and a percent-encoded one. None
    // affects the upgrade.
    for (const char* path : {"/", "/ws", "/a/b/c?x=1&y=2", "/%20"})
    {
        auto options = server.ClientOptions();
        options.path = path;
        Client client(options);
        EXPECT_TRUE(client.Upgraded()) << path << "\n" << client.ResponseHead();
    }
}

TEST(WebSocketApp, ForeignOriginsAreRefused)
{
    RunningApp server;
    int opened = 0;
    server.app.OnOpen([&](ConnectionId) { ++opened; });
    server.Start();
    struct Case
    {
        const char* origin;
        bool served;
    };
    // Loopback origins pass by name, by IPv4 address and by bracketed IPv6 address. "null", other
    // hosts and a name that only starts with "localhost" are refused.
    const Case cases[] = {
        {nullptr, true},
        {"http://localhost:5173", true},
        {"http://127.0.0.1", true},
        {"https://[::1]:8443", true},
        {"null", false},
        {"https://example.com", false},
        {"http://192.168.1.20:2020", false},
        {"http://localhost.example.com", false},
    };
    int served = 0;
    for (const auto& c : cases)
    {
        auto options = server.ClientOptions();
        if (c.origin != nullptr)
            options.headers.emplace_back("Origin", c.origin);
        Client client(options);
        EXPECT_EQ(client.Upgraded(), c.served) << (c.origin ? c.origin : "no Origin");
        if (!c.served)
        {
            EXPECT_EQ(client.Status(), 403);
        }
        served += c.served ? 1 : 0;
    }
    // opened is written on the loop thread. It is polled there until it matches, since OnOpen may
    // run after the client sees its upgrade.
    EXPECT_TRUE(WaitUntil([&] { return server.OnLoop([&] { return opened; }) == served; }));
    EXPECT_EQ(server.OnLoop([&] { return opened; }), served) << "a refused client never opens";
}

TEST(OriginPolicy, ForeignHttpOriginsOnly)
{
    struct Case
    {
        const char* origin;
        bool refused;
    };
    // Host matching ignores case and a trailing dot, and admits names under localhost, all of
    // 127.x.x.x, ::1 and its IPv4-mapped form. Non-http schemes and the empty string are not
    // refused. Malformed, userinfo, unspecified and combined origins are.
    const Case cases[] = {
        {"http://localhost", false},
        {"http://LOCALHOST:3000", false},
        {"HTTPS://localhost.", false},
        {"http://app.localhost:8080", false},
        {"http://127.0.0.1:2020", false},
        {"http://127.8.9.10", false},
        {"http://[::1]", false},
        {"http://[::ffff:127.0.0.1]:80", false},
        {"null", true},
        {"NULL", true},
        {"http://localhost null", true},
        {"file://", false},
        {"chrome-extension://abcdefgh", false},
        {"tauri://localhost", false},
        {"", false},
        {"http://example.com", true},
        {"https://evil.example:443", true},
        {"http://10.0.0.1", true},
        {"http://0.0.0.0", true},
        {"http://[::]", true},
        {"http://[2001:db8::1]:2020", true},
        {"http://127.0.0.1.example.com", true},
        {"http://localhost.example.com", true},
        {"http://127.0.0.1@example.com", true},
        {"http://xlocalhost", true},
        {"http://", true},
        {"http://[::1", true},
        {"http://localhost https://example.com", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsRefusedOrigin(c.origin), c.refused) << '"' << c.origin << '"';
}

TEST(WebSocketApp, ListensOnLoopbackOnly)
{
    RunningApp server;
    server.Start();
    auto port = server.app.Port();
    // The IPv4 loopback always reaches the server.
    EXPECT_TRUE(Client::CanConnect("127.0.0.1", port));
    // ::1 answers wherever the machine has an IPv6 loopback.
    if (HaveIpv6Loopback())
    {
        EXPECT_TRUE(Client::CanConnect("::1", port));
    }

    // Every other address of this machine refuses the connection.
    int tried = 0;
    for (const auto& address : NonLoopbackAddresses())
    {
        ++tried;
        EXPECT_FALSE(Client::CanConnect(address, port)) << address;
    }
    // Reported as skipped rather than passed when no other address could be tried.
    if (tried == 0)
        GTEST_SKIP() << "this machine has no address besides loopback";
}

namespace
{
std::uint16_t BoundPort(int fd)
{
    // sockaddr_storage has room for either an IPv4 or an IPv6 address.
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    // 0 means the bound port could not be read.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    // Takes the port from the structure matching the socket's family and converts it from network
    // byte order.
    return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}
} // namespace

TEST(WebSocketApp, ATakenPortIsNeverShared)
{
    struct Case
    {
        const char* name;
        int family;
        bool reusePort;
    };
    const Case cases[] = {
        {"IPv4 listener", AF_INET, false},
        {"IPv4 listener with SO_REUSEPORT", AF_INET, true},
        {"IPv6 listener", AF_INET6, false},
        {"IPv6 listener with SO_REUSEPORT", AF_INET6, true},
    };
    for (const auto& c : cases)
    {
        // A port the kernel chooses, so no other process holds it already.
        int fd = OccupyPort(c.family, 0, c.reusePort);
        // An IPv6 case is skipped when no IPv6 listener could be bound at all.
        if (fd < 0 && c.family == AF_INET6)
            continue; // no IPv6 loopback here
        ASSERT_GE(fd, 0) << c.name;
        WebSocketApp app;
        // Listen must fail on a port another socket holds, whether or not that socket requested
        // SO_REUSEPORT.
        EXPECT_FALSE(app.Listen(BoundPort(fd))) << c.name;
        ::close(fd);
    }

    WebSocketApp first;
    // The first app takes a free port from the kernel.
    ASSERT_TRUE(first.Listen(0));
    WebSocketApp second;
    // A second app in the same process cannot bind the first app's port.
    EXPECT_FALSE(second.Listen(first.Port())) << "a second app on the same port";
    // Nobody else can take it either, even asking for SO_REUSEPORT.
    EXPECT_LT(OccupyPort(AF_INET, first.Port(), true), 0);
}
