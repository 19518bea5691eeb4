// PulseAudioClient against a real PulseAudio daemon with null sinks.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "audio/PulseAudioClient.h"
#include "rigs/Footprint.h"
#include "rigs/OutputCapture.h"
#include "rigs/PulseAudioDaemon.h"

using namespace HushwaverCore;
using namespace HushwaverRigs;
using namespace std::chrono_literals;

namespace
{
const CardInfo Headset{77, "bluez_card.AA_BB_CC_DD_EE_FF", "a2dp-sink", {{"a2dp-sink", "A2DP"}}};

const std::vector<std::string> TwoOutputs = {
    "module-null-sink sink_name=speakers",
    "module-null-sink sink_name=headset sink_properties=device.name=bluez_card.AA_BB_CC_DD_EE_FF",
};

// The lines of `pactl list short sink-inputs`: index, sink, client, driver and sample format.
std::map<uint32_t, uint32_t> SinkOfEachStream(PulseAudioDaemon& daemon)
{
    std::map<uint32_t, uint32_t> streams;
    std::istringstream lines(daemon.Pactl({"list", "short", "sink-inputs"}));
    uint32_t index = 0;
    uint32_t sink = 0;
    std::string rest;
    while (lines >> index >> sink && std::getline(lines, rest))
        streams[index] = sink;
    return streams;
}

size_t StreamsOn(PulseAudioDaemon& daemon, uint32_t sink)
{
    size_t count = 0;
    for (auto [stream, on] : SinkOfEachStream(daemon))
        count += on == sink ? 1 : 0;
    return count;
}

std::string DefaultSink(PulseAudioDaemon& daemon)
{
    std::string name = daemon.Pactl({"get-default-sink"});
    while (!name.empty() && (name.back() == '\n' || name.back() == ' '))
        name.pop_back();
    return name;
}

std::string ModuleList(PulseAudioDaemon& daemon)
{
    return daemon.Pactl({"list", "short", "modules"});
}

// Follows one sink's volume from a connection of the test's own and records
// every distinct first-channel value the server reports.
class VolumeRecorder
{
public:
    explicit VolumeRecorder(uint32_t sinkIndex) : sink(sinkIndex)
    {
        loop = pa_threaded_mainloop_new();
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), "volume-recorder");
        pa_context_set_state_callback(context, [](pa_context*, void* self) {
            pa_threaded_mainloop_signal(static_cast<VolumeRecorder*>(self)->loop, 0);
        }, this);
        pa_context_set_subscribe_callback(context, &VolumeRecorder::OnEvent, this);
        pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
        pa_threaded_mainloop_start(loop);
        pa_threaded_mainloop_lock(loop);
        while (pa_context_get_state(context) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(pa_context_get_state(context)))
            pa_threaded_mainloop_wait(loop);
        ready = pa_context_get_state(context) == PA_CONTEXT_READY;
        if (ready)
            pa_operation_unref(pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SINK, nullptr, nullptr));
        pa_threaded_mainloop_unlock(loop);
    }

    ~VolumeRecorder()
    {
        pa_threaded_mainloop_stop(loop);
        pa_context_disconnect(context);
        pa_context_unref(context);
        pa_threaded_mainloop_free(loop);
    }

    bool Ready() const { return ready; }

    std::vector<pa_volume_t> Values()
    {
        std::lock_guard lock(mutex);
        return values;
    }

private:
    static void OnEvent(pa_context* c, pa_subscription_event_type_t, uint32_t index, void* userdata)
    {
        auto* self = static_cast<VolumeRecorder*>(userdata);
        if (index != self->sink)
            return;
        pa_operation* operation = pa_context_get_sink_info_by_index(
            c, index,
            [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
                auto* recorder = static_cast<VolumeRecorder*>(userdata);
                if (eol != 0 || info == nullptr)
                    return;
                std::lock_guard lock(recorder->mutex);
                if (recorder->values.empty() || recorder->values.back() != info->volume.values[0])
                    recorder->values.push_back(info->volume.values[0]);
            },
            self);
        if (operation != nullptr)
            pa_operation_unref(operation);
    }

    uint32_t sink;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    bool ready = false;
    std::mutex mutex;
    std::vector<pa_volume_t> values;
};

// ThreadSanitizer follows locks through its own pthread_mutex_lock: one of
// ours would take that from it. There the hold below is left out.
#ifndef __SANITIZE_THREAD__
// While armed, the long-lived context's loop thread is held each time it is
// about to take the loop lock for an iteration (not when it takes it back
// after its poll): until the thread that destroys the client sleeps (in its
// join, once the stop and its wake-up have been sent), or for at most half a
// second. A stop that comes there, as one may on a machine that keeps the
// loop thread off its CPU for a moment, must still end the loop.
struct LoopLockHold
{
    std::atomic<bool> armed{false};
    std::atomic<pid_t> destroyer{0};
    std::atomic<bool> holding{false}; // the loop thread is held now
    // A hold ended as the destroying thread slept: the stop came while the
    // loop thread was held. A round without one tested nothing.
    std::atomic<bool> caughtTheStop{false};
} loopLockHold;

thread_local int onLoopThread = -1; // not known yet
thread_local bool polled = false;   // the loop thread's next lock takes the loop lock back
thread_local pthread_mutex_t* loopLock = nullptr;

bool OnLoopThread()
{
    if (onLoopThread < 0)
    {
        char name[16] = {};
        prctl(PR_GET_NAME, name);
        onLoopThread = std::strcmp(name, "pulse-cards") == 0 ? 1 : 0;
    }
    return onLoopThread == 1;
}

void HoldBeforeTheLoopLock()
{
    loopLockHold.holding = true;
    const auto until = std::chrono::steady_clock::now() + 500ms;
    while (std::chrono::steady_clock::now() < until)
    {
        const pid_t destroyer = loopLockHold.destroyer;
        if (destroyer != 0 && WaitsOnAFutex(destroyer))
        {
            loopLockHold.caughtTheStop = true;
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    loopLockHold.holding = false;
}
#endif
} // namespace

#ifndef __SANITIZE_THREAD__
extern "C" int poll(pollfd* fds, nfds_t count, int timeout)
{
    using Poll = int (*)(pollfd*, nfds_t, int);
    static const auto real = reinterpret_cast<Poll>(dlsym(RTLD_NEXT, "poll"));
    if (loopLockHold.armed && OnLoopThread())
        polled = true;
    return real(fds, count, timeout);
}

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex)
{
    using Lock = int (*)(pthread_mutex_t*);
    static std::atomic<Lock> real{nullptr};
    Lock lock = real.load();
    if (lock == nullptr)
    {
        lock = reinterpret_cast<Lock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
        real = lock;
    }
    if (loopLockHold.armed && OnLoopThread())
    {
        if (std::exchange(polled, false))
            loopLock = mutex;
        else if (mutex == loopLock)
            HoldBeforeTheLoopLock();
    }
    return lock(mutex);
}
#endif

TEST(PulseAudioClientWithoutServer, EveryOperationFailsFastAndQuietly)
{
    TempDir dir;
    ScopedEnv server("PULSE_SERVER", ("unix:" + dir.Path() + "/nothing-here").c_str());
    HushwaverRigs::OutputCapture log;
    const auto start = std::chrono::steady_clock::now();

    {
        PulseAudioClient client;
        EXPECT_FALSE(client.Connected());
        EXPECT_FALSE(client.SetCardProfile(Headset.name, "a2dp-sink"));
        EXPECT_FALSE(client.LoadModule("module-null-sink", "sink_name=x"));
        EXPECT_FALSE(client.UnloadModule(0));
        EXPECT_TRUE(client.FindModulesByArgument("").empty());
        EXPECT_FALSE(client.SetDefaultSource("x"));
        EXPECT_FALSE(client.GetDefaultSinkName());
        EXPECT_FALSE(client.SetDefaultSink("x"));
        EXPECT_FALSE(client.GetSinkInfo("x"));
        EXPECT_TRUE(client.GetSinks().empty());
        EXPECT_FALSE(client.MoveSinkInputs(0, 1));
        pa_cvolume volume{};
        pa_cvolume_set(&volume, 2, PA_VOLUME_NORM);
        EXPECT_FALSE(client.SetSinkVolume(0, volume, volume));
        EXPECT_FALSE(client.GetSourceConsumer("x"));
        EXPECT_FALSE(client.GetCardInfo(Headset.name));
        EXPECT_FALSE(client.GetCardInfo(0u));
        EXPECT_FALSE(client.SwitchToCardAudioOutput(Headset));
        EXPECT_FALSE(client.SwitchToSpeakersAudioOutput(Headset));
    }

    // A refused connection fails at once: not one operation sat out its 3-second readiness wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(log.Out(), "");
}

TEST(PulseAudioClientWithoutServer, SilentServerIsGivenUpAfterThreeSeconds)
{
    // A socket that accepts connections and never says anything. It gets its
    // name only once it listens: a connection before that would be refused.
    TempDir dir;
    const std::string socket = dir.Path() + "/silent";
    Process listener({SystemPython, "-c",
                      "import os,socket,sys\n"
                      "s=socket.socket(socket.AF_UNIX)\ns.bind(sys.argv[1]+'.new')\ns.listen(8)\n"
                      "os.rename(sys.argv[1]+'.new',sys.argv[1])\n"
                      "held=[]\nwhile True: held.append(s.accept()[0])\n",
                      socket});
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(socket); }));
    ScopedEnv server("PULSE_SERVER", ("unix:" + socket).c_str());

    const auto start = std::chrono::steady_clock::now();
    PulseAudioClient client;
    const auto constructed = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(client.Connected());
    EXPECT_GE(constructed, 3s);
    EXPECT_LT(constructed, 10s);

    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.GetDefaultSinkName());
    const auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_GE(waited, 3s);
    EXPECT_LT(waited, 10s);
}

class PulseAudioClientTest : public ::testing::Test
{
protected:
    PulseAudioDaemon daemon{TwoOutputs};
    PulseAudioClient client;
};

TEST_F(PulseAudioClientTest, LongLivedContextConnectsAndStopsPromptly)
{
    EXPECT_TRUE(client.Connected());
    // No card of that name: the server refuses and the call says so.
    EXPECT_FALSE(client.SetCardProfile(Headset.name, "a2dp-sink"));
    EXPECT_FALSE(client.GetCardInfo(Headset.name));
    EXPECT_FALSE(client.GetCardInfo(12345u));

    const auto start = std::chrono::steady_clock::now();
    {
        PulseAudioClient second;
        EXPECT_TRUE(second.Connected());
        second.CardChanged.Subscribe([](unsigned long, const CardInfo&) {});
    }
    // The wake-up ends the blocking iteration; nothing waits for a server event.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The last thing the loop thread heard of is an answer; it has nothing left
// to wait for but the stop. Held just before its next iteration, the stop
// and its wake-up come while it is held: the wake-up must not be lost, or
// the loop polls for ever and the destruction never returns. Nor may the
// destruction return before the loop thread has ended.
TEST(PulseAudioClientStop, AStopWhileTheLoopIsAboutToIterateEndsIt)
{
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "the loop thread's hold takes the place of ThreadSanitizer's pthread_mutex_lock";
#else
    auto daemon = std::make_unique<PulseAudioDaemon>(TwoOutputs);
    for (int round = 0; round < 5; ++round)
    {
        loopLockHold.destroyer = 0;
        loopLockHold.caughtTheStop = false;
        loopLockHold.armed = true;
        auto client = std::make_unique<PulseAudioClient>();
        ASSERT_TRUE(client->Connected());
        EXPECT_FALSE(client->SetCardProfile(Headset.name, "off")); // refused: an answer, then nothing
        std::promise<bool> destroyed; // with whether the loop thread was still held then
        std::future<bool> done = destroyed.get_future();
        std::thread destroyer([&] {
            loopLockHold.destroyer = static_cast<pid_t>(gettid());
            client.reset();
            destroyed.set_value(loopLockHold.holding);
        });
        const bool ended = done.wait_for(Patience) == std::future_status::ready;
        loopLockHold.armed = false;
        if (ended)
        {
            EXPECT_FALSE(done.get()) << "round " << round
                                     << ": the client's destruction returned while its loop thread was still running";
            EXPECT_TRUE(loopLockHold.caughtTheStop)
                << "round " << round
                << ": the loop thread was never held as the stop came (the hold did not engage), so nothing was tested";
        }
        else
        {
            ADD_FAILURE() << "round " << round << ": the client's destruction has not returned after "
                          << Patience.count() << " ms: its loop thread missed the stop's wake-up and polls on";
            daemon.reset(); // the hang-up ends the poll, and the loop sees the stop
        }
        destroyer.join();
        if (!ended)
            return;
    }
#endif
}

TEST_F(PulseAudioClientTest, ProfileChangeGivesUpOnAServerThatStoppedAnswering)
{
    ASSERT_TRUE(client.Connected());
    daemon.Freeze();
    EXPECT_FALSE(client.SetCardProfile(Headset.name, "off")); // returns, with no answer
    daemon.Thaw();
    EXPECT_FALSE(client.SetCardProfile(Headset.name, "off")); // refused by the server again
}

TEST(PulseAudioClientServerRestart, LongLivedContextStaysFailedOneShotsReachNewServer)
{
    auto daemon = std::make_unique<PulseAudioDaemon>(TwoOutputs);
    PulseAudioClient client;
    ASSERT_TRUE(client.Connected());
    daemon.reset();
    daemon = std::make_unique<PulseAudioDaemon>(TwoOutputs);
    // No reconnection: the long-lived context failed with the old server.
    EXPECT_TRUE(client.Connected());
    EXPECT_FALSE(client.SetCardProfile(Headset.name, "a2dp-sink"));
    EXPECT_TRUE(client.GetDefaultSinkName());
}

TEST_F(PulseAudioClientTest, LoadFindAndUnloadModules)
{
    auto loaded = client.LoadModule("module-null-sink", "sink_name=probe sink_properties=device.description=Probe");
    ASSERT_TRUE(loaded);
    EXPECT_NE(ModuleList(daemon).find("sink_name=probe"), std::string::npos);

    const uint32_t bare = daemon.LoadModule("module-null-source"); // a module without an argument text
    EXPECT_EQ(client.FindModulesByArgument("sink_name=probe"), std::vector<uint32_t>{*loaded});
    EXPECT_TRUE(client.FindModulesByArgument("no module has this").empty());

    // An empty text matches every module that has an argument text, in the server's order.
    const std::vector<uint32_t> all = client.FindModulesByArgument("");
    ASSERT_EQ(all.size(), 4u) << ModuleList(daemon); // protocol, two sinks, probe
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
    EXPECT_EQ(all.back(), *loaded);
    EXPECT_EQ(std::find(all.begin(), all.end(), bare), all.end());

    EXPECT_TRUE(client.UnloadModule(*loaded));
    EXPECT_EQ(ModuleList(daemon).find("sink_name=probe"), std::string::npos);
    EXPECT_FALSE(client.UnloadModule(*loaded));

    EXPECT_FALSE(client.LoadModule("module-that-does-not-exist", ""));
    EXPECT_FALSE(client.LoadModule("module-null-sink", "no_such_argument=1"));
}

TEST_F(PulseAudioClientTest, DefaultSinkAndSource)
{
    auto name = client.GetDefaultSinkName();
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, DefaultSink(daemon));

    EXPECT_TRUE(client.SetDefaultSink("speakers"));
    EXPECT_EQ(client.GetDefaultSinkName(), "speakers");
    EXPECT_TRUE(client.SetDefaultSink("headset"));
    EXPECT_EQ(DefaultSink(daemon), "headset");
    EXPECT_FALSE(client.SetDefaultSink("no-such-sink"));

    EXPECT_TRUE(client.SetDefaultSource("speakers.monitor"));
    EXPECT_NE(daemon.Pactl({"get-default-source"}).find("speakers.monitor"), std::string::npos);
    EXPECT_FALSE(client.SetDefaultSource("no-such-source"));
}

TEST(PulseAudioClientEmptyServer, NoDefaultSinkGivesNoName)
{
    PulseAudioDaemon daemon;
    PulseAudioClient client;
    EXPECT_FALSE(client.GetDefaultSinkName());
    EXPECT_TRUE(client.GetSinks().empty());
    EXPECT_FALSE(client.SwitchToCardAudioOutput(Headset));
}

TEST_F(PulseAudioClientTest, SinkInfoAndList)
{
    auto headset = client.GetSinkInfo("headset");
    ASSERT_TRUE(headset);
    EXPECT_EQ(headset->name, "headset");
    EXPECT_EQ(headset->deviceName, "bluez_card.AA_BB_CC_DD_EE_FF");
    EXPECT_EQ(headset->card, InvalidPulseIndex);
    EXPECT_EQ(headset->activePortType, PortTypeUnknown);
    EXPECT_EQ(headset->volume.channels, 2);
    EXPECT_EQ(headset->volume.values[0], PA_VOLUME_NORM);
    EXPECT_FALSE(client.GetSinkInfo("no-such-sink"));

    std::vector<SinkInfo> sinks = client.GetSinks();
    ASSERT_EQ(sinks.size(), 2u);
    EXPECT_EQ(sinks[0].name, "speakers");
    EXPECT_EQ(sinks[0].deviceName, "");
    EXPECT_EQ(sinks[1].name, "headset");
    EXPECT_EQ(sinks[1].index, headset->index);
}

TEST_F(PulseAudioClientTest, MoveSinkInputs)
{
    auto speakers = client.GetSinkInfo("speakers");
    auto headset = client.GetSinkInfo("headset");
    ASSERT_TRUE(speakers && headset);

    // Nothing on the source sink: nothing to do, success.
    EXPECT_TRUE(client.MoveSinkInputs(headset->index, speakers->index));

    // A remapping sink over the headset plays into it with a stream of its own,
    // which cannot be moved onto the remapping sink itself (that would loop).
    daemon.LoadModule("module-remap-sink", "sink_name=remap master=headset");
    daemon.LoadModule("module-sine", "sink=headset frequency=440");
    auto player = daemon.StartClient({"pacat", "--raw", "-d", "headset", "/dev/zero"});
    ASSERT_TRUE(WaitUntil([&] { return StreamsOn(daemon, headset->index) == 3; }));
    auto remap = client.GetSinkInfo("remap");
    ASSERT_TRUE(remap);

    EXPECT_FALSE(client.MoveSinkInputs(headset->index, remap->index));
    EXPECT_EQ(StreamsOn(daemon, remap->index), 2u);
    EXPECT_EQ(StreamsOn(daemon, headset->index), 1u);

    EXPECT_TRUE(client.MoveSinkInputs(remap->index, speakers->index));
    EXPECT_EQ(StreamsOn(daemon, speakers->index), 2u);
    EXPECT_EQ(StreamsOn(daemon, remap->index), 0u);
}

TEST_F(PulseAudioClientTest, VolumeFadesInTenExactSteps)
{
    auto headset = client.GetSinkInfo("headset");
    ASSERT_TRUE(headset);
    pa_cvolume full{};
    pa_cvolume_set(&full, 2, 0x10000);
    pa_cvolume half{};
    pa_cvolume_set(&half, 2, 0x8000);

    VolumeRecorder recorder(headset->index);
    ASSERT_TRUE(recorder.Ready());
    ASSERT_TRUE(client.SetSinkVolume(headset->index, full, half));
    auto after = client.GetSinkInfo("headset");
    ASSERT_TRUE(after);
    EXPECT_TRUE(pa_cvolume_equal(&after->volume, &half));
    const std::vector<pa_volume_t> down = {62260, 58983, 55706, 52429, 49152, 45876, 42599, 39322, 36045, 32768};
    EXPECT_TRUE(WaitUntil([&] { return recorder.Values().size() >= down.size(); }));
    EXPECT_EQ(recorder.Values(), down);

    ASSERT_TRUE(client.SetSinkVolume(headset->index, half, full));
    after = client.GetSinkInfo("headset");
    ASSERT_TRUE(after);
    EXPECT_TRUE(pa_cvolume_equal(&after->volume, &full));

    // Mismatched or invalid volumes are refused without touching the sink.
    pa_cvolume mono{};
    pa_cvolume_set(&mono, 1, 0x8000);
    EXPECT_FALSE(client.SetSinkVolume(headset->index, mono, half));
    pa_cvolume invalid{};
    EXPECT_FALSE(client.SetSinkVolume(headset->index, invalid, invalid));
    EXPECT_FALSE(client.SetSinkVolume(9999, full, half));
    after = client.GetSinkInfo("headset");
    EXPECT_TRUE(pa_cvolume_equal(&after->volume, &full));
}

TEST_F(PulseAudioClientTest, SourceConsumer)
{
    EXPECT_FALSE(client.GetSourceConsumer("speakers.monitor"));
    EXPECT_FALSE(client.GetSourceConsumer("no-such-source"));

    // A stream of the server's own (no client, so no "application.name") gives its own name.
    daemon.LoadModule("module-loopback", "source=speakers.monitor sink=headset");
    ASSERT_TRUE(WaitUntil([&] { return client.GetSourceConsumer("speakers.monitor").has_value(); }));
    EXPECT_EQ(client.GetSourceConsumer("speakers.monitor"), "Loopback to Null Output");

    auto recorder = daemon.StartClient({"parec", "-d", "headset.monitor", "--raw", "/dev/null"});
    ASSERT_TRUE(WaitUntil([&] { return client.GetSourceConsumer("headset.monitor").has_value(); }));
    EXPECT_EQ(client.GetSourceConsumer("headset.monitor"), "parec");

    auto named = daemon.StartClient(
        {"parec", "-d", "headset.monitor", "--raw", "--property=application.name=Recorder Two", "/dev/null"});
    ASSERT_TRUE(WaitUntil([&] { return daemon.Pactl({"list", "source-outputs"}).find("Recorder Two") !=
                                       std::string::npos; }));
    EXPECT_EQ(client.GetSourceConsumer("headset.monitor"), "parec"); // the first one reported wins
    recorder.reset();
    ASSERT_TRUE(WaitUntil([&] { return client.GetSourceConsumer("headset.monitor") == "Recorder Two"; }));
}

TEST_F(PulseAudioClientTest, SwitchBetweenHeadsetAndSpeakers)
{
    ASSERT_TRUE(client.SetDefaultSink("speakers"));
    auto speakers = client.GetSinkInfo("speakers");
    auto headset = client.GetSinkInfo("headset");
    daemon.LoadModule("module-sine", "sink=speakers frequency=440");
    ASSERT_TRUE(WaitUntil([&] { return StreamsOn(daemon, speakers->index) == 1; }));

    HushwaverRigs::OutputCapture log;
    // Speakers requested while the headset is not the output: nothing changes.
    EXPECT_TRUE(client.SwitchToSpeakersAudioOutput(Headset));
    EXPECT_EQ(DefaultSink(daemon), "speakers");

    EXPECT_TRUE(client.SwitchToCardAudioOutput(Headset)); // found by "device.name", indexes differ
    EXPECT_EQ(DefaultSink(daemon), "headset");
    EXPECT_EQ(StreamsOn(daemon, headset->index), 1u);
    EXPECT_TRUE(log.Contains("INF Audio output switched to: headset\n"));

    // Already there: true, and no second log line.
    EXPECT_TRUE(client.SwitchToCardAudioOutput(Headset));
    EXPECT_EQ(log.Count("Audio output switched to: headset"), 1u);

    EXPECT_TRUE(client.SwitchToSpeakersAudioOutput(Headset));
    EXPECT_EQ(DefaultSink(daemon), "speakers");
    EXPECT_EQ(StreamsOn(daemon, speakers->index), 1u);
    EXPECT_TRUE(log.Contains("INF Audio output switched to: speakers\n"));

    const CardInfo other{5, "bluez_card.11_22_33_44_55_66", "", {}};
    EXPECT_FALSE(client.SwitchToCardAudioOutput(other));
    EXPECT_TRUE(log.Contains("WRN Failed to find card audio output: bluez_card.11_22_33_44_55_66\n"));
    EXPECT_EQ(DefaultSink(daemon), "speakers");
}

TEST(PulseAudioClientSwitching, NoSpeakersToSwitchTo)
{
    PulseAudioDaemon daemon({"module-null-sink sink_name=hdmi",
                             "module-null-sink sink_name=headset "
                             "sink_properties=device.name=bluez_card.AA_BB_CC_DD_EE_FF"});
    PulseAudioClient client;
    ASSERT_TRUE(client.SetDefaultSink("headset"));
    HushwaverRigs::OutputCapture log;
    EXPECT_FALSE(client.SwitchToSpeakersAudioOutput(Headset));
    EXPECT_TRUE(log.Contains("WRN Failed to find speakers audio output\n"));
    EXPECT_EQ(client.GetDefaultSinkName(), "headset");

    // A target that vanished before it could become the default.
    auto headset = client.GetSinkInfo("headset");
    SinkInfo gone = *headset;
    gone.name = "gone";
    EXPECT_FALSE(client.SwitchAudioOutput(*headset, gone));
    EXPECT_TRUE(log.Contains("WRN Failed to set default audio output: gone\n"));
}
