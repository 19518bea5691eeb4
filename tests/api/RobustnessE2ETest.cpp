// What a desktop does to a background service, end to end through the real
// binary: the reader of its output goes away, a save was killed half-way on
// the last run, clients send compressed messages that inflate past the limit.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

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
