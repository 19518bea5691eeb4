#pragma once

#include <pulse/volume.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/CardInfo.h"
#include "audio/SinkInfo.h"

struct pa_mainloop;
struct pa_context;
struct pollfd;

namespace HushwaverCore
{
// The service's access to the PulseAudio sound server.
//
// One long-lived context ("HushwaverCore") with a main-loop thread of its own
// follows card changes (CardChanged) and carries SetCardProfile. Every other
// operation opens a short-lived connection of its own on the calling thread,
// performs its request and closes it again, so they work whether or not the
// long-lived context came up and may run on several threads at once.
class PulseAudioClient : public ICardInfoSource
{
public:
    // Connects the long-lived context (at most about 3 s) and, when it becomes
    // ready, subscribes to card events and starts the main-loop thread.
    // Never throws, never logs; Connected() tells the outcome.
    PulseAudioClient();
    ~PulseAudioClient() override;
    PulseAudioClient(const PulseAudioClient&) = delete;
    PulseAudioClient& operator=(const PulseAudioClient&) = delete;

    bool Connected() const { return connected; }

    // Long-lived context: blocks until the server has answered.
    bool SetCardProfile(const std::string& cardName, const std::string& profileName) override;

    // One-shot operations: each blocks for at most about 3 s to connect and
    // 3 s per request, never throws and logs nothing.
    std::optional<uint32_t> LoadModule(const std::string& name, const std::string& argument);
    // These two need no client: start-up and the stop use them alone.
    static bool UnloadModule(uint32_t index);
    static std::vector<uint32_t> FindModulesByArgument(const std::string& text);
    bool SetDefaultSource(const std::string& sourceName);
    std::optional<std::string> GetDefaultSinkName();
    bool SetDefaultSink(const std::string& sinkName);
    std::optional<SinkInfo> GetSinkInfo(const std::string& sinkName);
    std::vector<SinkInfo> GetSinks();
    bool MoveSinkInputs(uint32_t fromSink, uint32_t toSink);
    bool SetSinkVolume(uint32_t sinkIndex, const pa_cvolume& from, const pa_cvolume& to);
    std::optional<std::string> GetSourceConsumer(const std::string& sourceName);
    std::optional<CardInfo> GetCardInfo(const std::string& cardName) override;
    std::optional<CardInfo> GetCardInfo(uint32_t cardIndex);

    static std::string GetBluezCardName(const std::string& address) { return BluezCardNameFor(address); }

    // Output switching on top of the one-shot operations; these log their outcome.
    bool SwitchAudioOutput(const SinkInfo& current, const SinkInfo& target);
    // The default sink's record, or nothing when it cannot be read.
    std::optional<SinkInfo> GetDefaultSink();
    bool SwitchToCardAudioOutput(const CardInfo& card);
    bool SwitchToSpeakersAudioOutput(const CardInfo& card);

private:
    void RunMainLoop();
    void Shutdown();
    static int PollUnlocked(pollfd* fds, unsigned long count, int timeout, void* userdata);

    std::atomic<bool> connected{false};
    std::atomic<bool> stop{false};
    std::thread mainLoopThread;
    pa_mainloop* mainLoop = nullptr;
    pa_context* context = nullptr;

    // Held by the main-loop thread while it dispatches (released while it
    // sleeps in poll), and by any other thread that touches the context.
    std::mutex loopMutex;
    std::condition_variable stopped;
    std::vector<CardInfo> pendingCards; // gathered under loopMutex, fired without it
};
} // namespace HushwaverCore
