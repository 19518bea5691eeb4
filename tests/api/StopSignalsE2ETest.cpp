// How a desktop stops the service, end to end through the real binary:
// SIGTERM at logout or from systemctl, SIGINT from Ctrl-C, SIGHUP from a
// closed terminal. The service stops in order and ends as a process killed by
// that signal; nothing else changes at exit.
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "airpods/AirPodsE2ERig.h"
#include "api/ApiClient.h"
#include "api/StopSignals.h"
#include "rigs/DBusDaemon.h"
#include "rigs/Footprint.h"
#include "rigs/ServiceProcess.h"

using namespace HushwaverRigs;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace
{
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> FolderEntries(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}
} // namespace

TEST(StopSignalsE2E, EachStopSignalEndsTheServiceAsThatSignalWould)
{
    PrivateBuses buses;
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
    {
        SCOPED_TRACE(sigabbrev_np(signal));
        ServiceProcess service;
        ASSERT_TRUE(service.Ready()) << service.Output();
        ApiClient client;
        const std::string settings = ReadText(service.ConfigFile());

        service.GetProcess().Signal(signal);
        EXPECT_EQ(service.Wait(2000ms), 128 + signal) << service.Output();
        EXPECT_NE(service.Output().find(std::string("INF Stopping on SIG") + sigabbrev_np(signal) + "\n"),
                  std::string::npos)
            << service.Output();
        EXPECT_EQ(ReadText(service.ConfigFile()), settings) << "no save at exit";
        EXPECT_EQ(FolderEntries(service.ConfigHome() + "/hushwaver"), std::vector<std::string>{"config.toml"});
    }
}

// A stop while a client saves setting after setting: the process is gone at
// once and config.toml is a whole document holding a change it was sent. A
// save cut short leaves at most its temporary file, which the next start
// removes.
TEST(StopSignalsE2E, AStopDuringAStreamOfSavesLeavesTheSettingsWhole)
{
    PrivateBuses buses;
    // Nobody reads the log meanwhile.
    ServiceProcess service(ServiceProcess::Options::AtWarningLevel());
    ASSERT_TRUE(service.Ready()) << service.Output();
    ASSERT_TRUE(WaitUntil([] { return WebSocketClient::CanConnect("127.0.0.1", 2020, 200ms); }, 10s));
    ApiClient client;

    // The client keeps a few saves asked for ahead of those done and reads
    // the broadcast that tells of each, as a user interface does: so the
    // stream goes on at the disk's pace, and the stop comes while saves are
    // still to do. (A client that never reads is rightly read no more once
    // its replies pile up, which a slow disk brings about.)
    constexpr int64_t Ahead = 8;
    constexpr int64_t Done = 30;
    int64_t sent = 0;
    int64_t done = 0;
    while (done < Done)
    {
        for (; sent - done < Ahead; ++sent)
            ASSERT_TRUE(client.Send(
                R"({"method":"SetSetting","arguments":{"container":"test","setting":"n","value":)" +
                std::to_string(sent + 1) + "}}"));
        ASSERT_TRUE(client.WaitFor([](const ApiClient::Message& message) {
            return message.payload.starts_with(R"({"settings":{"test":{"n":)");
        }, 60s)) << "save " << done + 1 << " was never told";
        ++done;
    }
    // Nothing holds this stop: it is done well within its second.
    const auto signalled = Clock::now();
    service.GetProcess().Signal(SIGTERM);
    const auto ended = service.GetProcess().AwaitEnd();
    ASSERT_TRUE(ended) << service.Output();
    EXPECT_LT(*ended - signalled, HushwaverCore::StopTimeLimit) << StopTook(*ended - signalled);
    EXPECT_EQ(service.Wait(), 128 + SIGTERM) << service.Output();

    const toml::table document = toml::parse(ReadText(service.ConfigFile()));
    EXPECT_EQ(document["hushwaver"]["logLevel"].value<int64_t>(), 30);
    const int64_t last = document["test"]["n"].value_or(int64_t{-1});
    EXPECT_GE(last, done);
    EXPECT_LE(last, sent);
    const std::string folder = service.ConfigHome() + "/hushwaver";
    std::vector<std::string> leftovers;
    for (const std::string& name : FolderEntries(folder))
        if (name != "config.toml")
            leftovers.push_back(name);
    EXPECT_LE(leftovers.size(), 1u);
    for (const std::string& name : leftovers)
        EXPECT_TRUE(name.starts_with("config.toml.tmp-")) << name;

    ServiceProcess::Options again = ServiceProcess::Options::AtWarningLevel();
    again.configToml.clear();
    again.environment["XDG_CONFIG_HOME"] = service.ConfigHome();
    ServiceProcess next(again);
    ASSERT_TRUE(next.Ready()) << next.Output();
    ASSERT_TRUE(WaitUntil([] { return WebSocketClient::CanConnect("127.0.0.1", 2020, 200ms); }, 10s));
    EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"config.toml"});
    EXPECT_EQ(toml::parse(ReadText(service.ConfigFile()))["test"]["n"].value_or(int64_t{-1}), last);
}

// Started under nohup, the service keeps ignoring SIGHUP; the other stop
// signals still stop it.
TEST(StopSignalsE2E, ASignalIgnoredAtStartStaysIgnored)
{
    PrivateBuses buses;
    HoldServicePort();
    TempDir configHome;
    Process::Options options;
    options.environment["XDG_CONFIG_HOME"] = configHome.Path();
    options.captureOutput = true;
    Process service({"nohup", HUSHWAVER_BINARY}, options);
    ASSERT_TRUE(service.WaitForOutput("Initialization complete", 15000ms)) << service.Output();

    service.Signal(SIGHUP);
    EXPECT_FALSE(service.WaitForOutput("Stopping", 500ms)) << service.Output();
    EXPECT_TRUE(service.Running());
    ApiClient client;
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(2000ms), 128 + SIGTERM) << service.Output();
}

// A stop ends the process within its second whatever else is stuck, while
// the virtual microphone of the AirPods is loaded and has its stop duty:
// standard output a pipe that nobody reads any more (a paused pager, a stuck
// log collector), filled by requests until a thread waits in front of it
// holding the logger, or a sound server that does not answer the duty.
TEST(StopSignalsE2E, NothingStuckHoldsAStopPastItsSecond)
{
    struct Stuck
    {
        const char* name;
        std::function<bool(AirPodsWorld&)> stick; // true once it is stuck
        std::function<void(AirPodsWorld&)> release;
        bool undone; // the virtual microphone went with the stop
    };
    const std::vector<Stuck> rows = {
        {"standard output a pipe nobody reads",
         [](AirPodsWorld& world) {
             const pid_t pid = world.service->GetProcess().Pid();
             for (int sent = 0; sent < 20000 && !WaitsToWrite(pid, STDOUT_FILENO); ++sent)
                 if (!world.client->SendText(R"({"method":"GetDefaultBluetoothAdapter"})"))
                     return false;
             return WaitUntil([&] { return WaitsToWrite(pid, STDOUT_FILENO); }, 5000ms);
         },
         [](AirPodsWorld&) {}, true},
        {"the sound server frozen",
         [](AirPodsWorld& world) {
             world.sandbox.pulse.Freeze();
             return true;
         },
         [](AirPodsWorld& world) { world.sandbox.pulse.Thaw(); }, false},
    };
    // The virtual microphone's FIFO lives here.
    TempDir runtime;
    ScopedEnv runtimeEnv("XDG_RUNTIME_DIR", runtime.Path().c_str());
    for (const Stuck& row : rows)
    {
        SCOPED_TRACE(row.name);
        AirPodsWorld world({.configToml = std::string("[") + AirPodsSection + "]\naap_mic = true\n", .connected = true});
        auto loaded = [&] {
            return world.sandbox.pulse.Pactl({"list", "short", "modules"}).find("source_name=HushwaverVirtualMic") !=
                   std::string::npos;
        };
        ASSERT_TRUE(world.service->WaitForOutput("INF Virtual microphone is ready", 10000ms)) << world.service->Output();
        ASSERT_TRUE(loaded());

        // From here on nothing reads the service's output until it has ended.
        ASSERT_TRUE(row.stick(world));
        const auto signalled = Clock::now();
        world.service->GetProcess().Signal(SIGTERM);
        const auto ended = world.service->GetProcess().AwaitEnd();
        row.release(world);
        ASSERT_TRUE(ended) << "still running, stuck";
        EXPECT_LT(*ended - signalled, HushwaverCore::StopTimeLimit + StopExitAllowance) << StopTook(*ended - signalled);
        EXPECT_EQ(world.service->Wait(), 128 + SIGTERM) << world.service->Output();
        EXPECT_EQ(loaded(), !row.undone);
    }
}
