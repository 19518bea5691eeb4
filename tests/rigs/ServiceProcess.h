#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rigs/Process.h"

namespace HushwaverRigs
{
// Port 2020 exists once per network namespace, while several checkouts (and
// the demo) may run at the same time: a test process that uses the port first
// takes this lock (a file lock in /tmp named after the namespace) and keeps it
// until it exits. Throws when the lock cannot be had within the timeout.
// ServiceProcess calls it itself.
void HoldServicePort(std::chrono::milliseconds timeout = 100000ms);

// A stop that its deadline ends (StopTimeLimit) ends a moment after it: the
// thread that keeps the deadline wakes and the kernel takes the process down.
// A moment on a quiet machine; the allowance is for one whose every core is
// busy.
inline constexpr std::chrono::milliseconds StopExitAllowance = 1000ms;

// "the stop took N ms", for a check of a stop's time.
inline std::string StopTook(std::chrono::steady_clock::duration took)
{
    return "the stop took " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
           " ms";
}

// The real service binary with a private configuration directory
// (XDG_CONFIG_HOME) and the environment a test gives it. The constructor
// waits for a line of its output; the destructor kills it.
class ServiceProcess
{
public:
    struct Options
    {
        std::vector<std::string> arguments;             // after argv[0]
        std::map<std::string, std::string> environment; // added to or replacing the test's
        std::vector<std::string> unsetEnvironment;
        std::string configToml;                        // written as config.toml first, when not empty
        std::map<std::string, std::string> configFiles; // more files for the settings folder, by name
        std::string waitFor = "Initialization complete"; // empty: do not wait
        std::chrono::milliseconds timeout = 15000ms;

        // A service that logs warnings and errors only, ready once it has
        // set that level: for tests that do not read the log meanwhile.
        static Options AtWarningLevel()
        {
            Options options;
            options.configToml = "[hushwaver]\nlogLevel = 30\n";
            options.waitFor = "CRT Set log level to 30";
            return options;
        }
    };

    ServiceProcess() : ServiceProcess(Options{}) {}
    explicit ServiceProcess(const Options& options);
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // True when the awaited line appeared in time.
    bool Ready() const { return ready; }

    const std::string& ConfigHome() const { return configHome.Path(); }
    std::string ConfigFile() const { return configHome.Path() + "/hushwaver/config.toml"; }

    // stdout and stderr so far.
    std::string Output() { return process->Output(); }
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = Patience)
    {
        return process->WaitForOutput(text, timeout);
    }
    // Exit status, or -1 on timeout.
    int Wait(std::chrono::milliseconds timeout = 10000ms) { return process->Wait(timeout); }
    bool Running() { return process->Running(); }
    Process& GetProcess() { return *process; }

private:
    TempDir configHome;
    std::unique_ptr<Process> process;
    bool ready = false;
};
} // namespace HushwaverRigs
