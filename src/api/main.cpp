#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "api/CommandLine.h"
#include "core/Logger.h"
#include "core/SettingsService.h"

using namespace HushwaverCore;

int main(int argc, char** argv)
{
    if (ProcessCommandLine(argc, argv))
        return 0;
    try
    {
        auto settings = std::make_shared<SettingsService>(SettingsService::GetConfigPath("config.toml"));
        StartListeningLogSettings(*settings);
        std::setvbuf(stdout, nullptr, _IONBF, 0);
        Logger::Log(LogLevel::Info, "%s", ServiceBanner);
        return 0;
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "%s\n", error.what());
        return 2;
    }
}
