/*
 * Talks to the PulseAudio sound server in two ways. A long-lived context, driven by a dedicated
 * thread in RunMainLoop, watches card events, fires CardChanged with fresh card details and also
 * carries SetCardProfile. loopMutex guards that context, and PollUnlocked releases the lock only
 * while the loop sleeps in poll, so other threads can issue requests meanwhile. Every other
 * operation opens a OneShotConnection on the calling thread, waits up to 3 s per request and then
 * tears it down, so those calls work even when the long-lived context failed to connect. The
 * output-switching methods combine these calls to move the default sink and its streams between a
 * headset card and other sinks.
 */
#include "audio/PulseAudioClient.h"

#include <poll.h>
#include <pthread.h>
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/operation.h>
#include <pulse/proplist.h>
#include <pulse/subscribe.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>

#include "core/Logger.h"

namespace HushwaverCore
{
namespace
{
using Clock = std::chrono::steady_clock;
// Each limit is 3 s: the connect limit bounds how long a context may take to become ready, the
// request limit bounds one operation.
constexpr auto ConnectTimeout = std::chrono::nanoseconds(3'000'000'000);
constexpr auto RequestTimeout = std::chrono::nanoseconds(3'000'000'000);
// The pause after a failed iteration of the long-lived loop before it is tried again.
constexpr auto FailedLoopRetry = std::chrono::milliseconds(100);

// Sleeps the whole time even when a signal interrupts the sleep.
void SleepNanoseconds(long nanoseconds)
{
    // The whole value goes into tv_nsec, so callers must pass less than one second. On EINTR the
    // sleep resumes with the time that is left.
    timespec request{0, nanoseconds};
    timespec remaining{};
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR)
        request = remaining;
}

void SleepOneMillisecond()
{
    SleepNanoseconds(1'000'000);
}

// One short-lived connection: its own main loop and context, created,
// iterated and destroyed on the calling thread.
class OneShotConnection
{
public:
    explicit OneShotConnection(const char* clientName)
    {
        // Any failure below leaves ready false, and the destructor frees whatever was made.
        mainLoop = pa_mainloop_new();
        if (mainLoop == nullptr)
            return;
        context = pa_context_new(pa_mainloop_get_api(mainLoop), clientName);
        if (context == nullptr)
            return;
        // With PA_CONTEXT_NOAUTOSPAWN, a server that is not running is not started just for this
        // request.
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return;
        ready = WaitUntilReady();
    }

    ~OneShotConnection()
    {
        if (context != nullptr)
        {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (mainLoop != nullptr)
            pa_mainloop_free(mainLoop);
    }

    OneShotConnection(const OneShotConnection&) = delete;
    OneShotConnection& operator=(const OneShotConnection&) = delete;

    bool Ready() const { return ready; }
    pa_context* Context() const { return context; }

    // Waits up to 3 s for the operation, then releases it. True only when it
    // is done; a null operation, a failed iteration, an operation still running
    // at the deadline or a cancelled one is a failure.
    bool Complete(pa_operation* operation)
    {
        if (operation == nullptr)
            return false;
        const auto deadline = Clock::now() + RequestTimeout;
        // Iterations do not block; the 1 ms sleep between them keeps the wait from spinning.
        while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING && Clock::now() < deadline)
        {
            if (pa_mainloop_iterate(mainLoop, 0, nullptr) < 0)
            {
                // When the loop itself fails the answer can no longer arrive, so the operation is
                // cancelled at once.
                pa_operation_cancel(operation);
                pa_operation_unref(operation);
                return false;
            }
            SleepOneMillisecond();
        }
        const pa_operation_state_t state = pa_operation_get_state(operation);
        // An answer that comes later must not reach a result record that is gone.
        if (state == PA_OPERATION_RUNNING)
            pa_operation_cancel(operation);
        pa_operation_unref(operation);
        // A cancelled operation ends in PA_OPERATION_CANCELLED and counts as a failure, like a
        // timed-out one.
        return state == PA_OPERATION_DONE;
    }

private:
    bool WaitUntilReady()
    {
        // Iterates without blocking, 1 ms apart, until the context is ready, has failed, or 3 s
        // have passed. A server that never leaves the connecting state costs at most that long.
        const auto deadline = Clock::now() + ConnectTimeout;
        for (;;)
        {
            if (Clock::now() >= deadline)
                return false;
            if (pa_mainloop_iterate(mainLoop, 0, nullptr) < 0)
                return false;
            switch (pa_context_get_state(context))
            {
            case PA_CONTEXT_READY: return true;
            case PA_CONTEXT_FAILED:
            case PA_CONTEXT_TERMINATED: return false;
            default: break;
            }
            SleepOneMillisecond();
        }
    }

    pa_mainloop* mainLoop = nullptr;
    pa_context* context = nullptr;
    bool ready = false;
};

// The callback for requests that report only success. userdata points at a bool that must outlive
// the operation; Complete's cancellation ensures no answer arrives after the wait ends.
void StoreSuccess(pa_context*, int success, void* userdata)
{
    *static_cast<bool*>(userdata) = success != 0;
}

// Runs one request that answers with a success flag.
template <typename Issue>
bool RunSuccessRequest(const char* clientName, Issue issue)
{
    // Opens a fresh connection per request, named for its purpose; it closes when this function
    // returns.
    OneShotConnection connection(clientName);
    if (!connection.Ready())
        return false;
    bool success = false;
    // The issue callable gets the context and the bool to fill, and returns the operation. A null
    // operation counts as failure.
    if (!connection.Complete(issue(connection.Context(), &success)))
        return false;
    return success;
}

struct CardLookup
{
    std::optional<CardInfo> card;
};

void StoreCard(pa_context*, const pa_card_info* info, int eol, void* userdata)
{
    // The end-of-list call (eol nonzero) and an error (no info) leave card empty, so an unknown
    // card yields nullopt.
    if (eol != 0 || info == nullptr)
        return;
    static_cast<CardLookup*>(userdata)->card = CardInfoFromRecord(*info);
}

template <typename Issue>
std::optional<CardInfo> RunCardLookup(Issue issue)
{
    OneShotConnection connection("HushwaverCore-CardInfo");
    if (!connection.Ready())
        return std::nullopt;
    CardLookup lookup;
    if (!connection.Complete(issue(connection.Context(), &lookup)))
        return std::nullopt;
    return lookup.card;
}
} // namespace

// ---- Long-lived context ----------------------------------------------------

PulseAudioClient::PulseAudioClient()
{
    bool ready = false;
    mainLoop = pa_mainloop_new();
    if (mainLoop != nullptr)
    {
        // Every poll of this loop goes through PollUnlocked, which unlocks loopMutex around poll.
        // Prepare, poll and dispatch must therefore run with the lock held, as they do below and
        // in RunMainLoop.
        pa_mainloop_set_poll_func(mainLoop, &PulseAudioClient::PollUnlocked, this);
        context = pa_context_new(pa_mainloop_get_api(mainLoop), "HushwaverCore");
    }
    if (context != nullptr && pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0)
    {
        // Each iteration sleeps at most until the deadline, so a server that
        // accepts the connection and then stays silent cannot hold us longer.
        const auto start = Clock::now();
        for (;;)
        {
            // The time left is rounded up to whole milliseconds and never negative. With 1.2 ms
            // left the poll waits 2 ms; once the time is spent it waits 0 ms, and the check at the
            // end of the loop breaks out.
            const auto left = ConnectTimeout - (Clock::now() - start);
            const int timeoutMs =
                static_cast<int>(std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
            int result;
            {
                std::lock_guard lock(loopMutex);
                result = pa_mainloop_prepare(mainLoop, timeoutMs);
                if (result >= 0)
                    result = pa_mainloop_poll(mainLoop);
                if (result >= 0)
                    result = pa_mainloop_dispatch(mainLoop);
            }
            if (result < 0)
                break;
            const pa_context_state_t state = pa_context_get_state(context);
            if (state == PA_CONTEXT_READY)
            {
                ready = true;
                break;
            }
            if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED)
                break;
            // Checked after the state, so a context that became ready on the last poll is still
            // used.
            if (Clock::now() - start > ConnectTimeout)
                break;
        }
    }

    // On any failure the object stays usable but disconnected: no thread runs, CardChanged never
    // fires and SetCardProfile returns false. The one-shot operations still open their own
    // connections.
    if (!ready)
    {
        if (context != nullptr)
        {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (mainLoop != nullptr)
            pa_mainloop_free(mainLoop);
        context = nullptr;
        mainLoop = nullptr;
        connected = false;
        return;
    }

    connected = true;
    // Runs on the loop thread during dispatch, with loopMutex held.
    pa_context_set_subscribe_callback(
        context,
        [](pa_context* c, pa_subscription_event_type_t type, uint32_t index, void* userdata) {
            // Only card events matter. For each one the card is looked up by index; a card the
            // server no longer knows gives no record, so no CardInfo is gathered for it.
            if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_CARD)
                return;
            pa_operation* operation = pa_context_get_card_info_by_index(
                c, index,
                [](pa_context*, const pa_card_info* info, int eol, void* self) {
                    if (eol != 0 || info == nullptr)
                        return;
                    // Gathered here, fired by RunMainLoop once the loop lock is released.
                    static_cast<PulseAudioClient*>(self)->pendingCards.push_back(CardInfoFromRecord(*info));
                },
                userdata);
            // Dropping this reference does not cancel the lookup; the server's answer still
            // reaches the callback.
            if (operation != nullptr)
                pa_operation_unref(operation);
        },
        this);
    // The subscription's own completion is not awaited; events flow once the server has processed
    // it.
    pa_operation* subscription = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_CARD, nullptr, nullptr);
    if (subscription != nullptr)
        pa_operation_unref(subscription);
    // The thread is started last, once the context and callbacks are set, since it starts
    // iterating the loop immediately.
    mainLoopThread = std::thread(&PulseAudioClient::RunMainLoop, this);
}

PulseAudioClient::~PulseAudioClient()
{
    Shutdown();
}

void PulseAudioClient::Shutdown()
{
    // Returns at once when the client never connected or is already shut down, so the destructor
    // does nothing after an explicit Shutdown.
    if (!connected || context == nullptr || mainLoop == nullptr)
        return;
    {
        std::lock_guard lock(loopMutex);
        stop = true;
    }
    // The wake-up ends a poll already in progress, and notify_all ends the pause after a failed
    // iteration. Both are needed because the thread may be in either one.
    pa_mainloop_wakeup(mainLoop);
    stopped.notify_all();
    // The thread is joined before the context and loop are freed, so it never touches them
    // afterwards.
    if (mainLoopThread.joinable())
        mainLoopThread.join();
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_mainloop_free(mainLoop);
    context = nullptr;
    mainLoop = nullptr;
    connected = false;
}

int PulseAudioClient::PollUnlocked(pollfd* fds, unsigned long count, int timeout, void* userdata)
{
    // The loop lock is released while the main loop sleeps, so other threads
    // can issue requests on the context meanwhile.
    auto* self = static_cast<PulseAudioClient*>(userdata);
    // pa_mainloop_poll calls this with loopMutex held. The lock is dropped only for the blocking
    // poll and is taken back before the loop continues.
    self->loopMutex.unlock();
    const int result = poll(fds, count, timeout);
    // errno is saved around the relock, so the main loop sees the poll's own error rather than one
    // left by locking.
    const int savedErrno = errno;
    self->loopMutex.lock();
    errno = savedErrno;
    return result;
}

void PulseAudioClient::RunMainLoop()
{
    // Names the thread so it can be told apart in debuggers and process listings.
    pthread_setname_np(pthread_self(), "pulse-cards");
    for (;;)
    {
        std::vector<CardInfo> cards;
        {
            std::unique_lock lock(loopMutex);
            // Read under the lock Shutdown sets it under, right before the
            // iteration: the iteration's first step empties the wake-up pipe,
            // so the wake-up of a stop set after an earlier reading would be
            // lost, and the poll, which has no timeout, would never end. A
            // stop set after this reading is set while the poll has the lock
            // released, and its wake-up ends that poll.
            if (stop)
                return;
            // Blocks until an event or a wake-up arrives. Card details dispatched in this
            // iteration land in pendingCards, which is taken whole under the same lock.
            const int result = pa_mainloop_iterate(mainLoop, 1, nullptr);
            cards.swap(pendingCards);
            // A failing iteration is retried after a pause, never at once.
            if (result < 0 && cards.empty())
                stopped.wait_for(lock, FailedLoopRetry, [this] { return stop.load(); });
        }
        // Listeners are fired after the lock is released. They can then call into this client, and
        // a slow listener does not block requests from other threads.
        for (const CardInfo& card : cards)
        {
            // A listener that throws is logged and the loop carries on, so one failing listener
            // cannot stop card notifications.
            try
            {
                CardChanged.Fire(card);
            }
            catch (const std::exception& error)
            {
                Logger::Log(LogLevel::Error, "Card change listener failed: %s", error.what());
            }
            catch (...)
            {
                Logger::Log(LogLevel::Error, "Card change listener failed: %s", "unknown error");
            }
        }
    }
}

bool PulseAudioClient::SetCardProfile(const std::string& cardName, const std::string& profileName)
{
    if (!connected || context == nullptr || mainLoop == nullptr)
        return false;
    // The answer is dispatched by the main-loop thread; waiting for it there
    // (from a card listener) would never end.
    if (std::this_thread::get_id() == mainLoopThread.get_id())
        return false;

    bool success = false;
    pa_operation* operation;
    {
        // The request is issued under the lock because the loop thread uses the context at the
        // same time. The wake-up makes its poll return, so the request is sent without waiting for
        // other traffic.
        std::lock_guard lock(loopMutex);
        operation = pa_context_set_card_profile_by_name(context, cardName.c_str(), profileName.c_str(),
                                                        &StoreSuccess, &success);
        if (operation == nullptr)
            return false;
        pa_mainloop_wakeup(mainLoop);
    }
    // A server that stops answering (stopped, or hung) must not hold the
    // caller for ever: past the deadline the operation is given up.
    const auto deadline = Clock::now() + RequestTimeout;
    for (;;)
    {
        {
            std::lock_guard lock(loopMutex);
            // The state and success are both read under the lock, since the loop thread writes
            // them under it while dispatching the answer.
            const pa_operation_state_t state = pa_operation_get_state(operation);
            if (state != PA_OPERATION_RUNNING || stop || Clock::now() >= deadline)
            {
                // The operation is cancelled so a late answer cannot write into success after this
                // function returns. A stop during the wait also ends here, returning false unless
                // the answer had already arrived.
                if (state == PA_OPERATION_RUNNING)
                    pa_operation_cancel(operation);
                pa_operation_unref(operation);
                return state == PA_OPERATION_DONE && success;
            }
        }
        // Sleeps without the lock so the loop thread can dispatch the answer.
        SleepOneMillisecond();
    }
}

// ---- One-shot operations ---------------------------------------------------

std::optional<uint32_t> PulseAudioClient::LoadModule(const std::string& name, const std::string& argument)
{
    OneShotConnection connection("HushwaverCore-ModuleLoader");
    if (!connection.Ready())
        return std::nullopt;
    // The server passes an invalid index when loading fails, so the initial value also marks
    // failure even when the operation completes.
    uint32_t index = InvalidPulseIndex;
    pa_operation* operation = pa_context_load_module(
        connection.Context(), name.c_str(), argument.c_str(),
        [](pa_context*, uint32_t loaded, void* userdata) { *static_cast<uint32_t*>(userdata) = loaded; }, &index);
    if (!connection.Complete(operation) || index == InvalidPulseIndex)
        return std::nullopt;
    return index;
}

bool PulseAudioClient::UnloadModule(uint32_t index)
{
    return RunSuccessRequest("HushwaverCore-ModuleLoader", [&](pa_context* c, bool* success) {
        return pa_context_unload_module(c, index, &StoreSuccess, success);
    });
}

std::vector<uint32_t> PulseAudioClient::FindModulesByArgument(const std::string& text)
{
    OneShotConnection connection("HushwaverCore-ModuleLoader");
    if (!connection.Ready())
        return {};
    struct Search
    {
        // The search refers to text without copying it. The operation is finished or cancelled
        // before this function returns, so the reference stays valid for every callback.
        const std::string& text;
        std::vector<uint32_t> found;
    } search{text, {}};
    pa_operation* operation = pa_context_get_module_info_list(
        connection.Context(),
        [](pa_context*, const pa_module_info* info, int eol, void* userdata) {
            auto* state = static_cast<Search*>(userdata);
            if (eol != 0 || info == nullptr || info->argument == nullptr)
                return;
            // A plain substring test on the module's argument text; modules without arguments
            // never match. Results keep the server's listing order.
            if (std::string_view(info->argument).find(state->text) != std::string_view::npos)
                state->found.push_back(info->index);
        },
        &search);
    if (!connection.Complete(operation))
        return {};
    return search.found;
}

bool PulseAudioClient::SetDefaultSource(const std::string& sourceName)
{
    return RunSuccessRequest("HushwaverCore-DefaultSource", [&](pa_context* c, bool* success) {
        return pa_context_set_default_source(c, sourceName.c_str(), &StoreSuccess, success);
    });
}

std::optional<std::string> PulseAudioClient::GetDefaultSinkName()
{
    OneShotConnection connection("HushwaverCore-DefaultSink");
    if (!connection.Ready())
        return std::nullopt;
    std::optional<std::string> name;
    pa_operation* operation = pa_context_get_server_info(
        connection.Context(),
        [](pa_context*, const pa_server_info* info, void* userdata) {
            // Left empty when the server reports no default sink, so that case also returns
            // nullopt.
            if (info != nullptr && info->default_sink_name != nullptr)
                *static_cast<std::optional<std::string>*>(userdata) = info->default_sink_name;
        },
        &name);
    if (!connection.Complete(operation))
        return std::nullopt;
    return name;
}

bool PulseAudioClient::SetDefaultSink(const std::string& sinkName)
{
    return RunSuccessRequest("HushwaverCore-DefaultSink", [&](pa_context* c, bool* success) {
        return pa_context_set_default_sink(c, sinkName.c_str(), &StoreSuccess, success);
    });
}

std::optional<SinkInfo> PulseAudioClient::GetSinkInfo(const std::string& sinkName)
{
    OneShotConnection connection("HushwaverCore-SinkInfo");
    if (!connection.Ready())
        return std::nullopt;
    std::optional<SinkInfo> sink;
    pa_operation* operation = pa_context_get_sink_info_by_name(
        connection.Context(), sinkName.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
            if (eol == 0 && info != nullptr)
                *static_cast<std::optional<SinkInfo>*>(userdata) = SinkInfoFromRecord(*info);
        },
        &sink);
    if (!connection.Complete(operation))
        return std::nullopt;
    return sink;
}

std::vector<SinkInfo> PulseAudioClient::GetSinks()
{
    OneShotConnection connection("HushwaverCore-SinkList");
    if (!connection.Ready())
        return {};
    std::vector<SinkInfo> sinks;
    pa_operation* operation = pa_context_get_sink_info_list(
        connection.Context(),
        [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
            if (eol == 0 && info != nullptr)
                static_cast<std::vector<SinkInfo>*>(userdata)->push_back(SinkInfoFromRecord(*info));
        },
        &sinks);
    if (!connection.Complete(operation))
        return {};
    return sinks;
}

bool PulseAudioClient::MoveSinkInputs(uint32_t fromSink, uint32_t toSink)
{
    OneShotConnection connection("HushwaverCore-SinkInputMover");
    if (!connection.Ready())
        return false;
    struct Streams
    {
        uint32_t sink;
        std::vector<uint32_t> indexes;
    } streams{fromSink, {}};
    pa_operation* listing = pa_context_get_sink_input_info_list(
        connection.Context(),
        [](pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
            auto* state = static_cast<Streams*>(userdata);
            // Only streams playing to fromSink are gathered, all before any move, so streams added
            // during the moves are not seen.
            if (eol == 0 && info != nullptr && info->sink == state->sink)
                state->indexes.push_back(info->index);
        },
        &streams);
    if (!connection.Complete(listing))
        return false;

    bool allMoved = true;
    // Each stream is moved on its own. A failed move does not stop the rest but makes the result
    // false; with no streams on the sink the result is true.
    for (uint32_t stream : streams.indexes)
    {
        bool success = false;
        pa_operation* move =
            pa_context_move_sink_input_by_index(connection.Context(), stream, toSink, &StoreSuccess, &success);
        if (!connection.Complete(move) || !success)
            allMoved = false;
    }
    return allMoved;
}

bool PulseAudioClient::SetSinkVolume(uint32_t sinkIndex, const pa_cvolume& from, const pa_cvolume& to)
{
    // Both volumes must be valid and have the same channel count, since each step is computed
    // channel by channel from both.
    if (pa_cvolume_valid(&from) == 0 || pa_cvolume_valid(&to) == 0 || from.channels != to.channels)
        return false;
    OneShotConnection connection("HushwaverCore-SinkVolume");
    if (!connection.Ready())
        return false;
    constexpr int Steps = 10;
    // Ten steps with 25 ms between them, so the fade takes at least 225 ms plus the round trips.
    // It stops at the first failed step and leaves the volume part way.
    for (int step = 1; step <= Steps; ++step)
    {
        const pa_cvolume volume = FadeStepVolume(from, to, step);
        bool success = false;
        pa_operation* operation =
            pa_context_set_sink_volume_by_index(connection.Context(), sinkIndex, &volume, &StoreSuccess, &success);
        if (!connection.Complete(operation) || !success)
            return false;
        if (step < Steps)
            SleepNanoseconds(25'000'000);
    }
    return true;
}

std::optional<std::string> PulseAudioClient::GetSourceConsumer(const std::string& sourceName)
{
    OneShotConnection connection("HushwaverCore-SourceMonitor");
    if (!connection.Ready())
        return std::nullopt;
    uint32_t sourceIndex = InvalidPulseIndex;
    // Two requests share this one connection: first the source's index, then the streams recording
    // from it.
    pa_operation* lookup = pa_context_get_source_info_by_name(
        connection.Context(), sourceName.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
            if (eol == 0 && info != nullptr)
                *static_cast<uint32_t*>(userdata) = info->index;
        },
        &sourceIndex);
    // An unknown source leaves the index invalid, and nullopt is returned.
    if (!connection.Complete(lookup) || sourceIndex == InvalidPulseIndex)
        return std::nullopt;

    struct Consumer
    {
        uint32_t source;
        std::optional<std::string> name;
    } consumer{sourceIndex, std::nullopt};
    pa_operation* listing = pa_context_get_source_output_info_list(
        connection.Context(),
        [](pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
            auto* state = static_cast<Consumer*>(userdata);
            // Only the first stream recording from the source is named; later ones are skipped
            // once name is set.
            if (eol != 0 || info == nullptr || state->name || info->source != state->source)
                return;
            const char* application = nullptr;
            // Uses the application's name if present, then the stream's name, then a fixed text,
            // so any matching stream yields a name.
            if (info->proplist != nullptr && pa_proplist_contains(info->proplist, "application.name") == 1)
                application = pa_proplist_gets(info->proplist, "application.name");
            if (application != nullptr)
                state->name = application;
            else if (info->name != nullptr)
                state->name = info->name;
            else
                state->name = "Unknown application";
        },
        &consumer);
    if (!connection.Complete(listing))
        return std::nullopt;
    // Also nullopt when nothing records from the source.
    return consumer.name;
}

std::optional<CardInfo> PulseAudioClient::GetCardInfo(const std::string& cardName)
{
    return RunCardLookup([&](pa_context* c, CardLookup* lookup) {
        return pa_context_get_card_info_by_name(c, cardName.c_str(), &StoreCard, lookup);
    });
}

std::optional<CardInfo> PulseAudioClient::GetCardInfo(uint32_t cardIndex)
{
    return RunCardLookup([&](pa_context* c, CardLookup* lookup) {
        return pa_context_get_card_info_by_index(c, cardIndex, &StoreCard, lookup);
    });
}

// ---- Output switching ------------------------------------------------------

bool PulseAudioClient::SwitchAudioOutput(const SinkInfo& current, const SinkInfo& target)
{
    // When both are the same sink nothing is done, and the switch counts as done.
    if (current.name == target.name)
        return true;
    // The default sink is changed first. Moving the existing streams is best-effort: a partial
    // move only logs a warning and still returns true.
    if (!SetDefaultSink(target.name))
    {
        Logger::Log(LogLevel::Warning, "Failed to set default audio output: %s", target.name.c_str());
        return false;
    }
    if (!MoveSinkInputs(current.index, target.index))
        Logger::Log(LogLevel::Warning, "Failed to move some audio streams to: %s", target.name.c_str());
    Logger::Log(LogLevel::Info, "Audio output switched to: %s", target.name.c_str());
    return true;
}

std::optional<SinkInfo> PulseAudioClient::GetDefaultSink()
{
    const std::optional<std::string> defaultName = GetDefaultSinkName();
    if (!defaultName)
        return std::nullopt;
    return GetSinkInfo(*defaultName);
}

bool PulseAudioClient::SwitchToCardAudioOutput(const CardInfo& card)
{
    const std::optional<SinkInfo> defaultSink = GetDefaultSink();
    // Returns false when the server or its default sink cannot be read.
    if (!defaultSink)
        return false;
    const std::optional<SinkInfo> cardSink = FindCardSink(GetSinks(), card);
    if (!cardSink)
    {
        Logger::Log(LogLevel::Warning, "Failed to find card audio output: %s", card.name.c_str());
        return false;
    }
    return SwitchAudioOutput(*defaultSink, *cardSink);
}

bool PulseAudioClient::SwitchToSpeakersAudioOutput(const CardInfo& card)
{
    const std::optional<SinkInfo> defaultSink = GetDefaultSink();
    if (!defaultSink)
        return false;
    // When the default output is not on this card, nothing is changed and true is returned.
    if (!SinkBelongsToCard(*defaultSink, card))
        return true;
    const std::optional<SinkInfo> speakers = FindSpeakersSink(GetSinks(), card);
    if (!speakers)
    {
        Logger::Log(LogLevel::Warning, "Failed to find speakers audio output");
        return false;
    }
    return SwitchAudioOutput(*defaultSink, *speakers);
}
} // namespace HushwaverCore
