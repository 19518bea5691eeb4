// The service's open, message and close handlers on a real socket, in process.
#include "api/WebSocketHandlers.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "api/RequestHandler.h"
#include "api/SendRules.h"
#include "core/SettingsService.h"
#include "rigs/OutputCapture.h"
#include "rigs/Process.h"
#include "rigs/WebSocketClient.h"

using namespace HushwaverCore;
using namespace HushwaverRigs;
using Client = HushwaverRigs::WebSocketClient;

namespace
{
// Runs the service's WebSocket handlers on a real listening socket, with the event loop on its own
// thread, and drives them from in-process clients. SetUp gives the shared state a settings service
// under a temporary directory, installs the handlers, listens and starts the loop. TearDown stops
// the loop and joins its thread, so each test gets a fresh server. Tests that call handlers or
// publish directly go through OnLoop, which runs the job on the loop thread and waits for it, so
// those calls never race the socket handling. The last test checks MessageForLog alone, with no
// server.
class ServiceHandlers : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The settings file lives in the per-test temporary directory, so these tests never read
        // or write a real configuration.
        state.settings = std::make_shared<SettingsService>(configDir.Path() + "/config.toml");
        InstallWebSocketHandlers(app, state);
        // Port 0 lets the system pick a free port, and ClientOptions reads the chosen one back
        // through Port().
        ASSERT_TRUE(app.Listen(0));
        // The loop gets its own thread so the test body can act as the client. TearDown calls Stop
        // before join so that Run returns and the join can finish.
        loop = std::thread([this] { app.Run(); });
    }

    void TearDown() override
    {
        app.Stop();
        loop.join();
    }

    Client::Options ClientOptions()
    {
        Client::Options options;
        options.port = app.Port();
        return options;
    }

    // Runs job on the loop thread through Defer and blocks until it has finished. The test fails
    // if that takes over five seconds, and any expectations inside the job are evaluated on the
    // loop thread.
    void OnLoop(std::function<void()> job)
    {
        std::promise<void> done;
        app.Defer([&] {
            job();
            done.set_value();
        });
        ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    }

    TempDir configDir;
    ServiceState state;
    WebSocketApp app;
    std::thread loop;
};

// The greeting each client gets once initialization is complete; the tests compare it byte for
// byte.
const char* const InitText = R"({"init":{"api":1,"version":"2.0.12"}})";
} // namespace

TEST_F(ServiceHandlers, GreetsWithTheInitMessageThenAnswersWithTheRequestOpcode)
{
    // The handlers greet a socket only when initComplete is set, as the test that drops early
    // connections shows.
    state.initComplete = true;
    for (bool offerDeflate : {true, false})
    {
        SCOPED_TRACE(offerDeflate ? "with permessage-deflate" : "without permessage-deflate");
        auto options = ClientOptions();
        // Each pass runs with and without the compression offer, and the greeting is compressed
        // exactly when the client offered it.
        options.offerDeflate = offerDeflate;
        Client client(options);
        ASSERT_TRUE(client.Upgraded());
        auto init = client.Receive();
        ASSERT_TRUE(init);
        EXPECT_EQ(init->opcode, Client::Text);
        EXPECT_EQ(init->payload, InitText);
        EXPECT_EQ(init->compressed, offerDeflate);

        // Until the request methods exist every request gets the empty reply,
        // always with its own opcode.
        for (auto opcode : {Client::Binary, Client::Text, Client::Binary})
        {
            // The Binary, Text, Binary order shows that each reply takes the opcode of its own
            // request, not the first or the last one.
            client.Send(opcode, R"({"method":"GetDevices"})");
            auto reply = client.Receive();
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->opcode, opcode);
            EXPECT_EQ(reply->payload, "");
            EXPECT_EQ(reply->compressed, offerDeflate) << "the empty reply always asks for compression";
        }
        // A payload that is not JSON still gets an empty reply, so parse failures are answered
        // like any other request.
        client.SendText("not json at all");
        auto reply = client.Receive();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->payload, "");
    }
}

TEST_F(ServiceHandlers, EverySocketHearsTheSixTopics)
{
    state.initComplete = true;
    Client first(ClientOptions());
    Client second(ClientOptions());
    for (Client* client : {&first, &second})
    {
        auto init = client->Receive();
        ASSERT_TRUE(init);
        EXPECT_EQ(init->payload, InitText);
    }
    // Publishing runs on the loop thread, and each topic goes to every connected socket.
    OnLoop([&] {
        for (const auto& topic : BroadcastTopics)
            PublishJson(app, topic, {{"topic", topic}});
    });
    // Each client must receive one text message per topic, in BroadcastTopics order, each carrying
    // the JSON object built from that topic.
    for (Client* client : {&first, &second})
        for (const auto& topic : BroadcastTopics)
        {
            auto message = client->Receive();
            ASSERT_TRUE(message) << topic;
            EXPECT_EQ(message->opcode, Client::Text);
            EXPECT_EQ(message->payload, R"({"topic":")" + topic + R"("})");
        }
}

TEST_F(ServiceHandlers, ConnectionsBeforeInitializationAreDropped)
{
    Client early(ClientOptions());
    ASSERT_TRUE(early.Upgraded());
    // Receive waits up to five seconds here; nothing arrives, and the socket is then found closed.
    EXPECT_FALSE(early.Receive(5s)) << "no init message before initialization";
    EXPECT_TRUE(early.Closed());
    EXPECT_FALSE(early.CloseCode()) << "dropped without a close frame";

    // Once the flag is set, a new connection is greeted normally.
    state.initComplete = true;
    Client late(ClientOptions());
    auto init = late.Receive();
    ASSERT_TRUE(init);
    EXPECT_EQ(init->payload, InitText);
}

// Messages handled in one turn of the loop (those that arrived together) have
// their lines out as each is handled, not when the turn ends: a request stuck
// in a slow call must not hide the lines of those before it.
TEST_F(ServiceHandlers, EachMessagesLineIsOutOnceItIsHandled)
{
    state.initComplete = true;
    Client client(ClientOptions());
    // The greeting is read first, so the two replies below are the next messages in the stream.
    ASSERT_TRUE(client.Receive());
    // Capture starts at info level after the connection is set up, so the Received lines the
    // handler logs can be checked.
    OutputCapture capture(LogLevel::Info);
    OnLoop([&] {
        for (const char* message : {R"({"method":"GetAll"})", "not json"})
        {
            OnWebSocketMessage(app, state, 1, message, WebSocketOpCode::Binary); // the first connection
            // This check runs inside the same job, before control returns to the loop, so the line
            // must already be out after each single call.
            EXPECT_TRUE(capture.Contains("INF Received: " + std::string(message) + "\n")) << message;
        }
    });
    // Both calls answer on the connection: the valid request and the unparseable one each get an
    // empty reply.
    for (int reply = 0; reply < 2; ++reply)
    {
        auto empty = client.Receive();
        ASSERT_TRUE(empty) << reply;
        EXPECT_EQ(empty->payload, "");
    }
}

// MessageForLog takes the raw message and the body that ParseRequest made of it, and returns the
// text that may be logged.
TEST(MessageForLog, KeyMaterialNeverReachesTheLog)
{
    struct Case
    {
        const char* name;
        const char* message;
        const char* logged; // null: the message as it came
    };
    // The cases show the rules. An object whose arguments name the irk or enc setting loses its
    // value member and is written back with its members in sorted order. Escapes are resolved
    // before the name is compared, the comparison is case-sensitive, and when a member repeats,
    // the last one is kept. In these cases, text that fails to parse or is not an object is
    // replaced by its length in bytes when it holds irk or enc (13 for ["enc","k3y"]), and is
    // logged as it came otherwise.
    const Case cases[] = {
        {"irk value left out", R"({"method":"SetSetting","arguments":{"container":"00_11_22_33_44_55","setting":"irk","value":"00112233445566778899aabbccddeeff"}})",
         R"({"arguments":{"container":"00_11_22_33_44_55","setting":"irk"},"method":"SetSetting"})"},
        {"enc value left out", R"({"method":"SetSetting","arguments":{"setting":"enc","value":{"x":"secret"}}})",
         R"({"arguments":{"setting":"enc"},"method":"SetSetting"})"},
        {"escaped key name", R"({"method":"SetSetting","arguments":{"setting":"\u0069rk","value":"k3y"}})",
         R"({"arguments":{"setting":"irk"},"method":"SetSetting"})"},
        {"repeated member hiding a key", R"({"arguments":{"setting":"irk","value":"k3y"},"arguments":{},"method":"GetDevices"})",
         R"({"arguments":{},"method":"GetDevices"})"},
        {"other settings as they came", R"({"method":"SetSetting","arguments":{"container":"hushwaver","setting":"logLevel","value":30}})", nullptr},
        {"case matters", R"({"method":"SetSetting","arguments":{"setting":"IRK","value":"v"}})", nullptr},
        {"not JSON, may hold a key", R"({"method":"SetSetting","arguments":{"setting":"irk","value":"k3y")", "<65 bytes, not logged>"},
        {"not an object, may hold a key", R"(["enc","k3y"])", "<13 bytes, not logged>"},
        {"not JSON", "{\"method\":\"GetDevices\",", nullptr},
        {"not an object", "[1,2]", nullptr},
        {"empty", "", nullptr},
    };
    // The body comes from ParseRequest, as in the handler, so empty and malformed messages reach
    // MessageForLog with whatever body parsing left.
    for (const auto& c : cases)
        EXPECT_EQ(MessageForLog(c.message, ParseRequest(c.message).body), c.logged ? c.logged : c.message) << c.name;
}
