// What a desktop does to a background service, end to end through the real
// binary: the reader of its output goes away.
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
