#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace HushwaverRigs
{
using namespace std::chrono_literals;

// How long the rigs wait for what a test expects unless told otherwise:
// enough for a machine whose every core is busy, and no cost when things go
// well, since a wait ends as soon as what it waits for has come. A wait for
// something that must not come gives its own, short, timeout.
inline constexpr std::chrono::milliseconds Patience = 20s;

// Waits until the condition holds or the deadline passes; polls every 10 ms.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = Patience);

// A child process in its own process group; stopped (TERM, then KILL after a
// grace period) by Stop() or the destructor, so nothing outlives a test.
class Process
{
public:
    struct Options
    {
        std::map<std::string, std::string> environment; // added to or replacing the parent's
        std::vector<std::string> unsetEnvironment;
        bool captureOutput = false;                     // stdout+stderr into Output()
        bool inheritOutput = false;                     // else stdout goes to /dev/null
        std::string workingDirectory;
    };

    Process(const std::vector<std::string>& argv, const Options& options);
    explicit Process(const std::vector<std::string>& argv) : Process(argv, Options{}) {}
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t Pid() const { return pid; }
    bool Running();
    // Exit status, or -1 on timeout (the process is then left running).
    int Wait(std::chrono::milliseconds timeout = 10000ms);
    // When the process ended, as the kernel tells a waiter the moment it
    // does (no poll of ours in between), for timing the process's own steps;
    // nothing when it still runs at the timeout. Wait then gives its status.
    std::optional<std::chrono::steady_clock::time_point> AwaitEnd(std::chrono::milliseconds timeout = Patience);
    // Also a frozen process stops at once: it is continued after the TERM.
    void Stop(std::chrono::milliseconds grace = 2000ms);
    void Signal(int sig);
    // Stops / resumes the process (SIGSTOP / SIGCONT): a server that hangs.
    // Freeze returns once every thread of the process has stopped (a thread
    // runs on until it takes the signal), and throws when that does not come.
    void Freeze();
    void Thaw() { Signal(SIGCONT); }

    // Everything the process has written so far (captureOutput only).
    std::string Output();
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = Patience);
    // Closes our end of the output pipe, as a reader that goes away would:
    // the process's next write to it fails (EPIPE, or SIGPIPE unless ignored).
    // Output() keeps what was read before.
    void CloseOutput();

private:
    void Drain();

    pid_t pid = -1;
    int outputFd = -1;
    int status = -1;
    bool exited = false;
    std::string output;
};

// Runs a command to completion; returns its exit status (-1 on timeout) and output.
int RunCommand(const std::vector<std::string>& argv, std::string* output = nullptr,
               const std::map<std::string, std::string>& environment = {},
               std::chrono::milliseconds timeout = 10000ms);

// A fresh directory under /tmp, removed with everything in it.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path; }

private:
    std::string path;
};

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv
{
public:
    ScopedEnv(const std::string& name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name;
    bool hadValue = false;
    std::string oldValue;
};

// Debian's interpreter, which has python3-dbusmock.
inline constexpr const char* SystemPython = "/usr/bin/python3";
} // namespace HushwaverRigs
