/*
 * Starts the service binary under test with a private configuration directory, after taking a file
 * lock that keeps other test processes in the same network namespace off port 2020.
 * HoldServicePort takes the lock at most once per process and keeps its descriptor open until the
 * process exits. ServiceProcess writes the configuration files, starts the binary with its output
 * captured, and optionally waits for a ready line.
 */
#include "rigs/ServiceProcess.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace HushwaverRigs
{
void HoldServicePort(std::chrono::milliseconds timeout)
{
    // The static mutex and descriptor make later calls, from any thread, return at once, whatever
    // timeout they pass.
    static std::mutex mutex;
    static int lockFd = -1;
    std::lock_guard lock(mutex);
    if (lockFd >= 0)
        return;
    // The port belongs to a network namespace: a run in another one (a demo
    // in a sandbox of its own, another checkout's suite) is no rival.
    std::string lockFile = "/tmp/hushwaver-test-port-2020.lock";
    char ns[64] = {};
    // readlink does not add a terminating zero, so only `length` bytes are used. If it fails, the
    // lock name without a namespace is kept.
    if (const ssize_t length = ::readlink("/proc/self/ns/net", ns, sizeof ns - 1); length > 0)
    {
        // "net:[4026531833]"
        std::string id(ns, static_cast<size_t>(length));
        // Keeps only the digits of the namespace link.
        std::erase_if(id, [](char c) { return !std::isdigit(static_cast<unsigned char>(c)); });
        if (!id.empty())
            lockFile = "/tmp/hushwaver-test-port-2020.net-" + id + ".lock";
    }
    // O_CLOEXEC keeps the locked descriptor out of child processes, which would otherwise share
    // the lock and could hold it after this process ends.
    int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        throw std::runtime_error("HoldServicePort: cannot open the lock file");
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Tries without blocking every 50 ms until the deadline, which is 100 s by default.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    {
        if (std::chrono::steady_clock::now() >= deadline)
        {
            ::close(fd);
            throw std::runtime_error("HoldServicePort: port 2020 stayed in use by other tests");
        }
        std::this_thread::sleep_for(50ms);
    }
    // Never closed: the kernel drops the flock when the process exits.
    lockFd = fd; // released when the process ends
}

ServiceProcess::ServiceProcess(const Options& options)
{
    HoldServicePort();
    // A copy, so a non-empty configToml replaces any config.toml entry in configFiles.
    auto files = options.configFiles;
    if (!options.configToml.empty())
        files["config.toml"] = options.configToml;
    for (const auto& [name, text] : files)
    {
        const std::string path = configHome.Path() + "/hushwaver/" + name;
        std::filesystem::create_directories(configHome.Path() + "/hushwaver");
        std::ofstream file(path);
        file << text;
        if (!file)
            throw std::runtime_error("ServiceProcess: cannot write " + path);
    }
    Process::Options processOptions;
    processOptions.environment = options.environment;
    // emplace does not overwrite, so an XDG_CONFIG_HOME the test passes in environment wins over
    // the private directory.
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
    // Stops the service before configHome, declared earlier, removes its directory.
    process.reset();
}
} // namespace HushwaverRigs
