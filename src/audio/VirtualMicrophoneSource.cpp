/*
 * Sets up a PulseAudio pipe source that is fed by a FIFO, and keeps that FIFO private to this
 * user. The constructor unloads stale modules and checks the FIFO's directory only when there is
 * no runtime directory. It then removes any old FIFO and loads the module, which makes a new one
 * that SecureFifo narrows. A failure after the load unloads the module and leaves IsReady false. A
 * StopDuties entry and the destructor each unload the module and unlink the FIFO.
 */
#include "audio/VirtualMicrophoneSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "audio/PulseAudioClient.h"
#include "core/Logger.h"
#include "core/StopDuties.h"

namespace HushwaverCore
{
namespace
{
constexpr const char* SourceName = "HushwaverVirtualMic";
constexpr const char* SourceDescription = "Hushwaver Virtual Mic";
constexpr size_t ArgumentBufferSize = 512;

// $XDG_RUNTIME_DIR, or null when it is unset or empty (an empty one counts
// as unset).
const char* RuntimeDir()
{
    const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
    return runtimeDir != nullptr && *runtimeDir != '\0' ? runtimeDir : nullptr;
}
} // namespace

std::string VirtualMicrophoneSource::GetFifoPath()
{
    if (const char* runtimeDir = RuntimeDir(); runtimeDir != nullptr)
        return std::string(runtimeDir) + "/hushwaver-virtual-mic.fifo";
    // 64 bytes hold the fixed text plus any 32-bit uid in decimal, 53 bytes at most.
    char path[64];
    std::snprintf(path, sizeof(path), "/tmp/hushwaver-%u/hushwaver-virtual-mic.fifo", static_cast<unsigned>(geteuid()));
    return path;
}

std::string VirtualMicrophoneSource::BuildModuleArgument(const std::string& fifoPath, uint32_t rate, uint8_t channels)
{
    char argument[ArgumentBufferSize];
    const int written = std::snprintf(
        argument, sizeof(argument),
        "source_name=%s file=%s format=s16le rate=%u channels=%u channel_map=%s source_properties=\""
        "device.description='%s' node.description='%s' node.driver=false priority.driver=0\"",
        SourceName, fifoPath.c_str(), static_cast<unsigned>(rate), static_cast<unsigned>(channels),
        channels == 1 ? "mono" : "front-left,front-right", SourceDescription, SourceDescription);
    // snprintf reports the untruncated length, so a longer argument is clamped to the 511
    // characters actually in the buffer.
    if (written < 0)
        return {};
    return std::string(argument, std::min<size_t>(static_cast<size_t>(written), ArgumentBufferSize - 1));
}

bool SecureFifoDirectory(const std::string& path)
{
    // With no arguments the text is printed through "%s", so a '%' in it is not read as a format;
    // the lambda returns false so each refusal is one return.
    const auto refuse = [&path](const char* format, auto... arguments) {
        char reason[128];
        if constexpr (sizeof...(arguments) == 0)
            std::snprintf(reason, sizeof(reason), "%s", format);
        else
            std::snprintf(reason, sizeof(reason), format, arguments...);
        Logger::Log(LogLevel::Error, "Refusing %s for the virtual microphone's FIFO: %s", path.c_str(), reason);
        return false;
    };
    // EEXIST is accepted because the checks below run whether or not mkdir made the directory.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return refuse("%s", std::strerror(errno));
    // Checked after the mkdir whether it made the directory or not: an
    // existing name is whatever someone put there first.
    struct stat info{};
    // lstat rather than stat, so a symbolic link is seen as one instead of being followed.
    if (lstat(path.c_str(), &info) != 0)
        return refuse("%s", std::strerror(errno));
    if (S_ISLNK(info.st_mode))
        return refuse("it is a symbolic link");
    if (!S_ISDIR(info.st_mode))
        return refuse("it is not a directory");
    if (info.st_uid != geteuid())
        return refuse("it belongs to user %u", static_cast<unsigned>(info.st_uid));
    // Example: mode 0750 gives 0750 & 077 = 050, which is refused.
    if ((info.st_mode & 077) != 0)
        return refuse("group or others can enter it (mode %04o)", static_cast<unsigned>(info.st_mode & 07777));
    return true;
}

bool SecureFifo(const std::string& path)
{
    struct stat before{};
    // The device and inode are compared below with the opened file, so a swap of the path between
    // the two steps is caught.
    if (lstat(path.c_str(), &before) != 0 || !S_ISFIFO(before.st_mode) || before.st_uid != geteuid())
        return false;
    // Opening for reading without blocking succeeds on a FIFO at once; the
    // descriptor pins the very file that was checked.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat opened{};
    const bool same = fstat(fd, &opened) == 0 && S_ISFIFO(opened.st_mode) && opened.st_uid == geteuid() &&
                      opened.st_dev == before.st_dev && opened.st_ino == before.st_ino;
    // fchmod acts on the descriptor, so it narrows the file that was checked, not whatever the
    // path names now.
    const bool secured = same && fchmod(fd, 0600) == 0;
    close(fd);
    return secured;
}

VirtualMicrophoneSource::VirtualMicrophoneSource(std::shared_ptr<PulseAudioClient> pulseClient, uint32_t rate,
                                                 uint8_t channels)
    : client(std::move(pulseClient)), fifoPath(GetFifoPath())
{
    UnloadStaleModules();
    // Example: "/tmp/hushwaver-1000/hushwaver-virtual-mic.fifo" gives "/tmp/hushwaver-1000"; with
    // a runtime directory this check is skipped.
    if (RuntimeDir() == nullptr &&
        !SecureFifoDirectory(fifoPath.substr(0, fifoPath.rfind('/'))))
    {
        // Nothing is removed in a directory that is not ours.
        Logger::Log(LogLevel::Error, "Failed to create %s", SourceDescription);
        fifoPath.clear();
        return;
    }
    // The module creates the FIFO itself when it loads.
    unlink(fifoPath.c_str());

    moduleIndex = client->LoadModule("module-pipe-source", BuildModuleArgument(fifoPath, rate, channels));
    // A FIFO that fails the check is never used: the module is unloaded, and the path is removed
    // below.
    if (moduleIndex && !SecureFifo(fifoPath))
    {
        client->UnloadModule(*moduleIndex);
        moduleIndex.reset();
    }
    if (!moduleIndex)
    {
        Logger::Log(LogLevel::Error, "Failed to create %s", SourceDescription);
        unlink(fifoPath.c_str());
        return;
    }
    // The duty captures copies of index and path and calls the static UnloadModule, so it never
    // touches this object or its client.
    unloadAtStop = StopDuties::Process().Add([index = *moduleIndex, fifo = fifoPath] {
        PulseAudioClient::UnloadModule(index);
        unlink(fifo.c_str());
    });
    // A failure here only warns; the source stays loaded and IsReady stays true.
    if (!client->SetDefaultSource(SourceName))
        Logger::Log(LogLevel::Warning, "Failed to set %s as the default source", SourceDescription);
    Logger::Log(LogLevel::Info, "Virtual microphone is ready: %s", SourceDescription);
}

void VirtualMicrophoneSource::UnloadStaleModules()
{
    for (uint32_t stale : PulseAudioClient::FindModulesByArgument(SourceName))
    {
        Logger::Log(LogLevel::Warning, "Unloading stale virtual microphone module %u", stale);
        PulseAudioClient::UnloadModule(stale);
    }
}

VirtualMicrophoneSource::~VirtualMicrophoneSource()
{
    if (moduleIndex)
        client->UnloadModule(*moduleIndex);
    // Released once the module is gone: a stop meanwhile unloads it too.
    unloadAtStop.Reset();
    unlink(fifoPath.c_str());
    client.reset();
}

std::optional<std::string> VirtualMicrophoneSource::FindConsumer()
{
    // With no module loaded, the server is not asked.
    if (!moduleIndex)
        return std::nullopt;
    return client->GetSourceConsumer(SourceName);
}
} // namespace HushwaverCore
