// The service for the benchmarks: the sandbox of scripts/demo (private buses,
// dbusmock's BlueZ, a private PulseAudio daemon) with three headsets, a pair
// of AirPods with simulated earbuds that report batteries and firmware, and
// two hands-free headsets, one of them connected with its battery. The
// service writes its log to this program's standard output, which whoever
// runs it must keep draining, as a journal would.
//
//   hushwaver_bench_sandbox --reply FILE
//
// Once the AirPods have reported and their keys are stored, the "GetAll"
// reply is written to FILE and "bench sandbox ready: service pid N" is
// printed; SIGINT or SIGTERM stops everything.

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "rigs/ServiceProcess.h"
#include "rigs/ServiceSandbox.h"
#include "rigs/WebSocketClient.h"

using namespace HushwaverRigs;

namespace
{
std::atomic<bool> stopRequested{false};

void RequestStop(int)
{
    stopRequested = true;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The "GetAll" reply, or nothing when the service does not answer in time.
std::string FetchGetAll()
try
{
    WebSocketClient client;
    if (!client.Receive() || !client.SendText(R"({"method":"GetAll"})"))
        return {};
    while (auto message = client.Receive())
    {
        if (message->payload.rfind("{\"defaultbluetooth\"", 0) == 0)
            return message->payload;
    }
    return {};
}
catch (const std::exception&)
{
    return {};
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || std::string(argv[1]) != "--reply")
    {
        std::fprintf(stderr, "usage: %s --reply FILE\n", argv[0]);
        return 2;
    }
    struct sigaction action = {};
    action.sa_handler = RequestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    try
    {
        HoldServicePort();
        ServiceSandbox sandbox;
        sandbox.AddDevice(ServiceSandbox::Headset(ServiceSandbox::HeadsetAddress, "Travel Headset", true, 80));
        sandbox.AddDevice(ServiceSandbox::Headset(ServiceSandbox::SecondHeadsetAddress, "Desk Headset", false, {}));

        const auto airpods = sandbox.ConnectedAirPods("AA:BB:CC:DD:EE:FF", "Bench AirPods",
                                                      {.serial = "BENCH001", .left = "BENCHL01", .right = "BENCHR01"});
        sandbox.AddDevice(airpods.device);

        // Not ServiceSandbox::StartService: its service's log would pile up
        // in this process. This one writes to our standard output instead.
        TempDir configHome;
        Process::Options options;
        options.environment.emplace("XDG_CONFIG_HOME", configHome.Path());
        options.inheritOutput = true;
        Process service({HUSHWAVER_BINARY}, options);

        const std::string configFile = configHome.Path() + "/hushwaver/config.toml";
        std::string reply;
        const bool ready = WaitUntil(
            [&] {
                if (ReadFile(configFile).find("enc = ") == std::string::npos)
                    return false;
                reply = FetchGetAll();
                return reply.find(R"("left":{"battery":100)") != std::string::npos && reply == FetchGetAll();
            },
            30000ms);
        if (!ready)
        {
            std::fprintf(stderr, "bench sandbox: the AirPods did not report in time\n");
            return 1;
        }
        std::ofstream(argv[2]) << reply;
        std::printf("bench sandbox ready: service pid %d\n", static_cast<int>(service.Pid()));
        std::fflush(stdout);

        while (!stopRequested && service.Running())
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!stopRequested)
        {
            std::fprintf(stderr, "bench sandbox: the service ended by itself\n");
            return 1;
        }
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "bench sandbox: %s\n", error.what());
        return 1;
    }
    return 0;
}
