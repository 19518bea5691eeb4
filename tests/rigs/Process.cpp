/*
 * Starts child processes in process groups of their own and supervises them. Process forks, sets
 * up the child's environment, output and working directory, then tracks, signals, waits for and
 * reaps it, buffering any captured output; its destructor stops the whole group. WaitUntil is the
 * polling loop the other waits build on. RunCommand runs one command to the end with its output
 * captured. TempDir and ScopedEnv undo a temporary directory or an environment variable when they
 * go.
 */
#include "rigs/Process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "rigs/Footprint.h"

extern char** environ;

namespace HushwaverRigs
{
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true)
    {
        // The condition is checked before the deadline, so even a zero timeout gives it one try;
        // between tries the loop sleeps 10 ms.
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
}

Process::Process(const std::vector<std::string>& argv, const Options& options)
{
    if (argv.empty())
        throw std::invalid_argument("Process: empty command");
    int pipeFds[2] = {-1, -1};
    if (options.captureOutput && ::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error("Process: pipe failed");

    // Build the environment before fork: only async-signal-safe calls after it.
    std::map<std::string, std::string> env;
    // Later sources win: first the inherited environment, then unsetEnvironment is removed, then
    // environment is laid on top. A name in both the unset list and environment therefore keeps
    // the new value.
    for (char** e = environ; *e != nullptr; ++e)
    {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos)
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& name : options.unsetEnvironment)
        env.erase(name);
    for (const auto& [name, value] : options.environment)
        env[name] = value;
    std::vector<std::string> envStrings;
    for (const auto& [name, value] : env)
        envStrings.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& s : envStrings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args(argv);
    std::vector<char*> argp;
    for (auto& s : args)
        argp.push_back(s.data());
    argp.push_back(nullptr);

    pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("Process: fork failed");
    if (pid == 0)
    {
        ::setpgid(0, 0);
        // A test that dies without running destructors takes its children along.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Captured mode sends stdout and stderr to the pipe. Otherwise stdout goes to /dev/null
        // unless inheritOutput is set, while stderr is always inherited.
        if (options.captureOutput)
        {
            ::dup2(pipeFds[1], STDOUT_FILENO);
            ::dup2(pipeFds[1], STDERR_FILENO);
        }
        else if (!options.inheritOutput)
        {
            int devnull = ::open("/dev/null", O_WRONLY);
            if (devnull >= 0)
                ::dup2(devnull, STDOUT_FILENO);
        }
        // Exit code 126 means the directory could not be entered; 127 means the program could not
        // be run.
        if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0)
            ::_exit(126);
        ::execvpe(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    // The parent sets the child's group as well, so the group exists before any signal to -pid
    // whichever side runs first. The write end is closed here so that reads see end of file once
    // the child and its descendants close their copies.
    if (options.captureOutput)
    {
        ::close(pipeFds[1]);
        outputFd = pipeFds[0];
        ::fcntl(outputFd, F_SETFL, O_NONBLOCK);
    }
}

Process::~Process()
{
    Stop();
    if (outputFd >= 0)
        ::close(outputFd);
}

bool Process::Running()
{
    if (exited || pid <= 0)
        return false;
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid)
    {
        exited = true;
        // A death by signal maps to 128 plus the signal number; for example SIGKILL (9) gives 137.
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return false;
    }
    return true;
}

int Process::Wait(std::chrono::milliseconds timeout)
{
    // Output is drained while waiting so that a child filling the pipe cannot block forever. -1
    // means the child still runs after the timeout.
    if (!WaitUntil([this] { Drain(); return !Running(); }, timeout))
        return -1;
    Drain();
    return status;
}

std::optional<std::chrono::steady_clock::time_point> Process::AwaitEnd(std::chrono::milliseconds timeout)
{
    if (!Running())
        return std::chrono::steady_clock::now(); // ended before: no later than now
    // The pidfd stays valid because the child is not reaped here, and it becomes readable when the
    // child ends.
    const int handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (handle < 0)
        throw std::runtime_error("Process: pidfd_open failed: " + std::string(std::strerror(errno)));
    // Readable once the process has ended; it stays ours until reaped.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::optional<std::chrono::steady_clock::time_point> ended;
    while (!ended)
    {
        // Rounding up keeps 0.4 ms left from becoming a zero poll. After EINTR the loop polls
        // again for the time left; any other error ends it with no result.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd watch{handle, POLLIN, 0};
        const int ready = ::poll(&watch, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready > 0)
            ended = std::chrono::steady_clock::now();
        else if (ready == 0 || errno != EINTR)
            break;
    }
    ::close(handle);
    return ended;
}

void Process::Signal(int sig)
{
    // The negative pid signals the whole group. A reaped child is not signalled, since its pid
    // could then belong to another process.
    if (Running())
        ::kill(-pid, sig);
}

void Process::Freeze()
{
    Signal(SIGSTOP);
    if (!WaitUntil([this] { return Stopped(pid); }, KernelLag))
        throw std::runtime_error("Process: " + std::to_string(pid) + " did not stop on SIGSTOP");
}

void Process::Stop(std::chrono::milliseconds grace)
{
    if (pid <= 0)
        return;
    if (Running())
    {
        ::kill(-pid, SIGTERM);
        ::kill(-pid, SIGCONT); // a frozen process takes the TERM once continued
        // Each wait lasts grace; a process still running after SIGTERM gets SIGKILL.
        if (Wait(grace) < 0)
        {
            ::kill(-pid, SIGKILL);
            Wait(grace);
        }
    }
    // Anything the child left in its process group goes too.
    ::kill(-pid, SIGKILL);
}

void Process::Drain()
{
    if (outputFd < 0)
        return;
    char buffer[4096];
    while (true)
    {
        // The descriptor is non-blocking, so the loop ends at -1 (nothing to read now) or 0 (all
        // writers closed).
        ssize_t n = ::read(outputFd, buffer, sizeof(buffer));
        if (n > 0)
            output.append(buffer, static_cast<size_t>(n));
        else
            break;
    }
}

void Process::CloseOutput()
{
    Drain();
    if (outputFd >= 0)
        ::close(outputFd);
    outputFd = -1;
}

std::string Process::Output()
{
    Drain();
    return output;
}

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout)
{
    return WaitUntil([&] { Drain(); return output.find(text) != std::string::npos; }, timeout);
}

int RunCommand(const std::vector<std::string>& argv, std::string* output,
               const std::map<std::string, std::string>& environment, std::chrono::milliseconds timeout)
{
    Process::Options options;
    options.environment = environment;
    options.captureOutput = true;
    Process process(argv, options);
    // A command still running at the timeout gives -1, and the Process destructor then stops it.
    int result = process.Wait(timeout);
    if (output != nullptr)
        *output = process.Output();
    return result;
}

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "hushwaver-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the pattern with a unique name.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("TempDir: mkdtemp failed");
    path = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    // Errors are ignored so the destructor never throws.
    std::filesystem::remove_all(path, ignored);
}

ScopedEnv::ScopedEnv(const std::string& name, const char* value) : name(name)
{
    // Any previous value is remembered so the destructor can put it back, or unset the name if it
    // had none. A null value unsets the name for the scope.
    if (const char* old = std::getenv(name.c_str()))
    {
        hadValue = true;
        oldValue = old;
    }
    if (value != nullptr)
        ::setenv(name.c_str(), value, 1);
    else
        ::unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv()
{
    if (hadValue)
        ::setenv(name.c_str(), oldValue.c_str(), 1);
    else
        ::unsetenv(name.c_str());
}
} // namespace HushwaverRigs
