#include "rigs/ServiceProcess.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace HushwaverRigs
{
ServiceProcess::ServiceProcess(const Options& options)
{
    if (!options.configToml.empty())
    {
        std::filesystem::create_directories(configHome.Path() + "/hushwaver");
        std::ofstream file(ConfigFile());
        file << options.configToml;
        if (!file)
            throw std::runtime_error("ServiceProcess: cannot write " + ConfigFile());
    }
    Process::Options processOptions;
    processOptions.environment = options.environment;
    processOptions.environment.emplace("XDG_CONFIG_HOME", configHome.Path());
    processOptions.unsetEnvironment = options.unsetEnvironment;
    processOptions.captureOutput = true;
    std::vector<std::string> argv{HUSHWAVER_BINARY};
    argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
    process = std::make_unique<Process>(argv, processOptions);
    if (!options.waitFor.empty())
        ready = process->WaitForOutput(options.waitFor, options.timeout);
}

ServiceProcess::~ServiceProcess()
{
    process.reset();
}
} // namespace HushwaverRigs
