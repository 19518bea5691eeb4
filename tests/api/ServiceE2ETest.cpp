// The real service binary on port 2020: start-up order, the greeting, replies,
// who may connect, and what happens when the port is taken.
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "rigs/DBusDaemon.h"
#include "rigs/LocalNetwork.h"
#include "rigs/ServiceProcess.h"
#include "rigs/WebSocketClient.h"

using namespace HushwaverRigs;
using Client = HushwaverRigs::WebSocketClient;

namespace
{
// The port the service binary is expected to bind. The loopback-only check and the taken-port test
// aim at this number, so it must match what the service listens on.
constexpr std::uint16_t ServicePort = 2020;
// The exact first text message every client must receive after the upgrade, compared byte for
// byte. If the API number or version the service reports changes, this literal must change with
// it.
const char* const InitText = R"({"init":{"api":1,"version":"2.0.12"}})";

// Positions of the lines in the output, in the order given; npos when missing.
void ExpectLinesInOrder(const std::string& output, const std::vector<std::string>& lines)
{
    // The search start only moves forward. A line that appears earlier in the output than the line
    // before it is therefore not found and fails the assertion.
    size_t from = 0;
    for (const auto& line : lines)
    {
        // Appending "\n" means an entry must end exactly at a line end. So "INF Listening on port
        // 2020" cannot match inside a longer line such as one ending in "20200".
        auto at = output.find(line + "\n", from);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << output;
        // The next search begins at this line's newline. The next entry still needs its own text
        // and its own newline after that point, so two entries can never match one output line.
        from = at + line.size();
    }
}
} // namespace

TEST(ServiceE2E, StartsInOrderAndGreetsEveryClientFirst)
{
    PrivateBuses buses;
    ServiceProcess service;
    // Stops the test at once if the service never became ready, and prints its captured output to
    // show why.
    ASSERT_TRUE(service.Ready()) << service.Output();
    ExpectLinesInOrder(service.Output(), {
                                             "CRT Set log level to 20",
                                             "INF hushwavercore 2.0.12",
                                             "INF Listening on port 2020",
                                             "INF Starting initialization...",
                                             "INF Initialization complete, ready to accept connections",
                                         });
    // By the time the start-up lines have appeared, the configuration file the rig points the
    // service at must exist on disk.
    EXPECT_TRUE(std::filesystem::exists(service.ConfigFile()));

    Client client;
    ASSERT_TRUE(client.Upgraded()) << client.ResponseHead();
    // The greeting is read before the client sends anything, so it must come unasked and ahead of
    // any reply.
    auto init = client.Receive();
    ASSERT_TRUE(init);
    EXPECT_EQ(init->opcode, Client::Text);
    EXPECT_EQ(init->payload, InitText);
    // Beyond its text, the greeting must arrive as a compressed frame.
    EXPECT_TRUE(init->compressed);

    // Both opcodes are tried in turn. This shows the reply follows the request's opcode rather
    // than being fixed to one of them.
    for (auto opcode : {Client::Binary, Client::Text})
    {
        client.Send(opcode, R"({"method":"NoSuchMethod"})");
        auto reply = client.Receive();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->opcode, opcode) << "replies carry the request's opcode";
        // An unknown method gets an empty payload back, not an error text or a closed socket.
        EXPECT_EQ(reply->payload, "");
    }
    // Waits until the request appears in the service's log, so the later log checks do not race
    // the service's output.
    EXPECT_TRUE(service.WaitForOutput("INF Received: {\"method\":\"NoSuchMethod\"}\n"));
    client.SendClose();
    EXPECT_TRUE(client.WaitForClose(5s));
    EXPECT_TRUE(service.WaitForOutput("INF On open websocket closed"));
    // Checked after the close has been logged, so all lines for this connection are present.
    // "connected" must come before "InitHandshake".
    ExpectLinesInOrder(service.Output(), {"INF On open websocket connected", "INF InitHandshake"});

    // The IPv6 part runs only where the machine has a ::1 loopback. A client arriving there must
    // also be greeted first, with the same text.
    if (HaveIpv6Loopback())
    {
        Client::Options options;
        options.host = "::1";
        Client overIpv6(options);
        auto greeting = overIpv6.Receive();
        ASSERT_TRUE(greeting);
        EXPECT_EQ(greeting->payload, InitText);
    }
    // After both clients have come and gone, the service process must still be alive.
    EXPECT_TRUE(service.Running());
}

TEST(ServiceE2E, ServesLoopbackClientsOnly)
{
    PrivateBuses buses;
    ServiceProcess service;
    ASSERT_TRUE(service.Ready()) << service.Output();
    // Every address of the machine other than loopback must refuse a connection to the service
    // port.
    for (const auto& address : NonLoopbackAddresses())
        EXPECT_FALSE(Client::CanConnect(address, ServicePort)) << "listening on " << address;

    struct Case
    {
        const char* origin;
        bool served;
    };
    // No Origin is a native program; "null" is what a browser sends from a
    // sandboxed or data: frame that any site can make.
    for (auto [origin, served] : {Case{nullptr, true}, Case{"http://localhost:1420", true},
                                  Case{"https://example.com", false}, Case{"http://192.0.2.7", false},
                                  Case{"null", false}})
    {
        // Only labels failure messages. A null origin case sends no Origin header at all.
        const char* shown = origin != nullptr ? origin : "no Origin";
        Client::Options options;
        if (origin != nullptr)
            options.headers.emplace_back("Origin", origin);
        Client client(options);
        // A refused origin fails the upgrade itself, so no WebSocket connection is ever opened for
        // it.
        EXPECT_EQ(client.Upgraded(), served) << shown;
        if (served)
        {
            auto init = client.Receive();
            ASSERT_TRUE(init) << shown;
            EXPECT_EQ(init->payload, InitText);
        }
        else
        {
            // The refusal is an HTTP 403 answer to the upgrade request.
            EXPECT_EQ(client.Status(), 403) << shown;
        }
    }
}

TEST(ServiceE2E, ATakenPortEndsWithStatusOne)
{
    PrivateBuses buses;
    // Someone else's listener on the loopback address.
    HoldServicePort();
    // An IPv4 listener on the service port, with SO_REUSEPORT requested. The service then cannot
    // get the port even by sharing it.
    int fd = OccupyPort(AF_INET, ServicePort, true);
    ASSERT_GE(fd, 0);
    {
        ServiceProcess::Options options;
        // Cleared because this service is expected never to reach readiness. It is only waited on
        // for its exit.
        options.waitFor.clear();
        ServiceProcess blocked(options);
        // The exit status must be exactly 1, not merely non-zero.
        EXPECT_EQ(blocked.Wait(), 1);
        EXPECT_NE(blocked.Output().find("ERR Failed to listen on port 2020\n"), std::string::npos) << blocked.Output();
        // The port failure must end start-up before initialization is reported.
        EXPECT_EQ(blocked.Output().find("Initialization complete"), std::string::npos);
    }
    ::close(fd);

    // A second instance of the service.
    ServiceProcess first;
    ASSERT_TRUE(first.Ready()) << first.Output();
    ServiceProcess::Options options;
    options.waitFor.clear();
    // A second instance started while the first holds the port. It must exit with 1, and the first
    // must keep serving.
    ServiceProcess second(options);
    EXPECT_EQ(second.Wait(), 1) << second.Output();
    EXPECT_NE(second.Output().find("ERR Failed to listen on port 2020"), std::string::npos);
    EXPECT_TRUE(first.Running());
    Client client;
    auto init = client.Receive();
    ASSERT_TRUE(init) << "the first instance still serves";
    EXPECT_EQ(init->payload, InitText);
}

TEST(ServiceE2E, WarningLevelSilencesTheInfoLines)
{
    PrivateBuses buses;
    ServiceProcess service(ServiceProcess::Options::AtWarningLevel());
    ASSERT_TRUE(service.Ready()) << service.Output();
    // The ready lines are silenced at warning level, so readiness is also confirmed by polling a
    // TCP connect every 200 ms for up to 10 s.
    ASSERT_TRUE(WaitUntil([] { return Client::CanConnect("127.0.0.1", ServicePort, 200ms); }, 10s));
    Client client;
    auto init = client.Receive();
    ASSERT_TRUE(init);
    EXPECT_EQ(init->payload, InitText);
    // A real request, so that a "Received:" line would have been written if info lines were still
    // on.
    client.SendText(R"({"method":"GetDevices"})");
    ASSERT_TRUE(client.Receive());
    client.SendClose();
    client.WaitForClose(5s);
    auto output = service.Output();
    // Each fragment stands for one kind of info line: version, listening, initialization, requests
    // and socket events. None may appear.
    for (const char* line : {"hushwavercore 2.0.12", "Listening on port", "Initialization complete", "Received:",
                             "On open websocket"})
        EXPECT_EQ(output.find(line), std::string::npos) << line << "\n" << output;
}

TEST(ServiceE2E, StartUpFailuresEndWithTheirMessageAndNonZeroStatus)
{
    struct Case
    {
        const char* name;
        ServiceProcess::Options options;
        std::string message;
        bool listens; // the failure comes after the port is bound
    };
    ServiceProcess::Options broken;
    // An unclosed table header and a doubled "=" make the file fail to parse.
    broken.configToml = "[hushwaver\nlogLevel = = 3\n";
    broken.waitFor.clear();
    ServiceProcess::Options nowhere;
    // An empty XDG_CONFIG_HOME together with an unset HOME leaves the service no place to put its
    // configuration.
    nowhere.environment["XDG_CONFIG_HOME"] = "";
    nowhere.unsetEnvironment = {"HOME"};
    nowhere.waitFor.clear();
    TempDir noBusDir;
    // A socket path inside a fresh, empty directory, so nothing answers at this bus address.
    const std::string noBus = "unix:path=" + noBusDir.Path() + "/system_bus_socket";
    ServiceProcess::Options withoutSystemBus;
    withoutSystemBus.environment["DBUS_SYSTEM_BUS_ADDRESS"] = noBus;
    withoutSystemBus.waitFor.clear();
    const Case cases[] = {
        {"settings that do not parse", broken, "Failed to parse TOML file: ", false},
        {"no configuration directory", nowhere, "Cannot determine config path", false},
        {"no system bus", withoutSystemBus,
         "\nFailed to open bus (No such file or directory): no D-Bus system bus at " + noBus +
             "; the service needs the system bus with BlueZ (bluetoothd) on it\n",
         true},
    };
    // The private buses are set up once for all cases. The no-system-bus case overrides only
    // DBUS_SYSTEM_BUS_ADDRESS.
    PrivateBuses buses;
    for (const auto& c : cases)
    {
        ServiceProcess service(c.options);
        int status = service.Wait();
        EXPECT_NE(status, 0) << c.name;
        // Wait returning -1 is taken to mean the process is still running, as the failure text
        // says.
        EXPECT_NE(status, -1) << c.name << ": still running";
        EXPECT_NE(service.Output().find(c.message), std::string::npos) << c.name << "\n" << service.Output();
        // Only the system-bus case has bound its port before failing. The other two must fail
        // before any "Listening on port" line.
        EXPECT_EQ(service.Output().find("Listening on port") != std::string::npos, c.listens) << c.name;
        EXPECT_EQ(service.Output().find("Initialization complete"), std::string::npos) << c.name;
    }
}
