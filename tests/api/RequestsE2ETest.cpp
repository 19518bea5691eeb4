// The request methods of the WebSocket API, end to end: the real binary over a
// real WebSocket, against dbusmock's BlueZ and a real PulseAudio daemon.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/ApiClient.h"
#include "rigs/ServiceSandbox.h"

using namespace HushwaverRigs;
using namespace std::chrono_literals;

namespace
{
// Neither key may ever show up in a reply or in the service log. The tests search for these exact
// strings to prove that.
const std::string Irk = "0123456789abcdef0123456789abcdef";
const std::string Enc = "fedcba9876543210fedcba9876543210";

// A headset's table holding keys next to its colour.
const std::string ConfigWithKeys = "[hushwaver]\n"
                                   "aap_mic_a2dp_reset = true\n"
                                   "aap_mic_agc = true\n"
                                   "aap_mic_keep_alive = true\n"
                                   "animation = true\n"
                                   "logLevel = 20\n"
                                   "\n"
                                   "[00_1A_7D_DA_71_13]\n"
                                   "color = 3\n"
                                   "irk = \"" + Irk + "\"\n"
                                   "enc = \"" + Enc + "\"\n";

// The [hushwaver] table of ConfigWithKeys, as the service is expected to send it back. Replies are
// compared byte for byte, so the keys are in alphabetical order and there is no whitespace.
const std::string DefaultsJson =
    R"({"aap_mic_a2dp_reset":true,"aap_mic_agc":true,"aap_mic_keep_alive":true,"animation":true,"logLevel":20})";

// The headset added in SetUp. Its colour 3 comes from the config table, which is named by the
// address with underscores in place of the colons.
const std::string HeadsetJson =
    R"({"address":"00:1A:7D:DA:71:13","color":3,"connected":true,"model":1,"name":"Travel Headset","vendor":2578})";
// This is the empty shape of the case, left and right entries. Only "single" carries the 80 given
// to the headset in SetUp.
const std::string EmptyBattery = R"({"battery":0,"charging":false,"status":0})";
const std::string HeadsetWithCapabilitiesJson =
    R"({"address":"00:1A:7D:DA:71:13","capabilities":{"battery":{"case":)" + EmptyBattery + R"(,"left":)" +
    EmptyBattery + R"(,"readonly":true,"right":)" + EmptyBattery +
    R"(,"single":{"battery":80,"charging":false,"status":2}}},"color":3,"connected":true,"model":1,)"
    R"("name":"Travel Headset","vendor":2578})";

// Matches may overlap, because each search resumes one character after the last hit: Count("aaa",
// "aa") is 2. An empty part matches at every position, so it counts text.size() + 1.
size_t Count(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// A path that cannot be opened yields an empty string rather than an error.
std::string ReadFile(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Each test gets a fresh sandbox, with one headset and one keyboard on the mock bus and a service
// started on ConfigWithKeys. The expected device lists hold only the headset, so the keyboard is
// expected to be left out.
class Requests : public ::testing::Test
{
protected:
    // The devices are added before the service starts, so the very first request already finds
    // them.
    void SetUp() override
    {
        sandbox.AddDevice(ServiceSandbox::Headset(ServiceSandbox::HeadsetAddress, "Travel Headset", true, 80));
        sandbox.AddDevice(ServiceSandbox::Keyboard());
        sandbox.StartService(ConfigWithKeys);
    }

    void TearDown() override
    {
        // The service's output is printed only when the test failed, to keep passing runs quiet.
        if (HasFailure())
            std::printf("--- service output ---\n%s\n", Service().Output().c_str());
    }

    ServiceProcess& Service() { return sandbox.Service(); }

    ServiceSandbox sandbox;
};

TEST_F(Requests, EveryMethodGivesItsExactReply)
{
    ApiClient client;
    // "GetAll" is expected to merge the devices list, the adapter and the info object into one
    // object, with the keys in alphabetical order.
    const std::string devices = R"({"headphones":[)" + HeadsetJson + "]}";
    const std::string info = R"({"info":)" + HeadsetWithCapabilitiesJson + "}";

    struct Case
    {
        const char* request;
        std::string reply;
    };
    // Each case is sent with Call, which returns the next message. A method that wrongly answered
    // twice would therefore shift every later reply and fail the cases that follow.
    const std::vector<Case> cases = {
        {R"({"method":"GetDevices"})", devices},
        {R"({"method":"GetDefaultBluetoothAdapter"})", R"({"defaultbluetooth":{"enabled":true}})"},
        {R"({"method":"GetActiveDeviceInfo"})", info},
        {R"({"method":"GetAll"})", R"({"defaultbluetooth":{"enabled":true},"headphones":[)" + HeadsetJson +
                                       R"(],"info":)" + HeadsetWithCapabilitiesJson + "}"},
        // The keys stay in the file but never leave the process.
        {R"({"method":"GetSettingsAll"})",
         R"({"settings":{"00_1A_7D_DA_71_13":{"color":3},"hushwaver":)" + DefaultsJson + "}}"},
        {R"({"method":"GetSettings","arguments":{"container":"00_1A_7D_DA_71_13"}})",
         R"({"settings":{"00_1A_7D_DA_71_13":{"color":3}}})"},
        {R"({"method":"GetSettings","arguments":{"container":"hushwaver"}})",
         R"({"settings":{"hushwaver":)" + DefaultsJson + "}}"},
        {R"({"method":"GetSettings","arguments":{"container":"nothing"}})", R"({"settings":{"nothing":{}}})"},
        {R"({"method":"GetSetting","arguments":{"container":"00_1A_7D_DA_71_13","setting":"irk"}})",
         R"({"settings":{"00_1A_7D_DA_71_13":{"irk":null}}})"},
        {R"({"method":"GetSetting","arguments":{"container":"00_1A_7D_DA_71_13","setting":"enc"}})",
         R"({"settings":{"00_1A_7D_DA_71_13":{"enc":null}}})"},
        {R"({"method":"GetSetting","arguments":{"container":"00_1A_7D_DA_71_13","setting":"color"}})",
         R"({"settings":{"00_1A_7D_DA_71_13":{"color":3}}})"},
        {R"({"method":"GetSetting","arguments":{"container":"hushwaver","setting":"missing"}})",
         R"({"settings":{"hushwaver":{"missing":null}}})"},
        {R"({"method":"GetSetting","arguments":{"container":"missing","setting":"x"}})",
         R"({"settings":{"missing":{"x":null}}})"},
        // Known or not, the address is answered at once when nothing is to be done.
        {R"({"method":"ConnectDevice","arguments":{"address":"00:1A:7D:DA:71:13"}})", devices},
        {R"({"method":"ConnectDevice","arguments":{"address":"AA:AA:AA:AA:AA:AA"}})", devices},
        {R"({"method":"DisconnectDevice","arguments":{"address":"00:1A:7D:DA:71:15"}})", devices},
    };
    // The request is streamed into the failure message, so a mismatch names the case that broke.
    for (const auto& c : cases)
    {
        EXPECT_EQ(client.Call(c.request), c.reply) << c.request;
    }

    // "SetCapabilities" has no reply: the next message answers the next request.
    ASSERT_TRUE(client.Send(R"({"method":"SetCapabilities","arguments":{"address":"00:1A:7D:DA:71:13",)"
                            R"("capabilities":{"bluetoothCodec":{"selected":"nothing"}}}})"));
    // If "SetCapabilities" had produced any message, this Call would receive it instead of the
    // adapter reply.
    EXPECT_EQ(client.Call(R"({"method":"GetDefaultBluetoothAdapter"})"), R"({"defaultbluetooth":{"enabled":true}})");

    // A binary request is answered with a binary frame, the empty reply included.
    ASSERT_TRUE(client.Send(R"({"method":"GetDefaultBluetoothAdapter"})", WebSocketClient::Binary));
    auto binary = client.Next();
    ASSERT_TRUE(binary);
    EXPECT_EQ(binary->opcode, WebSocketClient::Binary);
    EXPECT_EQ(binary->payload, R"({"defaultbluetooth":{"enabled":true}})");
    // Invalid JSON gets the empty reply, still in a binary frame because the request came in one.
    ASSERT_TRUE(client.Send("not json", WebSocketClient::Binary));
    auto empty = client.Next();
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->opcode, WebSocketClient::Binary);
    EXPECT_EQ(empty->payload, "");

    // Once the last request's line is out, no key is in the log.
    EXPECT_TRUE(Service().WaitForOutput("INF Received: not json\n"));
    const std::string log = Service().Output();
    EXPECT_EQ(log.find(Irk), std::string::npos);
    EXPECT_EQ(log.find(Enc), std::string::npos);
}

// Every case must get the empty reply. The cases differ only in whether an "ERR HandleRequest
// failed" line is logged: names that parse but match no method, like "getall", are answered empty
// without that line.
TEST_F(Requests, MalformedRequestsGetTheEmptyReply)
{
    ApiClient client;
    struct Case
    {
        std::string request;
        bool errorLine; // "HandleRequest failed: ..." is logged
        // Text by default. The non-UTF-8 case is sent as binary, because the WebSocket protocol
        // requires text frames to carry valid UTF-8.
        int opcode = WebSocketClient::Text;
    };
    const std::vector<Case> cases = {
        {"not json", true},
        {R"({"method":"GetAll"} trailing)", true},
        {"{\"method\":\"GetAll\xff\"}", true, WebSocketClient::Binary}, // not UTF-8
        {R"({"method":"GetAll","x":1e400})", true},                      // beyond a double
        {R"({"method":"Unknown","x":-1e400})", true},
        {"[]", true},
        {"5", true},
        {"{}", true},
        {R"({"method":5})", true},
        {R"({"method":null})", true},
        {R"({"method":"GetSettings"})", true},
        {R"({"method":"GetSettings","arguments":[]})", true},
        {R"({"method":"GetSettings","arguments":{}})", true},
        {R"({"method":"GetSettings","arguments":{"container":5}})", true},
        {R"({"method":"GetSetting","arguments":{"container":"hushwaver"}})", true},
        {R"({"method":"GetSetting","arguments":{"container":"hushwaver","setting":false}})", true},
        {R"({"method":"SetSetting","arguments":{"container":"hushwaver","setting":"x"}})", true},
        {R"({"method":"SetSetting","arguments":{"container":1,"setting":"x","value":1}})", true},
        {R"({"method":"ConnectDevice"})", true},
        {R"({"method":"ConnectDevice","arguments":{"address":5}})", true},
        {R"({"method":"DisconnectDevice","arguments":{}})", true},
        {R"({"method":"SetCapabilities","arguments":{"address":5,"capabilities":{}}})", true},
        {std::string(100000, '['), true}, // deep and cut short
        {R"({"method":"SetSetting","arguments":{"container":"x","setting":"y","value":)" + std::string(100000, '[') +
             std::string(100000, ']') + "}}",
         true}, // deep and whole
        {R"({"method":"getall"})", false},
        {R"({"method":"Unknown","arguments":{}})", false},
        {R"({"method":""})", false},
    };
    for (const auto& c : cases)
    {
        // The log builds up over the whole test, so each case compares counts taken before and
        // after its own request.
        const size_t before = Count(Service().Output(), "ERR HandleRequest failed: ");
        // Every message gets its "Received" line, cut as every line is.
        const std::string received = "INF Received: " + c.request.substr(0, 511 - 14) + "\n";
        // The same line may already be in the log, so the check needs one more occurrence than
        // before, not just a match.
        const size_t receivedBefore = Count(Service().Output(), received);
        EXPECT_EQ(client.Call(c.request, c.opcode), "") << c.request;
        // Log lines can arrive after the reply, so the count is polled instead of read once.
        EXPECT_TRUE(WaitUntil([&] { return Count(Service().Output(), received) == receivedBefore + 1; }))
            << c.request;
        if (c.errorLine)
            EXPECT_TRUE(WaitUntil([&] { return Count(Service().Output(), "ERR HandleRequest failed: ") == before + 1; }))
                << c.request;
        else
            EXPECT_EQ(Count(Service().Output(), "ERR HandleRequest failed: "), before) << c.request;
    }

    // "SetCapabilities" without its members is logged and not answered; the
    // service goes on serving.
    ASSERT_TRUE(client.Send(R"({"method":"SetCapabilities","arguments":{"address":"00:1A:7D:DA:71:13"}})"));
    // The missing members are reported with their own message.
    EXPECT_TRUE(Service().WaitForOutput("Error: missing required fields in SetCapabilities"));
    // This shows the service is still answering after the unanswered request.
    EXPECT_EQ(client.Call(R"({"method":"GetDevices"})"), R"({"headphones":[)" + HeadsetJson + "]}");

    // A broken message carrying a key is refused without the key reaching the log.
    EXPECT_EQ(client.Call(R"({"method":"SetSetting","arguments":{"container":"x","setting":"irk","value":")" + Irk),
              "");
    // The truncated message stored nothing, and the key already in the file is kept out of the
    // full listing as well.
    EXPECT_EQ(client.Call(R"({"method":"GetSettingsAll"})").find(Irk), std::string::npos);
    EXPECT_EQ(Service().Output().find(Irk), std::string::npos);
    EXPECT_TRUE(Service().Running());
}

// A requester and a listener are both connected, so each change must reach both sockets.
TEST_F(Requests, SetSettingStoresEveryTypeAndEverySocketHearsIt)
{
    ApiClient requester;
    ApiClient listener;

    struct Case
    {
        const char* name;
        std::string value;  // as sent
        std::string stored; // as read back and broadcast
    };
    // 64 levels of nesting are accepted; deep65 below, one level more, is refused.
    const std::string deep64 = std::string(64, '[') + std::string(64, ']');
    // Nulls are dropped inside objects and arrays. 18446744073709551615, which is 2^64 − 1, reads
    // back as -1, the same 64 bits taken as signed. "5.0" keeps its decimal point.
    const std::vector<Case> cases = {
        {"object", R"({"a":1,"b":null,"c":[true,null,3]})", R"({"a":1,"c":[true,3]})"},
        {"array", R"([1,"a",2.5])", R"([1,"a",2.5])"},
        {"tables", R"([{"x":1},{"y":[]}])", R"([{"x":1},{"y":[]}])"},
        {"emptyObject", "{}", "{}"},
        {"string", R"("text")", R"("text")"},
        {"boolean", "false", "false"},
        {"integer", "2", "2"},
        {"unsigned", "18446744073709551615", "-1"},
        {"float", "1.5", "1.5"},
        {"wholeFloat", "5.0", "5.0"},
        {"deep64", deep64, deep64},
    };
    for (const auto& c : cases)
    {
        // Send, not Call, because SetSetting sends no reply of its own.
        ASSERT_TRUE(requester.Send(std::string(R"({"method":"SetSetting","arguments":{"container":"test","setting":")") +
                                   c.name + R"(","value":)" + c.value + "}}"));
        const std::string broadcast = std::string(R"({"settings":{"test":{")") + c.name + R"(":)" + c.stored + "}}}";
        // No reply: the requester's next message is the broadcast, like everyone's.
        EXPECT_EQ(requester.NextPayload(), broadcast) << c.name;
        // The listener gets exactly the same broadcast as the requester.
        EXPECT_EQ(listener.NextPayload(), broadcast) << c.name;
        // Reading the value back gives the same shape as the broadcast.
        EXPECT_EQ(requester.Call(std::string(R"({"method":"GetSetting","arguments":{"container":"test","setting":")") +
                                 c.name + "\"}}"),
                  broadcast)
            << c.name;
    }
    const std::string file = ReadFile(Service().ConfigFile());
    EXPECT_NE(file.find("[test]"), std::string::npos) << file;
    EXPECT_NE(file.find("integer = 2\n"), std::string::npos) << file;
    EXPECT_NE(file.find("float = 1.5\n"), std::string::npos) << file;
    // The wrapped value is also written to the file as -1.
    EXPECT_NE(file.find("unsigned = -1\n"), std::string::npos) << file;

    // Refused: null stores nothing and sends nothing; a value nested one level
    // too deep gets the empty reply and is not stored either.
    const std::string deep65 = std::string(65, '[') + std::string(65, ']');
    // Sent without waiting. If the null produced any message, the next Call would receive it
    // instead of the empty reply to deep65.
    ASSERT_TRUE(requester.Send(R"({"method":"SetSetting","arguments":{"container":"test","setting":"n","value":null}})"));
    EXPECT_EQ(requester.Call(R"({"method":"SetSetting","arguments":{"container":"test","setting":"deep","value":)" +
                             deep65 + "}}"),
              "");
    // The refused deep value must not appear among the container's settings.
    EXPECT_EQ(requester.Call(R"({"method":"GetSettings","arguments":{"container":"test"}})").find("\"deep\""),
              std::string::npos);
    // A setting that was never stored reads as null.
    EXPECT_EQ(requester.Call(R"({"method":"GetSetting","arguments":{"container":"test","setting":"n"}})"),
              R"({"settings":{"test":{"n":null}}})");
    // The listener has received nothing since the last case. Had either refused request been
    // broadcast, this Call would return that broadcast instead.
    EXPECT_EQ(listener.Call(R"({"method":"GetSetting","arguments":{"container":"test","setting":"deep"}})"),
              R"({"settings":{"test":{"deep":null}}})");

    // A key set by a client is stored, but its value is neither broadcast nor logged.
    ASSERT_TRUE(requester.Send(R"({"method":"SetSetting","arguments":{"container":"00_1A_7D_DA_71_13",)"
                               R"("setting":"irk","value":"00112233445566778899aabbccddeeff"}})"));
    // The key's own value goes out as null on every socket.
    EXPECT_EQ(listener.NextPayload(), R"({"settings":{"00_1A_7D_DA_71_13":{"irk":null}}})");
    EXPECT_EQ(requester.NextPayload(), R"({"settings":{"00_1A_7D_DA_71_13":{"irk":null}}})");
    // The real key value is written to the file, yet it is kept out of the log.
    EXPECT_NE(ReadFile(Service().ConfigFile()).find("00112233445566778899aabbccddeeff"), std::string::npos);
    EXPECT_EQ(Service().Output().find("00112233445566778899aabbccddeeff"), std::string::npos);

    // "animation" that is not a boolean is reported, and still broadcast.
    ASSERT_TRUE(requester.Send(R"({"method":"SetSetting","arguments":{"container":"hushwaver",)"
                               R"("setting":"animation","value":"yes"}})"));
    // The non-boolean value is broadcast unchanged, and the error is logged separately.
    EXPECT_EQ(listener.NextPayload(), R"({"settings":{"hushwaver":{"animation":"yes"}}})");
    EXPECT_EQ(requester.NextPayload(), R"({"settings":{"hushwaver":{"animation":"yes"}}})");
    EXPECT_TRUE(Service().WaitForOutput("ERR Failed to read animation setting"));

    // The log level follows at once: Info lines stop.
    ASSERT_TRUE(requester.Send(R"({"method":"SetSetting","arguments":{"container":"hushwaver",)"
                               R"("setting":"logLevel","value":30}})"));
    EXPECT_EQ(listener.NextPayload(), R"({"settings":{"hushwaver":{"logLevel":30}}})");
    EXPECT_EQ(requester.NextPayload(), R"({"settings":{"hushwaver":{"logLevel":30}}})");
    // The new level is also saved in the file.
    EXPECT_NE(ReadFile(Service().ConfigFile()).find("logLevel = 30"), std::string::npos);
    // At level 20 every request logged an "INF Received" line. After the change to 30, the two
    // requests below must add none.
    const size_t received = Count(Service().Output(), "INF Received: ");
    EXPECT_EQ(requester.Call(R"({"method":"GetDefaultBluetoothAdapter"})"), R"({"defaultbluetooth":{"enabled":true}})");
    EXPECT_EQ(listener.Call(R"({"method":"GetDefaultBluetoothAdapter"})"), R"({"defaultbluetooth":{"enabled":true}})");
    EXPECT_EQ(Count(Service().Output(), "INF Received: "), received);
}
} // namespace
