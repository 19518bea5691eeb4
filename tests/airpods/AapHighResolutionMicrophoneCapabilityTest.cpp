// The high-resolution microphone inside an AirPods device, below the API:
// a real PulseAudio daemon holds the virtual microphone, parec records from
// it, MPRIS players wait on a private session bus, the simulated earbuds
// stream microphone packets while their microphone is on, and the headset's
// sound card comes from the test (this machine has no Bluetooth cards).

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "airpods/AapDevice.h"
#include "airpods/AapDeviceRig.h"
#include "airpods/capabilities/AapHighResolutionMicrophoneCapability.h"
#include "audio/MediaController.h"
#include "audio/PulseAudioClient.h"
#include "core/Disposer.h"
#include "core/SettingsService.h"
#include "core/StopDuties.h"
#include "rigs/DBusDaemon.h"
#include "rigs/DeviceJson.h"
#include "rigs/FakeCards.h"
#include "rigs/MprisMock.h"
#include "rigs/OutputCapture.h"
#include "rigs/Process.h"
#include "rigs/PulseAudioDaemon.h"
#include "rigs/SimulatedAirPods.h"

using namespace HushwaverCore;
using namespace HushwaverRigs;
using HushwaverTests::DeviceJson;
using Calls = std::vector<std::string>;

namespace
{
constexpr const char* Address = "AA:BB:CC:DD:EE:FF";
constexpr const char* CardName = "bluez_card.AA_BB_CC_DD_EE_FF";
constexpr const char* MicrophoneKey = "highResolutionMicrophone";
using ProfileRequests = std::vector<std::pair<std::string, std::string>>;

class HighResolutionMicrophone : public ::testing::Test
{
protected:
    HighResolutionMicrophone()
    {
        earbuds.SetMicrophonePacket(AapBytes::MicrophoneSilence);
        SetCardProfile("a2dp-sink");
    }

    // The headset's card with that active profile; nothing: no card.
    void SetCardProfile(std::optional<std::string> profile)
    {
        pulse->SetCards(profile ? std::vector<CardInfo>{HeadsetCard(Address, *profile)} : std::vector<CardInfo>{});
    }

    // AirPods Pro 2, connected at creation unless said otherwise, with the given settings file.
    void MakeDevice(const std::string& settingsToml = "", uint16_t productId = 0x2014, bool connected = true)
    {
        settings = HushwaverTests::MakeSettings(configDir, settingsToml);
        device = HushwaverTests::MakeAirPods({pulse, settings, media, nullptr}, productId, connected);
        changes = device->CapabilityChanged.Subscribe([this](unsigned long, const Capability& c) {
            if (c.name == MicrophoneKey)
                ++changeCount;
        });
    }

    void TearDown() override
    {
        if (device)
            DestroyDevice();
    }

    // Drops the test's reference and waits until the device is gone: a
    // reconnect or reader thread that holds the last one hands the
    // destruction to the disposer, and the device must not outlive the buses
    // and the sound server it uses.
    void DestroyDevice()
    {
        device->CapabilityChanged.Unsubscribe(changes);
        const size_t destroyed = log.Count("DBG Device::~Device\n");
        device.reset();
        ASSERT_TRUE(WaitForLog("DBG Device::~Device\n", destroyed + 1));
        Disposer::Flush();
    }

    AapHighResolutionMicrophoneCapability& Microphone()
    {
        for (auto& capability : device->capabilities)
            if (capability->name == MicrophoneKey)
                return dynamic_cast<AapHighResolutionMicrophoneCapability&>(*capability);
        throw std::runtime_error("no microphone capability");
    }

    void Select(const nlohmann::json& selected)
    {
        device->SetCapabilities({{MicrophoneKey, {{"selected", selected}}}});
    }

    static constexpr const char* VirtualMicrophoneReady = "INF Virtual microphone is ready: Hushwaver Virtual Mic\n";

    bool WaitForLog(const std::string& text, size_t count = 1, std::chrono::milliseconds timeout = 10000ms)
    {
        return WaitUntil([&] { return log.Count(text) >= count; }, timeout);
    }

    std::string Modules() { return pulseDaemon.Pactl({"list", "short", "modules"}); }
    bool VirtualMicrophoneLoaded() { return Modules().find("source_name=HushwaverVirtualMic") != std::string::npos; }

    std::unique_ptr<Process> StartRecorder()
    {
        return pulseDaemon.StartClient({"parec", "-d", "HushwaverVirtualMic",
                                        "--property=application.name=TestRecorder", "--rate=64000", "--channels=1",
                                        "--format=s16le", "/dev/null"});
    }

    Calls Received(int connection = 1)
    {
        Calls names;
        for (const Packet& packet : earbuds.ReceivedOn(connection))
        {
            if (packet == AapBytes::MicrophoneOn)
                names.push_back("On");
            else if (packet == AapBytes::MicrophoneOff)
                names.push_back("Off");
        }
        return names;
    }

    PrivateBuses buses;
    PulseAudioDaemon pulseDaemon{{"module-null-sink sink_name=speakers"}};
    TempDir runtime;
    ScopedEnv runtimeEnv{"XDG_RUNTIME_DIR", runtime.Path().c_str()};
    std::string fifo = runtime.Path() + "/hushwaver-virtual-mic.fifo";
    TempDir emulation;
    ScopedEnv emulationEnv{"HUSHWAVER_BT_EMULATION_DIR", emulation.Path().c_str()};
    SimulatedAirPods earbuds{emulation.Path(), Address};
    TempDir configDir;
    OutputCapture log{LogLevel::Debug};
    std::shared_ptr<SettingsService> settings;
    // The real sound server, except for the headset's card: this machine has no Bluetooth cards.
    std::shared_ptr<FakeCards> pulse = std::make_shared<FakeCards>();
    std::shared_ptr<MediaController> media = std::make_shared<MediaController>();
    std::shared_ptr<AapDevice> device;
    unsigned long changes = 0;
    std::atomic<int> changeCount{0};
};
} // namespace

TEST_F(HighResolutionMicrophone, SelectingStartsTheMicrophoneAndTheResetResumesOnlyWhatItPaused)
{
    MprisMock music("music", "Playing");
    MprisMock earPaused("earpaused", "Playing");
    media->PausePlayers(); // ear detection paused everything: the earbuds are not worn
    music.SetPlaybackStatus("Playing"); // the user started the music again

    MakeDevice();
    ASSERT_TRUE(WaitUntil([&] { return Microphone().available.load(); }));
    EXPECT_EQ(DeviceJson(*device)["capabilities"][MicrophoneKey],
              (nlohmann::json{{"readonly", false}, {"selected", false}}));
    const int changed = changeCount;

    Select(true);
    EXPECT_EQ(device->GetBoolSetting("aap_mic"), std::optional<bool>(true));
    EXPECT_EQ(changeCount, changed + 1);
    ASSERT_TRUE(WaitForLog("INF High-resolution microphone monitor started for Test AirPods\n"));
    EXPECT_NE(Modules().find("module-pipe-source\tsource_name=HushwaverVirtualMic file=" + fifo +
                             " format=s16le rate=64000 channels=1 channel_map=mono"),
              std::string::npos)
        << Modules();
    struct stat info{};
    ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Keep-alive: the stream starts at once, the transport is reset two cycles later.
    ASSERT_TRUE(earbuds.WaitForPacket(AapBytes::MicrophoneOn));
    ASSERT_TRUE(WaitForLog("INF Resetting A2DP transport: bluez_card.AA_BB_CC_DD_EE_FF off -> a2dp-sink\n"));
    ASSERT_TRUE(WaitUntil([&] { return pulse->ProfileRequests().size() == 2; }));
    EXPECT_EQ(pulse->ProfileRequests(), (ProfileRequests{{CardName, "off"}, {CardName, "a2dp-sink"}}));
    ASSERT_TRUE(WaitUntil([&] { return music.Calls().size() == 3; }));
    EXPECT_EQ(music.Calls(), (Calls{"Pause", "Pause", "Play"}));
    EXPECT_EQ(music.PlaybackStatus(), "Playing");
    // The player ear detection paused stays paused.
    EXPECT_EQ(earPaused.Calls(), Calls{"Pause"});
    EXPECT_EQ(earPaused.PlaybackStatus(), "Paused");
    EXPECT_GT(earbuds.MicrophonePacketsSent(), 0);

    // The same choice again changes nothing.
    Select(true);
    EXPECT_EQ(changeCount, changed + 1);

    // Deselected: the stream stops with a reset of its own, then the monitor
    // ends and takes the virtual microphone with it.
    Select(false);
    EXPECT_EQ(changeCount, changed + 2);
    EXPECT_EQ(device->GetBoolSetting("aap_mic"), std::optional<bool>(false));
    ASSERT_TRUE(WaitForLog("INF High-resolution microphone monitor stopped for Test AirPods\n"));
    EXPECT_EQ(Received(), (Calls{"On", "Off"}));
    EXPECT_EQ(log.Count("Resetting A2DP transport"), 2u);
    EXPECT_TRUE(log.Contains("INF AirPods high-resolution microphone stream stopped\n"));
    EXPECT_FALSE(VirtualMicrophoneLoaded());
    EXPECT_FALSE(std::filesystem::exists(fifo));
    EXPECT_EQ(earPaused.Calls(), Calls{"Pause"});
}

// Requests that are not a choice of true or false change nothing; only a
// "selected" that is there and not a boolean is worth a line.
TEST_F(HighResolutionMicrophone, RequestsThatAreNotAChoiceChangeNothing)
{
    MakeDevice();
    ASSERT_TRUE(WaitUntil([&] { return Microphone().available.load(); }));
    const std::string nonBoolean = "ERR Error: highResolutionMicrophone::SetFromJson got a non-boolean selected\n";
    struct Case
    {
        const char* name;
        nlohmann::json request;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"selected 1", {{MicrophoneKey, {{"selected", 1}}}}, nonBoolean},
        {"selected text", {{MicrophoneKey, {{"selected", "true"}}}}, nonBoolean},
        {"selected null", {{MicrophoneKey, {{"selected", nullptr}}}}, nonBoolean},
        {"no selected", {{MicrophoneKey, nlohmann::json::object()}}, ""},
        {"not an object", {{MicrophoneKey, true}}, ""},
        {"not for it", {{"unknown", {{"selected", true}}}}, ""},
        {"no object", "text", ""},
    };
    const int changed = changeCount;
    for (const auto& c : cases)
    {
        const size_t mark = log.Out().size();
        device->SetCapabilities(c.request);
        // Only the capabilities' own lines: the earbuds' reports may still come in.
        std::istringstream text(log.Out().substr(mark));
        std::string lines;
        for (std::string line; std::getline(text, line);)
            if (line.find("::SetFromJson") != std::string::npos)
                lines += line + "\n";
        EXPECT_EQ(lines, c.logged) << c.name;
        EXPECT_EQ(changeCount, changed) << c.name;
        EXPECT_EQ(device->GetBoolSetting("aap_mic"), std::nullopt) << c.name;
        EXPECT_EQ(Microphone().GetValueJson(), (nlohmann::json{{"selected", false}})) << c.name;
        EXPECT_FALSE(Microphone().IsMonitorRunning()) << c.name;
    }
}

// Selected while the earbuds are away: the choice is kept and announced, and
// the monitor waits for them to connect.
TEST_F(HighResolutionMicrophone, SelectedWhileTheEarbudsAreAwayStartsWithTheirConnection)
{
    MakeDevice("", 0x2014, false);
    EXPECT_FALSE(Microphone().available);
    const int changed = changeCount;
    Select(true);
    EXPECT_EQ(device->GetBoolSetting("aap_mic"), std::optional<bool>(true));
    EXPECT_EQ(changeCount, changed + 1);
    EXPECT_EQ(Microphone().GetValueJson(), (nlohmann::json{{"selected", true}}));
    EXPECT_FALSE(Microphone().IsMonitorRunning());
    EXPECT_EQ(earbuds.ConnectionCount(), 0);

    // BlueZ reports them connected: the monitor starts with the connection.
    device->GetDeviceInfo()->OnAnnouncedAgain({{"org.bluez.Device1", {{"Connected", sdbus::Variant(true)}}}});
    ASSERT_TRUE(WaitForLog("INF High-resolution microphone monitor started for Test AirPods\n"));
    EXPECT_TRUE(Microphone().available);
    EXPECT_TRUE(earbuds.WaitForPacket(AapBytes::MicrophoneOn));
    EXPECT_EQ(log.Count("High-resolution microphone monitor started"), 1u);
}

// Deselected while an application records: capture and stream stop, while the
// monitor and the virtual microphone stay until the application stops.
TEST_F(HighResolutionMicrophone, DeselectedWhileSomethingRecordsKeepsTheMicrophoneUntilItStops)
{
    MakeDevice("[hushwaver]\naap_mic_keep_alive = false\n[AA_BB_CC_DD_EE_FF]\naap_mic = true\n");
    ASSERT_TRUE(WaitForLog(VirtualMicrophoneReady)); // a recorder started before it would find no source
    auto recorder = StartRecorder();
    ASSERT_TRUE(WaitForLog("INF AirPods high-resolution microphone stream started\n"));

    Select(false);
    EXPECT_EQ(device->GetBoolSetting("aap_mic"), std::optional<bool>(false));
    ASSERT_TRUE(earbuds.WaitForPacket(AapBytes::MicrophoneOff));
    ASSERT_TRUE(WaitForLog("INF High-resolution microphone capture stopped\n"));
    EXPECT_FALSE(Microphone().IsStreaming());
    // Cycles go by while the recorder still records: the monitor stays.
    EXPECT_FALSE(WaitForLog("High-resolution microphone monitor stopped", 1, 1200ms));
    EXPECT_TRUE(Microphone().IsMonitorRunning());
    EXPECT_TRUE(VirtualMicrophoneLoaded());
    EXPECT_EQ(Received(), (Calls{"On", "Off"}));

    recorder.reset();
    ASSERT_TRUE(WaitForLog("INF High-resolution microphone monitor stopped for Test AirPods\n"));
    EXPECT_FALSE(VirtualMicrophoneLoaded());
    EXPECT_FALSE(std::filesystem::exists(fifo));
    EXPECT_EQ(Received(), (Calls{"On", "Off"}));
}

TEST_F(HighResolutionMicrophone, ARecordingApplicationDrivesTheStreamWithoutKeepAlive)
{
    MakeDevice("[hushwaver]\naap_mic_keep_alive = false\naap_mic_agc = false\n"
               "[AA_BB_CC_DD_EE_FF]\naap_mic = true\n");
    ASSERT_TRUE(WaitForLog("High-resolution microphone monitor started for Test AirPods"));
    // Nobody records: the stream stays off.
    EXPECT_FALSE(earbuds.WaitForPacket(AapBytes::MicrophoneOn, 1, 1200ms));

    auto recorder = StartRecorder();
    ASSERT_TRUE(earbuds.WaitForPacket(AapBytes::MicrophoneOn));
    ASSERT_TRUE(WaitForLog("INF AirPods high-resolution microphone stream started\n"));
    const std::string text = log.Out();
    EXPECT_LT(text.find("INF Virtual microphone consumer detected: TestRecorder\n"),
              text.find("INF AirPods high-resolution microphone stream started\n"));
    // Gain control was off when the capture started.
    EXPECT_TRUE(log.Contains("INF Virtual microphone AGC is disabled\n"));
    EXPECT_TRUE(Microphone().IsStreaming());
    EXPECT_EQ(Microphone().ConsumerName(), "TestRecorder");

    recorder.reset();
    ASSERT_TRUE(earbuds.WaitForPacket(AapBytes::MicrophoneOff));
    EXPECT_TRUE(log.Contains("INF Stopping high-resolution microphone capture\n"));
    EXPECT_TRUE(log.Contains("INF High-resolution microphone capture stopped\n"));
    EXPECT_FALSE(Microphone().IsStreaming());
    EXPECT_EQ(Microphone().ConsumerName(), "");
    // Still selected: the monitor and the virtual microphone stay.
    EXPECT_TRUE(VirtualMicrophoneLoaded());
}

TEST_F(HighResolutionMicrophone, GlobalSettingsAreFollowedAsTheyChange)
{
    MakeDevice("[AA_BB_CC_DD_EE_FF]\naap_mic = true\n");
    ASSERT_TRUE(earbuds.WaitForPacket(AapBytes::MicrophoneOn));

    // A value that is not a boolean is refused; the same key in the device's table is not ours.
    settings->Set("hushwaver", "aap_mic_keep_alive", std::string("no"));
    EXPECT_TRUE(log.Contains("ERR Global microphone setting aap_mic_keep_alive must be boolean\n"));
    settings->Set("AA_BB_CC_DD_EE_FF", "aap_mic_keep_alive", false);
    ASSERT_TRUE(WaitForLog("Resetting A2DP transport", 1));
    settings->Set("hushwaver", "aap_mic_a2dp_reset", false);

    // Keep-alive off with nobody recording: the stream stops, without a reset.
    settings->Set("hushwaver", "aap_mic_keep_alive", false);
    ASSERT_TRUE(earbuds.WaitForPacket(AapBytes::MicrophoneOff));
    ASSERT_TRUE(WaitForLog("INF AirPods high-resolution microphone stream stopped\n"));
    EXPECT_EQ(log.Count("Resetting A2DP transport"), 1u);
    EXPECT_EQ(pulse->ProfileRequests().size(), 2u);

    // Gain control switched off applies to the next capture.
    settings->Set("hushwaver", "aap_mic_agc", false);
    auto recorder = StartRecorder();
    ASSERT_TRUE(WaitForLog("INF Virtual microphone AGC is disabled\n"));
    ASSERT_TRUE(WaitUntil([&] { return Received().size() == 3; }));
    EXPECT_EQ(Received(), (Calls{"On", "Off", "On"}));
}

TEST_F(HighResolutionMicrophone, AFailedSwitchBackIsAWarningAndAMissingProfileSkipsTheReset)
{
    pulse->FailProfile("a2dp-sink");
    MakeDevice("[AA_BB_CC_DD_EE_FF]\naap_mic = true\n");
    ASSERT_TRUE(WaitForLog("WRN Failed to switch bluez_card.AA_BB_CC_DD_EE_FF back to profile a2dp-sink\n"));
    const std::string skipped = "WRN No active Bluetooth profile on bluez_card.AA_BB_CC_DD_EE_FF, skipping A2DP reset\n";

    // The card's profile is "off": stopping the stream skips its reset.
    SetCardProfile("off");
    Microphone().Reset();
    EXPECT_EQ(log.Count(skipped), 1u);

    // No card at all: the reset after the next start is skipped.
    SetCardProfile(std::nullopt);
    device->ClientStateChanged.Fire(ClientState::Connected);
    ASSERT_TRUE(WaitForLog(skipped, 2));

    // A card without an active profile.
    SetCardProfile("");
    Microphone().Reset();
    EXPECT_EQ(log.Count(skipped), 3u);
    EXPECT_EQ(pulse->ProfileRequests(), (ProfileRequests{{CardName, "off"}, {CardName, "a2dp-sink"}}));
}

// The service is stopped while an application records: the stop unloads the
// virtual microphone, the recording ends with it and so does the stream, but
// the stop sets off no A2DP reset: the card and the players stay as they are.
TEST_F(HighResolutionMicrophone, AStopSetsOffNoResetOfTheCardOrThePlayers)
{
    MprisMock music("music", "Playing");
    MakeDevice("[hushwaver]\naap_mic_keep_alive = false\n[AA_BB_CC_DD_EE_FF]\naap_mic = true\n");
    ASSERT_TRUE(WaitForLog(VirtualMicrophoneReady));
    auto recorder = StartRecorder();
    ASSERT_TRUE(earbuds.WaitForPacket(AapBytes::MicrophoneOn));
    ASSERT_TRUE(WaitForLog("INF Resetting A2DP transport: bluez_card.AA_BB_CC_DD_EE_FF off -> a2dp-sink\n"));
    ASSERT_TRUE(WaitUntil([&] { return music.Calls().size() == 2; }));
    const ProfileRequests profiles = pulse->ProfileRequests();

    // A duty of the stop that is still at work holds the stop open.
    struct Gate
    {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    Subscription slow = StopDuties::Process().Add([gate] {
        std::unique_lock lock(gate->mutex);
        gate->opened.wait(lock, [&] { return gate->open; });
    });
    std::thread stop([] { StopDuties::Process().RunAll(StopDuties::Clock::now() + 20s); });
    // Whatever the outcome, the stop ends with the test.
    struct EndStop
    {
        std::shared_ptr<Gate> gate;
        std::thread& stop;
        ~EndStop()
        {
            {
                std::lock_guard lock(gate->mutex);
                gate->open = true;
            }
            gate->opened.notify_all();
            stop.join();
        }
    } endStop{gate, stop};
    ASSERT_TRUE(WaitUntil([&] { return !VirtualMicrophoneLoaded(); }));
    ASSERT_TRUE(WaitForLog("INF AirPods high-resolution microphone stream stopped\n"));
    // The request leaves through the client's writer thread, after the line.
    ASSERT_TRUE(earbuds.WaitForPacket(AapBytes::MicrophoneOff));
    EXPECT_EQ(Received(), (Calls{"On", "Off"}));
    EXPECT_EQ(log.Count("Resetting A2DP transport"), 1u);
    EXPECT_EQ(pulse->ProfileRequests(), profiles);
    EXPECT_EQ(music.Calls(), (Calls{"Pause", "Play"}));
}

TEST_F(HighResolutionMicrophone, RestartingAndStoppedStopEverything)
{
    MakeDevice("[AA_BB_CC_DD_EE_FF]\naap_mic = true\n");
    ASSERT_TRUE(WaitForLog(VirtualMicrophoneReady)); // a recorder started before it would find no source
    auto recorder = StartRecorder();
    ASSERT_TRUE(WaitForLog("INF Virtual microphone consumer detected: TestRecorder\n"));
    ASSERT_TRUE(earbuds.WaitForPacket(AapBytes::MicrophoneOn));
    const int before = changeCount;

    // The link drops while BlueZ still reports the earbuds connected.
    earbuds.DropLink();
    ASSERT_TRUE(WaitForLog("DBG Capability: highResolutionMicrophone was reset\n"));
    EXPECT_TRUE(log.Contains("INF High-resolution microphone capture stopped\n"));
    EXPECT_TRUE(log.Contains("INF High-resolution microphone monitor stopped for Test AirPods\n"));
    EXPECT_FALSE(VirtualMicrophoneLoaded());
    EXPECT_FALSE(std::filesystem::exists(fifo));
    EXPECT_FALSE(Microphone().available);
    EXPECT_GE(changeCount, before + 1);

    // The client reconnects: available again, and the monitor with it.
    ASSERT_TRUE(earbuds.WaitForConnectionCount(2, 10000ms));
    ASSERT_TRUE(WaitForLog("INF High-resolution microphone monitor started for Test AirPods\n", 2));
    ASSERT_TRUE(earbuds.WaitForPacket(AapBytes::MicrophoneOn, 2));
    EXPECT_TRUE(Microphone().available);

    // BlueZ reports the earbuds gone: stopped.
    device->ClientStateChanged.Fire(ClientState::Stopped);
    EXPECT_EQ(log.Count("High-resolution microphone monitor stopped for Test AirPods"), 2u);
    EXPECT_FALSE(VirtualMicrophoneLoaded());
    EXPECT_FALSE(std::filesystem::exists(fifo));
    EXPECT_FALSE(Microphone().available);
}

TEST_F(HighResolutionMicrophone, DestroyingTheDeviceDuringACaptureIsSafe)
{
    for (int round = 0; round < 2; ++round)
    {
        MakeDevice("[AA_BB_CC_DD_EE_FF]\naap_mic = true\n");
        ASSERT_TRUE(WaitForLog(VirtualMicrophoneReady, round + 1));
        auto recorder = StartRecorder();
        ASSERT_TRUE(WaitForLog("INF Virtual microphone consumer detected: TestRecorder\n", round + 1));
        const int sent = earbuds.MicrophonePacketsSent();
        ASSERT_TRUE(WaitUntil([&] { return earbuds.MicrophonePacketsSent() > sent + 5; }));
        DestroyDevice();
        EXPECT_EQ(log.Count("High-resolution microphone monitor stopped for Test AirPods"), round + 1u);
        EXPECT_FALSE(VirtualMicrophoneLoaded());
    }
}

// The earbuds' object goes while an application records from their
// microphone: the device ends while others still hold it, and the monitor,
// the capture and the virtual microphone end with it, in the order of the
// device's destruction: the stream is switched off on the earbuds and the
// transport reset while the link is still up, then the link closes; nobody
// hears of the capabilities' end. Choosing the microphone again starts
// nothing on an ended device.
TEST_F(HighResolutionMicrophone, TheDevicesEndStopsItForGood)
{
    MakeDevice("[AA_BB_CC_DD_EE_FF]\naap_mic = true\n");
    ASSERT_TRUE(WaitForLog(VirtualMicrophoneReady));
    auto recorder = StartRecorder();
    ASSERT_TRUE(WaitForLog("INF Virtual microphone consumer detected: TestRecorder\n"));
    ASSERT_TRUE(earbuds.WaitForPacket(AapBytes::MicrophoneOn));
    // The reset two cycles after the start, so that the end's is told apart.
    ASSERT_TRUE(WaitForLog("INF Resetting A2DP transport", 1));
    const size_t resets = log.Count("INF Resetting A2DP transport");
    const int changed = changeCount;
    const size_t mark = log.Out().size();

    device->End();
    ASSERT_TRUE(device->AwaitEnd(std::chrono::steady_clock::now() + Device::EndBound));
    EXPECT_FALSE(Microphone().IsMonitorRunning());
    EXPECT_TRUE(log.Contains("INF High-resolution microphone capture stopped\n"));
    EXPECT_TRUE(log.Contains("INF High-resolution microphone monitor stopped for Test AirPods\n"));
    EXPECT_FALSE(VirtualMicrophoneLoaded());
    EXPECT_FALSE(Microphone().available);
    // Sent before the link closed; read by the earbuds' own thread.
    EXPECT_TRUE(earbuds.WaitForPacket(AapBytes::MicrophoneOff, 1)) << "the earbuds did not hear the stream switched off";
    EXPECT_EQ(Received(1), (Calls{"On", "Off"}));
    EXPECT_EQ(earbuds.ConnectionCount(), 1);
    EXPECT_TRUE(WaitUntil([&] { return !earbuds.IsConnected(); }));
    EXPECT_EQ(log.Count("INF Resetting A2DP transport"), resets + 1);
    const std::string ending = log.Out().substr(mark);
    const size_t streamStopped = ending.find("INF AirPods high-resolution microphone stream stopped\n");
    ASSERT_NE(streamStopped, std::string::npos) << ending;
    EXPECT_LT(streamStopped, ending.find("INF Stop Bluetooth client, server addr")) << ending;
    EXPECT_EQ(ending.find("was reset"), std::string::npos) << ending;
    EXPECT_EQ(ending.find("Test AirPods: capability:"), std::string::npos) << ending;
    EXPECT_EQ(changeCount, changed);

    Select(false);
    Select(true);
    EXPECT_FALSE(Microphone().IsMonitorRunning());
    EXPECT_EQ(log.Count("High-resolution microphone monitor started"), 1u);
}
