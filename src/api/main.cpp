#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "api/Broadcasts.h"
#include "api/CommandLine.h"
#include "api/StopSignals.h"
#include "api/WebSocketApp.h"
#include "api/WebSocketHandlers.h"
#include "audio/VirtualMicrophoneSource.h"
#include "core/Logger.h"
#include "core/SettingsService.h"
#include "registry/DevicesInfoFetcher.h"

using namespace HushwaverCore;

namespace
{
constexpr int ServicePort = 2020;
// How long an instance that got the port waits for the one holding the
// settings, which is starting too, to fail at the port and let them go.
constexpr std::chrono::seconds SettingsWaitLimit{5};

// Runs once the port is bound, before the loop accepts anyone: everything a
// client can reach exists before the first connection.
void OnListen(bool listening, WebSocketApp& app, ServiceState& state, Subscription& broadcasts)
{
    if (!listening)
    {
        Logger::Log(LogLevel::Error, "Failed to listen on port %d", ServicePort);
        std::exit(1);
    }
    Logger::Log(LogLevel::Info, "Listening on port %d", ServicePort);
    Logger::Log(LogLevel::Info, "Starting initialization...");
    // The instance that holds the settings is starting too and has not bound
    // the port yet; it will fail at the port and let them go.
    if (!state.settings->OwnsFolder())
    {
        Logger::Log(LogLevel::Info, "Waiting for another instance to let the settings go");
        if (!state.settings->WaitForFolder(SettingsWaitLimit))
        {
            Logger::Log(LogLevel::Error, "Settings are held by another instance");
            std::exit(1);
        }
    }
    // Only the holder of the settings and the port gets here: no other
    // instance runs that could own a virtual microphone, so one still loaded
    // was left by a run that was killed.
    VirtualMicrophoneSource::UnloadStaleModules();
    // Before the first thread starts.
    StopOnSignals();
    state.fetcher.reset();
    state.fetcher = std::make_unique<DevicesInfoFetcher>(state.settings);
    broadcasts = SubscribeAndHandleBroadcastEvents(app, *state.fetcher, *state.settings);
    Logger::Log(LogLevel::Info, "Initialization complete, ready to accept connections");
    state.initComplete.exchange(true);
}
} // namespace

int main(int argc, char** argv)
{
    // Whoever reads our output may go away (a closed terminal, a restarted
    // log collector): a log line to a pipe without a reader must fail, not end
    // the service. Sockets already send without the signal.
    std::signal(SIGPIPE, SIG_IGN);
    if (ProcessCommandLine(argc, argv))
        return 0;
    try
    {
        ServiceState state;
        state.settings = std::make_shared<SettingsService>(SettingsService::GetConfigPath("config.toml"));
        StartListeningLogSettings(*state.settings);
        std::setvbuf(stdout, nullptr, _IONBF, 0);
        Logger::Log(LogLevel::Info, "%s", ServiceBanner);

        WebSocketApp app;
        InstallWebSocketHandlers(app, state);
        // The broadcast listeners publish to the app: released before it goes.
        Subscription broadcasts;
        OnListen(app.Listen(ServicePort), app, state, broadcasts);
        app.Run();
        return 0;
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "%s\n", error.what());
        return 2;
    }
}
