// The high-resolution microphone end to end: a user interface selects it on
// the simulated AirPods, the real service loads the virtual microphone into
// the sandbox's PulseAudio daemon, and parec records what the earbuds'
// microphone packets carry.

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "airpods/AirPodsE2ERig.h"
#include "api/StopSignals.h"
#include "rigs/OutputCapture.h"

using namespace HushwaverRigs;
using nlohmann::json;

namespace
{
constexpr size_t BatchBytes = 3 * 960; // noise, silence, noise: 480 samples each

bool AllZero(const std::vector<uint8_t>& bytes, size_t from, size_t count)
{
    return std::all_of(bytes.begin() + from, bytes.begin() + from + count, [](uint8_t b) { return b == 0; });
}

class HighResolutionMicrophoneE2E : public ::testing::Test
{
protected:
    void Start(const std::string& configToml)
    {
        world = std::make_unique<AirPodsWorld>(AirPodsWorld::Options{.configToml = configToml, .connected = true});
        world->peer.SetMicrophonePacket(AapBytes::MicrophoneNoiseGapNoise);
        ASSERT_TRUE(world->peer.WaitForConnectionCount(1, 10000ms)) << world->service->Output();
    }

    void Select(bool selected)
    {
        const json request = {{"method", "SetCapabilities"},
                              {"arguments",
                               {{"address", AirPodsAddress},
                                {"capabilities", {{"highResolutionMicrophone", {{"selected", selected}}}}}}}};
        ASSERT_TRUE(world->client->SendText(request.dump()));
    }

    bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = 10000ms)
    {
        return world->service->WaitForOutput(text, timeout);
    }

    size_t LogCount(const std::string& text)
    {
        return OutputCapture::Occurrences(world->service->Output(), text);
    }

    PulseAudioDaemon& Pulse() { return world->sandbox.pulse; }
    std::string Modules() { return Pulse().Pactl({"list", "short", "modules"}); }
    bool VirtualMicrophoneLoaded() { return Modules().find("source_name=HushwaverVirtualMic") != std::string::npos; }
    std::string DefaultSource()
    {
        std::string name = Pulse().Pactl({"get-default-source"});
        name.erase(name.find_last_not_of("\n ") + 1);
        return name;
    }

    std::unique_ptr<Process> StartRecorder()
    {
        return Pulse().StartClient({"parec", "-d", "HushwaverVirtualMic", "--property=application.name=TestRecorder",
                                    "--rate=64000", "--channels=1", "--format=s16le", recording});
    }
    std::vector<uint8_t> Recorded()
    {
        std::ifstream in(recording, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

    // Whether the service has FFmpeg's decoders mapped.
    bool DecoderLibraryLoaded()
    {
        std::ifstream maps("/proc/" + std::to_string(world->service->GetProcess().Pid()) + "/maps");
        const std::string text{std::istreambuf_iterator<char>(maps), {}};
        EXPECT_FALSE(text.empty());
        return text.find("/libavcodec.so") != std::string::npos;
    }

    // The service answers a request on port 2020.
    void ExpectServiceAnswers()
    {
        const json reply = Request(*world->client, {{"method", "GetDefaultBluetoothAdapter"}}, "defaultbluetooth");
        EXPECT_EQ(reply["defaultbluetooth"]["enabled"], true);
    }

    // First: the service finds the FIFO under it.
    TempDir runtime;
    ScopedEnv runtimeEnv{"XDG_RUNTIME_DIR", runtime.Path().c_str()};
    std::string fifo = runtime.Path() + "/hushwaver-virtual-mic.fifo";
    TempDir recordings;
    std::string recording = recordings.Path() + "/recording.raw";
    std::unique_ptr<AirPodsWorld> world;
};
} // namespace

TEST_F(HighResolutionMicrophoneE2E, SelectedMicrophoneIsTheDefaultSourceThatARecorderRecordsFrom)
{
    Start("[hushwaver]\naap_mic_keep_alive = false\n");
    Select(true);
    ASSERT_TRUE(WaitForLog("INF High-resolution microphone monitor started for Test AirPods\n"));

    // The pipe source with its arguments, the default source, a FIFO for this user alone.
    const std::string expected =
        "module-pipe-source\tsource_name=HushwaverVirtualMic file=" + fifo +
        " format=s16le rate=64000 channels=1 channel_map=mono source_properties=\"device.description='Hushwaver "
        "Virtual Mic' node.description='Hushwaver Virtual Mic' node.driver=false priority.driver=0\"";
    EXPECT_NE(Modules().find(expected), std::string::npos) << Modules();
    EXPECT_EQ(DefaultSource(), "HushwaverVirtualMic");
    struct stat info{};
    ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Without keep-alive the earbuds' microphone stays off until someone
    // records, and the decoder's libraries are not loaded before that.
    EXPECT_FALSE(world->peer.WaitForPacket(AapBytes::MicrophoneOn, 1, 1200ms));
    EXPECT_FALSE(DecoderLibraryLoaded());
    auto recorder = StartRecorder();
    ASSERT_TRUE(world->peer.WaitForPacket(AapBytes::MicrophoneOn)) << world->service->Output();
    EXPECT_TRUE(WaitForLog("INF Virtual microphone consumer detected: TestRecorder\n"));

    // What the earbuds send reaches the recorder: per packet, the noise
    // frame's samples, 480 silent samples for the empty frame, noise again.
    ASSERT_TRUE(WaitUntil([&] { return Recorded().size() >= 4 * BatchBytes; }, 10000ms))
        << Recorded().size() << "\n" << world->service->Output();
    const std::vector<uint8_t> bytes = Recorded();
    for (size_t batch = 0; batch < 4; ++batch)
    {
        SCOPED_TRACE(batch);
        const size_t at = batch * BatchBytes;
        EXPECT_FALSE(AllZero(bytes, at, 960));
        EXPECT_TRUE(AllZero(bytes, at + 960, 960));
        EXPECT_FALSE(AllZero(bytes, at + 1920, 960));
    }
    EXPECT_TRUE(DecoderLibraryLoaded());

    // The recorder stops: capture and stream stop, the virtual microphone stays.
    recorder.reset();
    ASSERT_TRUE(world->peer.WaitForPacket(AapBytes::MicrophoneOff)) << world->service->Output();
    EXPECT_TRUE(WaitForLog("INF Stopping high-resolution microphone capture\n"));
    EXPECT_TRUE(VirtualMicrophoneLoaded());

    // Deselected: the monitor ends and takes the virtual microphone with it.
    Select(false);
    ASSERT_TRUE(WaitForLog("INF High-resolution microphone monitor stopped for Test AirPods\n"));
    EXPECT_FALSE(VirtualMicrophoneLoaded());
    EXPECT_NE(DefaultSource(), "HushwaverVirtualMic");
    EXPECT_FALSE(std::filesystem::exists(fifo));

    // Selected again, then the earbuds disconnect: the same.
    Select(true);
    ASSERT_TRUE(WaitUntil([&] { return LogCount("High-resolution microphone monitor started") == 2; }));
    ASSERT_TRUE(VirtualMicrophoneLoaded());
    world->SetConnected(false);
    ASSERT_TRUE(WaitUntil([&] { return LogCount("High-resolution microphone monitor stopped") == 2; }, 10000ms));
    EXPECT_FALSE(VirtualMicrophoneLoaded());
    EXPECT_FALSE(std::filesystem::exists(fifo));
    ExpectServiceAnswers();
}

// The sound server stops reading the virtual microphone (its source is
// suspended) or dies during a capture, and then the earbuds' link drops:
// capture, monitor and the capability's reset all end, and the service
// goes on answering.
TEST_F(HighResolutionMicrophoneE2E, StoppingIsPromptWhenTheSoundServerStopsReading)
{
    for (const bool kill : {false, true})
    {
        SCOPED_TRACE(kill ? "daemon killed" : "source suspended");
        world.reset();
        Start("[hushwaver]\nlogLevel = 10\n[AA_BB_CC_DD_EE_FF]\naap_mic = true\n");
        auto recorder = StartRecorder();
        ASSERT_TRUE(WaitForLog("INF Virtual microphone consumer detected: TestRecorder\n"));
        ASSERT_TRUE(world->peer.WaitForPacket(AapBytes::MicrophoneOn));
        ASSERT_TRUE(WaitUntil([&] { return Recorded().size() >= BatchBytes; }, 10000ms));

        if (kill)
        {
            Pulse().Signal(SIGKILL);
            // Nobody records any more: the capture stops in the next cycle.
            ASSERT_TRUE(WaitForLog("INF High-resolution microphone capture stopped\n"));
        }
        else
        {
            Pulse().Pactl({"suspend-source", "HushwaverVirtualMic", "1"});
            // The FIFO fills up and the writes give up.
            ASSERT_TRUE(WaitForLog("WRN High-resolution microphone output failed, restarting capture\n"))
                << world->service->Output();
        }

        world->peer.DropLink();
        ASSERT_TRUE(WaitForLog("DBG Capability: highResolutionMicrophone was reset\n", 8000ms))
            << world->service->Output();
        EXPECT_TRUE(WaitForLog("INF High-resolution microphone monitor stopped for Test AirPods\n"));
        EXPECT_GE(LogCount("INF High-resolution microphone capture stopped\n"), 1u);
        ExpectServiceAnswers();
        recorder.reset();
    }
}

// BlueZ forgets the AirPods while an application records from their
// microphone. BlueZ disconnects them first, so the service hears of a
// disconnect before the object goes, and the link is closed by then: the
// stream stops, the virtual microphone goes with the monitor, nothing is
// sent on the closed link, and nothing connects again.
TEST_F(HighResolutionMicrophoneE2E, ForgottenWhileItStreamsTheStreamStopsAtTheDisconnect)
{
    Start("[hushwaver]\nlogLevel = 10\n[AA_BB_CC_DD_EE_FF]\naap_mic = true\n");
    auto recorder = StartRecorder();
    ASSERT_TRUE(WaitForLog("INF Virtual microphone consumer detected: TestRecorder\n"));
    ASSERT_TRUE(world->peer.WaitForPacket(AapBytes::MicrophoneOn));
    ASSERT_TRUE(WaitForLog("INF AirPods high-resolution microphone stream started\n"));
    const size_t mark = world->service->Output().size();

    world->bluez.RemoveDevice(world->devicePath);
    ASSERT_TRUE(WaitForLog("INF High-resolution microphone monitor stopped for Test AirPods\n"))
        << world->service->Output();
    ASSERT_TRUE(WaitForLog("INF Stop Bluetooth client, server addr AA:BB:CC:DD:EE:FF\n"));
    EXPECT_TRUE(WaitUntil([&] { return !VirtualMicrophoneLoaded(); }, 5000ms)) << Modules();
    EXPECT_FALSE(world->peer.WaitForConnectionCount(2, 1500ms)) << "connected again";
    const std::string ending = world->service->Output().substr(mark);
    EXPECT_EQ(ending.find(" s:"), std::string::npos) << "sent after the disconnect\n" << ending;
    EXPECT_FALSE(world->peer.WaitForPacket(AapBytes::MicrophoneOff, 0, 0ms));
    ExpectServiceAnswers();
}

// bluetoothd ends without its shutdown (it crashed, or was killed) while an
// application records from the AirPods' microphone: their object goes while
// the link is still up. The earbuds hear the stream switched off on that
// link, the transport reset is tried (this sound server has no card for
// them), and only then the link closes; the departing AirPods' capabilities
// end without a reset line. The virtual microphone goes with the monitor.
TEST_F(HighResolutionMicrophoneE2E, BluetoothdGoneWhileItStreamsSwitchesTheStreamOffBeforeTheLinkCloses)
{
    Start("[hushwaver]\nlogLevel = 10\n[AA_BB_CC_DD_EE_FF]\naap_mic = true\n");
    auto recorder = StartRecorder();
    ASSERT_TRUE(WaitForLog("INF Virtual microphone consumer detected: TestRecorder\n"));
    ASSERT_TRUE(world->peer.WaitForPacket(AapBytes::MicrophoneOn));
    // The reset that follows the start comes first, to be told apart.
    const std::string noCard = "WRN No active Bluetooth profile on bluez_card.AA_BB_CC_DD_EE_FF, skipping A2DP reset\n";
    ASSERT_TRUE(WaitForLog(noCard));
    const size_t mark = world->service->Output().size();

    world->bluez.Stop();
    ASSERT_TRUE(world->peer.WaitForPacket(AapBytes::MicrophoneOff)) << world->service->Output();
    EXPECT_EQ(world->peer.ConnectionCount(), 1);
    ASSERT_TRUE(WaitUntil([&] { return !world->peer.IsConnected(); }, 5000ms)) << "the link stayed open";
    ASSERT_TRUE(WaitForLog("INF Stop Bluetooth client, server addr AA:BB:CC:DD:EE:FF\n"));
    const std::string ending = world->service->Output().substr(mark);
    const size_t streamStopped = ending.find("INF AirPods high-resolution microphone stream stopped\n");
    const size_t linkClosed = ending.find("INF Stop Bluetooth client, server addr");
    ASSERT_NE(streamStopped, std::string::npos) << ending;
    EXPECT_LT(streamStopped, linkClosed) << ending;
    EXPECT_LT(ending.find(noCard), streamStopped) << "no reset was tried\n" << ending;
    EXPECT_LT(ending.find("INF High-resolution microphone monitor stopped for Test AirPods\n"), linkClosed) << ending;
    EXPECT_EQ(ending.find("was reset"), std::string::npos) << ending;
    EXPECT_EQ(ending.find("Test AirPods: capability:"), std::string::npos) << ending;
    EXPECT_TRUE(WaitUntil([&] { return !VirtualMicrophoneLoaded(); }, 5000ms)) << Modules();
    // The service waits for bluetoothd to come back.
    EXPECT_TRUE(WebSocketClient::CanConnect("127.0.0.1", 2020, 1000ms));
}

// The desktop stops the service while the virtual microphone is the default
// input: within a second the process is gone, as one killed by SIGTERM, and
// so is the virtual microphone; the sound server falls back to another input.
// A second instance that fails at the port meanwhile touches none of it.
TEST_F(HighResolutionMicrophoneE2E, AStopUnloadsTheVirtualMicrophone)
{
    Start("[hushwaver]\naap_mic_keep_alive = false\n");
    Select(true);
    ASSERT_TRUE(WaitForLog("INF High-resolution microphone monitor started for Test AirPods\n"));
    ASSERT_EQ(DefaultSource(), "HushwaverVirtualMic");

    ServiceProcess::Options options;
    options.waitFor.clear();
    ServiceProcess second(options);
    EXPECT_EQ(second.Wait(), 1) << second.Output();
    EXPECT_TRUE(VirtualMicrophoneLoaded());
    EXPECT_EQ(DefaultSource(), "HushwaverVirtualMic");

    // The unload is one request to the sound server: done well within the
    // stop's second (past it, the stop would end with the microphone left).
    const auto signalled = std::chrono::steady_clock::now();
    world->service->GetProcess().Signal(SIGTERM);
    const auto ended = world->service->GetProcess().AwaitEnd();
    ASSERT_TRUE(ended) << world->service->Output();
    EXPECT_LT(*ended - signalled, HushwaverCore::StopTimeLimit) << StopTook(*ended - signalled);
    EXPECT_EQ(world->service->Wait(), 128 + SIGTERM) << world->service->Output();
    EXPECT_EQ(Modules().find("module-pipe-source"), std::string::npos) << Modules();
    EXPECT_NE(DefaultSource(), "HushwaverVirtualMic");
    EXPECT_FALSE(std::filesystem::exists(fifo));
}

// A run that ends without undoing anything (killed, or stopped while the
// sound server does not answer, which holds the stop no longer than about a
// second) leaves its virtual microphone behind: the next start removes it,
// though nobody selects the microphone again.
TEST_F(HighResolutionMicrophoneE2E, TheNextStartRemovesAVirtualMicrophoneLeftBehind)
{
    for (const bool frozen : {false, true})
    {
        SCOPED_TRACE(frozen ? "SIGTERM, the sound server frozen" : "SIGKILL");
        world.reset();
        Start("[hushwaver]\naap_mic_keep_alive = false\n");
        Select(true);
        ASSERT_TRUE(WaitForLog("INF High-resolution microphone monitor started for Test AirPods\n"));
        const std::string left = Modules();
        const std::string index = left.substr(0, left.find("\tmodule-pipe-source"));
        ASSERT_EQ(index.find_first_not_of("0123456789", index.rfind('\n') + 1), std::string::npos) << left;
        const std::string moduleIndex = index.substr(index.rfind('\n') + 1);

        if (frozen)
        {
            // The stop's deadline ends it while the sound server is still
            // frozen, its duty undone.
            Pulse().Freeze();
            const auto signalled = std::chrono::steady_clock::now();
            world->service->GetProcess().Signal(SIGTERM);
            const auto ended = world->service->GetProcess().AwaitEnd();
            Pulse().Thaw();
            ASSERT_TRUE(ended) << "the stop waited for the frozen sound server";
            EXPECT_LT(*ended - signalled, HushwaverCore::StopTimeLimit + StopExitAllowance)
                << StopTook(*ended - signalled);
            EXPECT_EQ(world->service->Wait(), 128 + SIGTERM) << world->service->Output();
        }
        else
        {
            world->service->GetProcess().Signal(SIGKILL);
            EXPECT_EQ(world->service->Wait(5000ms), 128 + SIGKILL);
        }
        ASSERT_TRUE(VirtualMicrophoneLoaded()) << Modules();

        ServiceProcess& next = world->sandbox.StartService("[hushwaver]\naap_mic_keep_alive = false\n");
        EXPECT_NE(next.Output().find("WRN Unloading stale virtual microphone module " + moduleIndex + "\n"),
                  std::string::npos)
            << next.Output();
        EXPECT_FALSE(VirtualMicrophoneLoaded()) << Modules();
        EXPECT_NE(DefaultSource(), "HushwaverVirtualMic");
        EXPECT_EQ(next.Output().find("monitor started"), std::string::npos);
    }
}
