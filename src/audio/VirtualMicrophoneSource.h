#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/Event.h"

namespace HushwaverCore
{
class PulseAudioClient;

// The PulseAudio side of the virtual microphone: a "module-pipe-source"
// named "HushwaverVirtualMic" that reads 16-bit samples from a FIFO, made the
// default input while it lives. The module and the FIFO live exactly as long
// as this object, or until the service is stopped (StopDuties), whichever
// ends first: a stopped service leaves no silent default input behind.
class VirtualMicrophoneSource
{
public:
    // Removes what an earlier run left, loads the module and makes it the
    // default input. Never throws; IsReady and the log tell the outcome.
    VirtualMicrophoneSource(std::shared_ptr<PulseAudioClient> client, uint32_t rate, uint8_t channels);

    // Unloads every module whose argument names our source: one left by a
    // run that was killed or crashed. Logs each.
    static void UnloadStaleModules();
    ~VirtualMicrophoneSource();
    VirtualMicrophoneSource(const VirtualMicrophoneSource&) = delete;
    VirtualMicrophoneSource& operator=(const VirtualMicrophoneSource&) = delete;

    // $XDG_RUNTIME_DIR/hushwaver-virtual-mic.fifo, or
    // /tmp/hushwaver-<effective uid>/hushwaver-virtual-mic.fifo when that
    // variable is unset or empty.
    static std::string GetFifoPath();

    // The module argument text for a FIFO path, rate and channel count.
    static std::string BuildModuleArgument(const std::string& fifoPath, uint32_t rate, uint8_t channels);

    bool IsReady() const { return moduleIndex.has_value(); }
    // Empty when the FIFO's directory was refused.
    const std::string& FifoPath() const { return fifoPath; }

    // The name of the application recording from the source now, if any.
    std::optional<std::string> FindConsumer();

private:
    std::shared_ptr<PulseAudioClient> client;
    std::optional<uint32_t> moduleIndex;
    std::string fifoPath;
    // Unloads the module when the service is stopped first.
    Subscription unloadAtStop;
};

// The directory that holds the FIFO when there is no runtime directory: the
// sound servers make the FIFO readable and writable by everyone until it is
// narrowed, so it must sit where nobody else can reach it. Made with mode 0700
// when missing; an existing one is accepted only when it is a directory (not a
// symbolic link) of this process's effective user that group and others
// cannot enter. A wider mode is refused, not narrowed: whoever could enter may
// have left something inside. Logs why it refuses.
bool SecureFifoDirectory(const std::string& path);

// Accepts the FIFO at path only when it is a FIFO (not a link to one) owned
// by this process's effective user, and then makes it readable and writable
// by that user alone (0600). Anyone else could otherwise create the path
// first and listen to, or feed, the microphone.
bool SecureFifo(const std::string& path);
} // namespace HushwaverCore
