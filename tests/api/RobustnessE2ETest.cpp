// What a desktop does to a background service, end to end through the real
// binary: the reader of its output goes away, a save was killed half-way on
// the last run, clients send compressed messages that inflate past the limit.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "api/ApiClient.h"
#include "rigs/ServiceSandbox.h"

using namespace HushwaverRigs;
using namespace std::chrono_literals;
using Message = ApiClient::Message;

namespace
{
const std::string GetDevices = R"({"method":"GetDevices"})";
const std::string Address = ServiceSandbox::HeadsetAddress;
const std::string Listed = R"({"headphones":[{"address":")" + Address +
                           R"(","color":0,"connected":true,"model":1,"name":"Headset","vendor":2578}]})";
} // namespace

// Standard output is a pipe whose reader goes away (a closed terminal, a
// restarted log collector): every later log line fails, and the service goes
// on answering requests, reporting batteries and greeting new clients.
TEST(RobustnessE2E, AnOutputWithoutReaderDoesNotEndTheService)
{
    ServiceSandbox sandbox;
    const std::string path = sandbox.AddDevice(ServiceSandbox::Headset(Address, "Headset", true, 80));
    auto& service = sandbox.StartService();
    ApiClient client;
    ASSERT_EQ(client.Call(GetDevices), Listed);

    service.GetProcess().CloseOutput();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(client.Call(GetDevices), Listed) << i;
    sandbox.bluez.SetBattery(path, 40);
    EXPECT_TRUE(client.WaitFor([](const Message& m) {
        return m.payload.find(R"("single":{"battery":40,)") != std::string::npos;
    }));
    ApiClient newcomer;
    EXPECT_EQ(newcomer.Call(GetDevices), Listed);
    EXPECT_TRUE(service.Running());
}

// A save killed between creating its temporary file and renaming it left a
// copy of the settings, keys included, beside config.toml: the next start
// removes it and leaves a copy the user made alone.
TEST(RobustnessE2E, ACopyLeftByAKilledSaveIsRemovedAtStart)
{
    PrivateBuses buses;
    ServiceProcess::Options options;
    const std::string leftover = "config.toml.tmp-q7Rz2K";
    options.configFiles = {
        {leftover, "[00_1A_7D_DA_71_13]\nirk = \"0123456789abcdef0123456789abcdef\"\n"},
        {"config.toml.backup", "[hushwaver]\n"},
    };
    ServiceProcess service(options);
    ASSERT_TRUE(service.Ready()) << service.Output();
    const std::string folder = service.ConfigHome() + "/hushwaver/";
    EXPECT_FALSE(std::filesystem::exists(folder + leftover));
    EXPECT_TRUE(std::filesystem::exists(folder + "config.toml.backup"));
    EXPECT_TRUE(std::filesystem::exists(service.ConfigFile()));
    EXPECT_NE(service.Output().find("INF Removed a leftover copy of the settings: " + folder + leftover),
              std::string::npos)
        << service.Output();
}

// A client sends about 100 KB that inflate past the 104857600-byte limit: it
// is refused with 1009, and the service goes on.
TEST(RobustnessE2E, ACompressedMessageThatInflatesPastTheLimitIsRefused)
{
    PrivateBuses buses;
    ServiceProcess service;
    ASSERT_TRUE(service.Ready()) << service.Output();
    ApiClient flooder;
    ASSERT_TRUE(flooder.Raw().DeflateNegotiated());
    EXPECT_TRUE(flooder.Raw().SendBinary(std::string(104857601, '\0'), true));
    EXPECT_TRUE(flooder.Raw().WaitForClose(30s));
    EXPECT_EQ(flooder.Raw().CloseCode(), std::optional<std::uint16_t>(1009));
    ApiClient after;
    EXPECT_EQ(after.Call(GetDevices), R"({"headphones":[]})");
    EXPECT_TRUE(service.Running());
}

namespace
{
std::vector<std::string> Leftovers(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().starts_with("config.toml.tmp-"))
            names.push_back(entry.path().filename().string());
    return names;
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The value of [test] n in the settings file, or -1.
int64_t SavedCounter(const std::string& path)
{
    try
    {
        return toml::parse(ReadText(path))["test"]["n"].value_or(int64_t{-1});
    }
    catch (const toml::parse_error&)
    {
        return -1;
    }
}
} // namespace

// An autostart entry and a manual start, two logins: a second instance starts
// on the same settings while the first one saves, over and over. It fails at
// the port and touches nothing: every save of the first one succeeds, the
// file always holds the last change, and no temporary file is left.
TEST(RobustnessE2E, ASecondInstanceLeavesTheFirstOnesSettingsAlone)
{
    PrivateBuses buses;
    // Nobody reads the log while the saves go on.
    ServiceProcess first(ServiceProcess::Options::AtWarningLevel());
    ASSERT_TRUE(first.Ready()) << first.Output();
    ASSERT_TRUE(WaitUntil([] { return WebSocketClient::CanConnect("127.0.0.1", 2020, 200ms); }, 10s));
    const std::string folder = first.ConfigHome() + "/hushwaver";
    ApiClient client;

    std::atomic<bool> saving{true};
    std::atomic<int> secondStarts{0};
    std::string secondProblem;
    std::thread starter([&] {
        while (saving && secondProblem.empty())
        {
            ServiceProcess::Options options;
            options.waitFor.clear();
            options.environment["XDG_CONFIG_HOME"] = first.ConfigHome();
            ServiceProcess second(options);
            const int status = second.Wait();
            if (status != 1 || second.Output().find("ERR Failed to listen on port 2020\n") == std::string::npos)
                secondProblem = "status " + std::to_string(status) + ":\n" + second.Output();
            ++secondStarts;
        }
    });

    int64_t n = 0;
    std::string lost;
    const auto until = std::chrono::steady_clock::now() + 6s;
    while ((std::chrono::steady_clock::now() < until || secondStarts < 20) && secondStarts < 200 && lost.empty())
    {
        ++n;
        client.Send(R"({"method":"SetSetting","arguments":{"container":"test","setting":"n","value":)" +
                    std::to_string(n) + "}}");
        client.Send(R"({"method":"GetSetting","arguments":{"container":"test","setting":"n"}})");
        // The reply and the broadcast, alike, come after the save: the file
        // must hold n until the next one.
        const std::string expected = R"({"settings":{"test":{"n":)" + std::to_string(n) + "}}}";
        if (!client.WaitFor([&](const Message& m) { return m.payload == expected; }, 5s))
            lost = "no reply for " + std::to_string(n);
        else if (const int64_t saved = SavedCounter(first.ConfigFile()); saved != n)
            lost = "file holds " + std::to_string(saved) + " after " + std::to_string(n);
    }
    saving = false;
    starter.join();

    EXPECT_TRUE(lost.empty()) << lost;
    EXPECT_TRUE(secondProblem.empty()) << secondProblem;
    EXPECT_GE(secondStarts, 20);
    EXPECT_EQ(first.Output().find("HandleRequest failed"), std::string::npos) << "a save failed:\n" << first.Output();
    EXPECT_EQ(SavedCounter(first.ConfigFile()), n);
    EXPECT_EQ(Leftovers(folder), std::vector<std::string>{});
    EXPECT_TRUE(first.Running());
}

// Two starts at once: the one that took the settings first is still on its
// way to the port when the other gets it. The other waits for the settings,
// changing nothing meanwhile, and starts once they are let go; when they are
// not let go in time (the holder is stuck), it ends with status 1, still
// having changed nothing.
TEST(RobustnessE2E, AnInstanceThatGotThePortWaitsForTheSettings)
{
    for (const bool letGo : {true, false})
    {
        SCOPED_TRACE(letGo ? "let go" : "never let go");
        PrivateBuses buses;
        TempDir configHome;
        const std::string folder = configHome.Path() + "/hushwaver";
        std::filesystem::create_directories(folder);
        const std::string leftover = folder + "/config.toml.tmp-q7Rz2K";
        const std::string text = "# as written\n[hushwaver]\nlogLevel = 10\n";
        std::ofstream(folder + "/config.toml") << text;
        std::ofstream(leftover) << "[hushwaver]\n";
        // The starting instance's lock on the folder.
        const int held = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

        ServiceProcess::Options options;
        options.environment["XDG_CONFIG_HOME"] = configHome.Path();
        options.waitFor = "INF Waiting for another instance to let the settings go\n";
        ServiceProcess service(options);
        ASSERT_TRUE(service.Ready()) << service.Output();
        EXPECT_FALSE(service.WaitForOutput("Initialization complete", 500ms)) << service.Output();
        EXPECT_EQ(ReadText(folder + "/config.toml"), text);
        EXPECT_TRUE(std::filesystem::exists(leftover));

        if (!letGo)
        {
            EXPECT_EQ(service.Wait(15000ms), 1) << service.Output();
            EXPECT_NE(service.Output().find("ERR Settings are held by another instance\n"), std::string::npos)
                << service.Output();
            EXPECT_EQ(service.Output().find("Initialization complete"), std::string::npos);
            EXPECT_EQ(ReadText(folder + "/config.toml"), text);
            EXPECT_TRUE(std::filesystem::exists(leftover));
            ::close(held);
            continue;
        }
        ::close(held);
        ASSERT_TRUE(service.WaitForOutput("INF Initialization complete, ready to accept connections\n", 10000ms))
            << service.Output();
        EXPECT_FALSE(std::filesystem::exists(leftover));
        EXPECT_NE(ReadText(folder + "/config.toml"), text);
        ApiClient client;
        EXPECT_EQ(client.Call(R"({"method":"GetSetting","arguments":{"container":"hushwaver","setting":"logLevel"}})"),
                  R"({"settings":{"hushwaver":{"logLevel":10}}})");
    }
}
