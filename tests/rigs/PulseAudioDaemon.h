#pragma once

#include <memory>
#include <string>
#include <vector>

#include "rigs/Process.h"

namespace HushwaverRigs
{
// A real PulseAudio daemon of its own: Debian's, unpacked into the build
// folder by scripts/private-pulseaudio (else the system's), never the
// desktop's sound server; private runtime and home directories,
// no configuration files (-n), only the native protocol on a Unix socket
// plus the modules a test asks for, no autospawn, never exits by itself.
// Works as root too. PULSE_SERVER points at it while the object lives, so
// the code under test and every child (pactl, pacat, parec) reach it.
class PulseAudioDaemon
{
public:
    // Each entry is one module line, e.g. "module-null-sink sink_name=speakers".
    explicit PulseAudioDaemon(const std::vector<std::string>& modules = {});
    ~PulseAudioDaemon();
    PulseAudioDaemon(const PulseAudioDaemon&) = delete;
    PulseAudioDaemon& operator=(const PulseAudioDaemon&) = delete;

    // "unix:<socket>", the value of PULSE_SERVER.
    const std::string& Server() const { return server; }
    const std::string& RuntimeDir() const { return runtimeDir; }

    // Runs pactl against this daemon; returns its output, throws when it fails.
    std::string Pactl(const std::vector<std::string>& arguments);
    // Runs pactl; returns its exit status and leaves the output in *output.
    int TryPactl(const std::vector<std::string>& arguments, std::string* output = nullptr);

    // Loads a module through pactl and returns its index.
    uint32_t LoadModule(const std::string& name, const std::string& arguments = "");

    // Sends the daemon a signal: SIGKILL for one that dies.
    void Signal(int sig) { process->Signal(sig); }
    // A server that hangs (SIGSTOP) and comes back (SIGCONT); a frozen one
    // still stops with the rig, so a test that stops half-way leaves none.
    void Freeze() { process->Freeze(); }
    void Thaw() { process->Thaw(); }
    // Connections to the socket the daemon has not accepted yet: while it is
    // frozen, every client that tries to reach it waits there.
    size_t WaitingClients();

    // Starts a client process (pacat, parec, ...) with this daemon as its server.
    std::unique_ptr<Process> StartClient(const std::vector<std::string>& argv);

    // The daemon's program: the build folder's own when it was unpacked there.
    static std::string Program();

private:
    TempDir dir;
    std::string runtimeDir;
    std::string server;
    std::unique_ptr<Process> process;
    std::unique_ptr<ScopedEnv> serverEnv;
};
} // namespace HushwaverRigs
