/*
 * Runs a private PulseAudio daemon as a child process and drives it through pactl and ss. The
 * constructor makes run and home directories inside its TempDir, starts the daemon with only the
 * native protocol socket and the requested modules, points PULSE_SERVER at it through a ScopedEnv,
 * and polls `pactl info` until the daemon answers. TryPactl, Pactl and LoadModule all run through
 * RunCommand with an explicit --server. dir is the first member, so it is destroyed last, after
 * the process that uses its directories.
 */
#include "rigs/PulseAudioDaemon.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace HushwaverRigs
{
std::string PulseAudioDaemon::Program()
{
    // The build folder's copy is used only when it exists and is executable; otherwise the bare
    // name "pulseaudio" is handed to Process.
    if (::access(HUSHWAVER_PRIVATE_PULSEAUDIO, X_OK) == 0)
        return HUSHWAVER_PRIVATE_PULSEAUDIO;
    return "pulseaudio";
}

PulseAudioDaemon::PulseAudioDaemon(const std::vector<std::string>& modules)
{
    // dir is constructed before this body runs, so its path is ready here.
    runtimeDir = dir.Path() + "/run";
    const std::string home = dir.Path() + "/home";
    std::filesystem::create_directories(runtimeDir);
    std::filesystem::create_directories(home);
    ::chmod(runtimeDir.c_str(), 0700);
    const std::string socket = runtimeDir + "/native";
    // For example, a temp dir "/tmp/x" gives "unix:/tmp/x/run/native".
    server = "unix:" + socket;

    std::vector<std::string> argv = {
        Program(), "--daemonize=no", "-n", "--system=false", "--exit-idle-time=-1", "--disallow-exit",
        "--use-pid-file=no", "--disable-shm=yes", "--realtime=false", "--high-priority=false",
        "--log-target=stderr", "--log-level=error",
        "-L", "module-native-protocol-unix socket=" + socket + " auth-anonymous=1"};
    // Each module becomes its own "-L" pair, so a line with arguments stays one argv entry.
    for (const std::string& module : modules)
    {
        argv.push_back("-L");
        argv.push_back(module);
    }
    Process::Options options;
    options.environment = {{"XDG_RUNTIME_DIR", runtimeDir}, {"HOME", home}, {"XDG_CONFIG_HOME", home + "/.config"}};
    // The daemon must not inherit the test's server address, display or session bus.
    options.unsetEnvironment = {"PULSE_SERVER", "DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
    process = std::make_unique<Process>(argv, options);
    // PULSE_SERVER is set only after the child has started, and stays set while this object lives
    // so other children of the test reach the daemon.
    serverEnv = std::make_unique<ScopedEnv>("PULSE_SERVER", server.c_str());
    // A zero exit from `pactl info` shows the socket accepts clients. Running() comes first, so no
    // pactl runs once the daemon has died; the loop still runs until the 10 s limit.
    if (!WaitUntil([&] { return process->Running() && TryPactl({"info"}) == 0; }, 10000ms))
    {
        // Stops the daemon and restores PULSE_SERVER before the exception leaves.
        process.reset();
        serverEnv.reset();
        throw std::runtime_error("pulseaudio did not start (" + Program() +
                                 "; scripts/private-pulseaudio <build folder> unpacks one there)");
    }
}

PulseAudioDaemon::~PulseAudioDaemon()
{
    // PULSE_SERVER is restored before the daemon stops, so it never names a socket that is going
    // away.
    serverEnv.reset();
    process.reset();
}

int PulseAudioDaemon::TryPactl(const std::vector<std::string>& arguments, std::string* output)
{
    // The explicit --server makes the result independent of whatever PULSE_SERVER holds.
    std::vector<std::string> argv = {"pactl", "--server=" + server};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunCommand(argv, output, {}, 10000ms);
}

std::string PulseAudioDaemon::Pactl(const std::vector<std::string>& arguments)
{
    std::string output;
    // On failure the message carries whatever RunCommand captured; a timeout returns -1 and lands
    // here too.
    if (TryPactl(arguments, &output) != 0)
    {
        std::string command;
        for (const std::string& argument : arguments)
            command += " " + argument;
        throw std::runtime_error("pactl" + command + " failed: " + output);
    }
    return output;
}

uint32_t PulseAudioDaemon::LoadModule(const std::string& name, const std::string& arguments)
{
    std::vector<std::string> command = {"load-module", name};
    if (!arguments.empty())
        command.push_back(arguments);
    // pactl prints the new module's index; stoul skips leading whitespace and stops at the
    // newline, so "23\n" gives 23. Output without a leading number throws from stoul.
    return static_cast<uint32_t>(std::stoul(Pactl(command)));
}

size_t PulseAudioDaemon::WaitingClients()
{
    // For a listening socket, ss shows the length of its accept queue as Recv-Q:
    // "u_str LISTEN <queued> <backlog> <path> ...".
    std::string output;
    // The "unix:" prefix is stripped to get the socket path: -x lists Unix sockets, -l listening
    // ones, -H drops the header line.
    if (RunCommand({"ss", "-xlH", "src", server.substr(std::string("unix:").size())}, &output) != 0)
        throw std::runtime_error("ss failed: " + output);
    std::istringstream line(output);
    std::string netid, state;
    size_t queued = 0;
    // Reads the first three fields of the first line, so "u_str LISTEN 3 128 ..." gives 3; empty
    // output throws.
    if (!(line >> netid >> state >> queued))
        throw std::runtime_error("no listening socket in: " + output);
    return queued;
}

std::unique_ptr<Process> PulseAudioDaemon::StartClient(const std::vector<std::string>& argv)
{
    Process::Options options;
    // PULSE_SERVER is also set explicitly in the child's own environment.
    options.environment = {{"PULSE_SERVER", server}};
    return std::make_unique<Process>(argv, options);
}
} // namespace HushwaverRigs
