// Ear detection below the API: the wear state of the pair from the earbuds'
// in-ear reports, and what a change of it does on a real desktop (the audio
// output, MPRIS players, the headset's volume), in that order. Every report
// is written out by hand.

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "airpods/AapDeviceRig.h"
#include "airpods/capabilities/AapEarDetectionCapability.h"
#include "rigs/DeviceJson.h"
#include "rigs/EventRecorder.h"
#include "rigs/HexBytes.h"
#include "rigs/MprisMock.h"
#include "rigs/OutputCapture.h"

using namespace HushwaverCore;
using namespace HushwaverTests;
using HushwaverRigs::EventRecorder;
using HushwaverRigs::MprisMock;
using HushwaverRigs::OutputCapture;
using HushwaverRigs::TempDir;
using nlohmann::json;

namespace
{
// Settings section for the test pair that turns on switching to the speakers and a 30 percent
// lowering. Pausing is not named, and without a setting it is on, as the defaults checked in
// ShownStatesAndTheirAnnouncements show.
constexpr const char* AllActions = "[AA_BB_CC_DD_EE_FF]\near_switch_to_speakers = true\near_lower_volume = 30\n";

// One desktop rig and one configuration directory last for a whole test. Make replaces the
// settings and the device but not the desktop's sink, volume or players, so tests that loop reset
// those themselves.
class EarDetection : public ::testing::Test
{
protected:
    void Make(const std::string& toml)
    {
        // The old device is released before the settings are rewritten and a new one is built, so
        // each call starts a fresh pair with no wear state from earlier reports.
        device.reset();
        settings = MakeSettings(configDir, toml);
        device = MakeAirPods(desktop.Services(settings));
    }

    // Hex turns the spaced hex text into bytes, which are handed to the device as if the earbuds
    // had sent them.
    void Report(const char* packet) { device->OnDataReceived(Hex(packet)); }

    // A hidden capability has no key here, which is how the tests see that nothing is shown yet.
    json Capabilities() { return DeviceJson(*device)["capabilities"]; }

    // Finds the capability in the device's list whether or not it is shown, so Requests can read
    // the stored preferences before any report. A device without it throws, which fails the test.
    static const Capability& EarDetectionOf(const AapDevice& airpods)
    {
        for (const auto& capability : airpods.capabilities)
            if (capability->name == "earDetection")
                return *capability;
        throw std::runtime_error("no earDetection");
    }

    DesktopAudioRig desktop;
    TempDir configDir;
    std::shared_ptr<SettingsService> settings;
    std::shared_ptr<AapDevice> device;
};
} // namespace

// The last two bytes are the two pods' states. The table expects a pod in the closed case to be
// left out: both in the ear is 1, a mix of in and out is 2, both out is 3, and only both in the
// closed case is 0. For example, 00 03 gives 1 and 01 03 gives 3.
TEST_F(EarDetection, WearStateOfThePair)
{
    // earOne, earTwo: 0 in the ear, 1 out, 2 in the case, 3 in the closed case.
    const std::vector<std::pair<const char*, int>> cases = {
        {"04 00 04 00 06 00 00 00", 1}, {"04 00 04 00 06 00 00 01", 2}, {"04 00 04 00 06 00 00 02", 2},
        {"04 00 04 00 06 00 00 03", 1}, {"04 00 04 00 06 00 01 00", 2}, {"04 00 04 00 06 00 01 01", 3},
        {"04 00 04 00 06 00 01 02", 3}, {"04 00 04 00 06 00 01 03", 3}, {"04 00 04 00 06 00 02 00", 2},
        {"04 00 04 00 06 00 02 01", 3}, {"04 00 04 00 06 00 02 02", 3}, {"04 00 04 00 06 00 02 03", 3},
        {"04 00 04 00 06 00 03 00", 1}, {"04 00 04 00 06 00 03 01", 3}, {"04 00 04 00 06 00 03 02", 3},
        {"04 00 04 00 06 00 03 03", 0},
    };
    // The pair's section turns pausing off, and the loop checks only the state after each report.
    Make("[AA_BB_CC_DD_EE_FF]\near_pause_media = false\n");
    // All reports go to the same device, so the state carries on from case to case, yet each
    // expectation follows from the report just sent alone.
    for (const auto& [packet, state] : cases)
    {
        SCOPED_TRACE(packet);
        Report(packet);
        EXPECT_EQ(Capabilities()["earDetectionState"], (json{{"selected", state}, {"readonly", true}}));
    }
}

TEST_F(EarDetection, ShownStatesAndTheirAnnouncements)
{
    Make("");
    // Records the name of every capability announced through CapabilityChanged. Take hands over
    // what was recorded, which is why the reset below calls it once just to clear the record.
    EventRecorder<std::string> changed{device->CapabilityChanged, [](const Capability& c) { return c.name; }};
    using Names = std::vector<std::string>;
    struct Case
    {
        const char* packet;
        Names announced;
        std::vector<std::string> lines;
    };
    // Run in order on one device. 03 00 reads as worn like BothIn, so it changes nothing and is
    // neither announced nor logged. BothClosed announces only the state, although both lines are
    // logged. The last three are not valid ear reports and are ignored.
    const std::vector<Case> cases = {
        // The first report shows both; the preferences do not change with the state.
        {BothIn, {"earDetection", "earDetectionState"},
         {"INF EarDetection updated: EarDetection: Worn", "INF EarDetectionState updated: EarDetection: Worn"}},
        {"04 00 04 00 06 00 03 00", {}, {}},
        {BothClosed, {"earDetectionState"},
         {"INF EarDetection updated: EarDetection: NotAvailable",
          "INF EarDetectionState updated: EarDetection: NotAvailable"}},
        {"04 00 04 00 06 00 04 00", {}, {}}, // no such pod state
        {"04 00 04 00 06 00 00", {}, {}},    // seven bytes
        {"04 00 04 00 07 00 00 00", {}, {}}, // another opcode
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.packet);
        // Captures at Info, so debug output never reaches the compared lines.
        OutputCapture log{LogLevel::Info};
        Report(c.packet);
        EXPECT_EQ(changed.Take(0), c.announced);
        std::vector<std::string> lines;
        std::istringstream text(log.Out());
        // Keeps the lines about ear detection and drops those containing "Watcher: ", so only the
        // capability's own updates are compared.
        for (std::string line; std::getline(text, line);)
            if (line.find("EarDetection") != std::string::npos && line.find("Watcher: ") == std::string::npos)
                lines.push_back(line);
        EXPECT_EQ(lines, c.lines);
    }
    // With an empty settings text the preferences are the defaults: pause on, no switch and no
    // lowering. Unlike the state they can be set, so readonly is false.
    EXPECT_EQ(Capabilities()["earDetection"],
              (json{{"selected", {{"pauseMedia", true}, {"switchToSpeakers", false}, {"lowerVolume", 0}}},
                    {"readonly", false}}));

    // A reset hides both and keeps the state: the same report after it is a
    // first report again, with its actions.
    device->clientState = ClientState::Connected;
    // The client state is set to Connected before Stopped is fired, and the capability answers the
    // event by hiding both entries.
    device->ClientStateChanged.Fire(ClientState::Stopped);
    EXPECT_FALSE(Capabilities().contains("earDetection"));
    EXPECT_FALSE(Capabilities().contains("earDetectionState"));
    // Clears the announcements caused by the reset, so the next check covers only the report.
    changed.Take(0);
    Report(BothClosed);
    EXPECT_EQ(changed.Take(0), (Names{"earDetection", "earDetectionState"}));
    // The kept state already was 0, yet BothClosed still announces both entries and shows 0.
    EXPECT_EQ(Capabilities()["earDetectionState"]["selected"], 0);
}

namespace
{
// One change of the wear state on a fresh pair of AirPods: the reports the
// earbuds sent before (none: the change is the first report), the one under
// test, and what it did: where the sound goes afterwards (null: no switch),
// what the playing player was sent ("Pause", "Play" or nothing) and the
// headset's volume afterwards (65536 before any lowering).
struct ActionCase
{
    const char* name;
    std::vector<const char*> before;
    const char* report;
    const char* output;
    const char* media;
    uint32_t volume;
    // Cases that give a seventh member replace these settings. An empty text leaves the pair's
    // section out, so the defaults apply.
    std::string settings = AllActions;
};
} // namespace

TEST_F(EarDetection, WhatAChangeOfTheWearStateDoes)
{
    constexpr uint32_t Full = 65536;
    // 65536 times 70 is 4587520; divided by 100 that is 45875.2, kept as 45875.
    constexpr uint32_t Lowered = 45875; // 30 % off, rounded down
    // Play goes only to a player that a report paused before. Reaching not available, or the same
    // state from other pod states, neither moves the sound nor touches the player.
    const std::vector<ActionCase> cases = {
        {"first report, worn", {}, BothIn, "headset", nullptr, Full},
        {"first report, not worn", {}, BothOut, "speakers", "Pause", Full},
        {"first report, partially worn", {}, OneOut, "headset", nullptr, Full},
        {"worn to partially worn", {BothIn}, OneOut, "headset", "Pause", Lowered},
        {"partially worn to worn", {BothIn, OneOut}, BothIn, "headset", "Play", Full},
        {"not worn to partially worn", {BothIn, OneOut, BothOut}, OneOut, "headset", "Play", Full},
        {"worn to not worn", {BothIn}, BothOut, "speakers", "Pause", Full},
        // Already paused by the service: not sent Pause again.
        {"partially worn to not worn", {BothIn, OneOut}, BothOut, "speakers", nullptr, Lowered},
        {"not worn to worn", {BothOut}, BothIn, "headset", "Play", Full},
        {"worn to not available", {BothIn}, BothClosed, nullptr, nullptr, Full},
        {"not available to partially worn", {BothClosed}, OneOut, "headset", nullptr, Full},
        {"partially worn to not available", {BothIn, OneOut}, BothClosed, nullptr, nullptr, Lowered},
        {"the same state from other pod states", {BothIn}, "04 00 04 00 06 00 03 00", nullptr, nullptr, Full},

        {"preferences absent: pause only", {BothIn}, BothOut, nullptr, "Pause", Full, ""},
        {"preferences absent: no lowering", {BothIn}, OneOut, nullptr, "Pause", Full, ""},
        {"pause media false", {BothIn}, BothOut, "speakers", nullptr, Full,
         "[AA_BB_CC_DD_EE_FF]\near_pause_media = false\near_switch_to_speakers = true\n"},
        {"pause media the number 0 is no boolean", {BothIn}, BothOut, nullptr, "Pause", Full,
         "[AA_BB_CC_DD_EE_FF]\near_pause_media = 0\n"},
        {"switch to speakers as text is no boolean", {BothIn}, BothOut, nullptr, "Pause", Full,
         "[AA_BB_CC_DD_EE_FF]\near_switch_to_speakers = 'true'\n"},
        {"lowering above 100 is 100", {BothIn}, OneOut, nullptr, "Pause", 0,
         "[AA_BB_CC_DD_EE_FF]\near_lower_volume = 150\n"},
        {"lowering below 0 is none", {BothIn}, OneOut, nullptr, "Pause", Full,
         "[AA_BB_CC_DD_EE_FF]\near_lower_volume = -5\n"},
        {"lowering as a floating-point number is none", {BothIn}, OneOut, nullptr, "Pause", Full,
         "[AA_BB_CC_DD_EE_FF]\near_lower_volume = 30.0\n"},
    };
    // One player serves all cases; its status is set back to Playing before each.
    MprisMock player("music", "Playing");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The desktop outlives Make, so each case resets the sink, the headset's volume and the
        // player before building a new device.
        desktop.SetDefaultSink("headset");
        desktop.SetVolume("headset", Full);
        player.SetPlaybackStatus("Playing");
        Make(c.settings);
        for (const char* packet : c.before)
            Report(packet);

        // Away from where the report should send the sound, so that a
        // switch shows.
        const std::string start = c.output != nullptr && std::string(c.output) == "headset" ? "speakers" : "headset";
        desktop.SetDefaultSink(start);
        // The player's earlier calls are counted so that only those caused by the report are
        // compared.
        const size_t calls = player.Calls().size();
        OutputCapture log{LogLevel::Debug};
        Report(c.report);
        const std::string out = log.Stop();

        // With no switch expected, the sink must stay where it was set just above.
        EXPECT_EQ(desktop.DefaultSink(), c.output != nullptr ? c.output : start);
        EXPECT_EQ(out.find("Audio output switched") != std::string::npos, c.output != nullptr) << out;
        std::vector<std::string> sent = player.Calls();
        sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(calls));
        EXPECT_EQ(sent, c.media != nullptr ? std::vector<std::string>{c.media} : std::vector<std::string>{});
        // Volume gives one value per channel, and both channels must match.
        EXPECT_EQ(desktop.Volume(), (std::vector<uint32_t>{c.volume, c.volume}));

        // Output, then media, then volume.
        size_t last = 0;
        // A step missing from the log is skipped; each step found must come no earlier than the
        // one found before it.
        for (const char* step : {"Audio output switched", "Media player ", "Headphones volume"})
        {
            const size_t at = out.find(step);
            if (at == std::string::npos)
                continue;
            EXPECT_GE(at, last) << step << " came too early:\n" << out;
            last = at;
        }
    }
}

// The sound follows the earbuds, and their volume drops, only while the
// headset's card plays in high quality, whichever server names the profile:
// PipeWire ("a2dp-sink", "a2dp-duplex", and "a2dp-auto-prefer-quality" or
// "-latency", with which its newer releases start every A2DP headset) or
// PulseAudio's own Bluetooth module ("a2dp_sink"), with a codec suffix or
// without.
TEST_F(EarDetection, OnlyTheHighQualityProfileOfEitherSoundServerIsFollowed)
{
    constexpr uint32_t Full = 65536;
    constexpr uint32_t Lowered = 45875;
    // Plain a2dp, both spellings of the A2DP source profile, and the head-unit and gateway
    // profiles are not followed.
    const std::vector<std::pair<const char*, bool>> profiles = {
        {"a2dp-sink", true},
        {"a2dp-sink-aac", true},
        {"a2dp-duplex", true},
        {"a2dp-duplex-faststream", true},
        {"a2dp-auto-prefer-quality", true},
        {"a2dp-auto-prefer-latency", true},
        {"a2dp_sink", true},
        {"a2dp_sink_aac", true},
        {"headset-head-unit", false},
        {"headset-head-unit-msbc", false},
        {"headset_head_unit", false},
        {"handsfree_head_unit", false},
        {"headset_audio_gateway", false},
        {"a2dp_source", false},
        {"a2dp-source", false},
        {"a2dp", false},
        {"off", false},
    };
    for (const auto& [profile, followed] : profiles)
    {
        SCOPED_TRACE(profile);
        // The card profile is set before the device is made and holds for both halves of the case.
        desktop.SetCardProfile(profile);

        // Taken out: the sound goes to the speakers.
        desktop.SetDefaultSink("headset");
        Make(AllActions);
        // Worn first, so that the next report is a change away from worn.
        Report(BothIn);
        Report(BothOut);
        EXPECT_EQ(desktop.DefaultSink(), followed ? "speakers" : "headset");

        // One taken out: the headset's volume drops.
        desktop.SetDefaultSink("headset");
        desktop.SetVolume("headset", Full);
        Make(AllActions);
        Report(BothIn);
        Report(OneOut);
        EXPECT_EQ(desktop.Volume(), (std::vector<uint32_t>(2, followed ? Lowered : Full)));
    }
}

TEST_F(EarDetection, PreferencesOfAnotherTypeAreLeftInTheFile)
{
    // Each preference has the wrong type: an integer, a string and a floating-point number. The
    // capability shows the defaults instead.
    Make("[AA_BB_CC_DD_EE_FF]\near_pause_media = 0\near_switch_to_speakers = 'yes'\near_lower_volume = 30.5\n");
    Report(BothIn);
    Report(OneOut);
    EXPECT_EQ(Capabilities()["earDetection"]["selected"],
              (json{{"pauseMedia", true}, {"switchToSpeakers", false}, {"lowerVolume", 0}}));
    // The file still holds each value with its own type, so falling back to the defaults does not
    // rewrite the preferences.
    const std::string section = device->GetSettingsSection();
    EXPECT_EQ(settings->GetNode(section, "ear_pause_media")->value<int64_t>(), 0);
    EXPECT_EQ(settings->GetNode(section, "ear_switch_to_speakers")->value<std::string>(), "yes");
    EXPECT_EQ(settings->GetNode(section, "ear_lower_volume")->value<double>(), 30.5);
}

namespace
{
// Keeps only Pause and Play from the player's calls, in the order they were made.
std::vector<std::string> PausesAndPlays(MprisMock& player)
{
    std::vector<std::string> calls;
    for (std::string& call : player.Calls())
        if (call == "Pause" || call == "Play")
            calls.push_back(std::move(call));
    return calls;
}
} // namespace

TEST_F(EarDetection, OnlyThePlayersItPausedAreResumed)
{
    using Calls = std::vector<std::string>;
    MprisMock music("music", "Playing");
    MprisMock video("video", "Paused"); // paused by the user
    MprisMock radio("radio", "Stopped");
    MprisMock podcast("podcast", "Stopped");
    Make("");
    Report(BothIn);
    // Worn to not worn pauses only the player that is playing.
    Report(BothOut);
    EXPECT_EQ(music.PlaybackStatus(), "Paused");

    // While the earbuds are out the user starts and pauses a player elsewhere,
    // and something else pauses the shared controller's players.
    podcast.SetPlaybackStatus("Paused");
    radio.SetPlaybackStatus("Playing");
    // Pauses players through the desktop's shared media controller rather than through the
    // earbuds, so radio's pause is not one the capability made.
    desktop.media->PausePlayers();
    EXPECT_EQ(radio.PlaybackStatus(), "Paused");

    // Putting the pair back on resumes music alone: video, podcast and radio were not paused by
    // this capability.
    Report(BothIn);
    EXPECT_EQ(PausesAndPlays(music), (Calls{"Pause", "Play"}));
    EXPECT_EQ(music.PlaybackStatus(), "Playing");
    EXPECT_EQ(PausesAndPlays(video), Calls{});
    EXPECT_EQ(video.PlaybackStatus(), "Paused");
    EXPECT_EQ(PausesAndPlays(podcast), Calls{});
    EXPECT_EQ(radio.PlaybackStatus(), "Paused");

    // Nothing left to resume.
    Report(OneOut);
    Report(BothIn);
    EXPECT_EQ(PausesAndPlays(music), (Calls{"Pause", "Play", "Pause", "Play"}));
    EXPECT_EQ(PausesAndPlays(video), Calls{});
}

TEST_F(EarDetection, AVolumeTheUserChangedIsNotRestored)
{
    Make(AllActions);
    Report(BothIn);
    Report(OneOut);
    EXPECT_EQ(desktop.Volume(), (std::vector<uint32_t>{45875, 45875}));
    // The lowering took 65536 to 45875. Once the user sets 50000, putting the pod back does not
    // bring back 65536.
    desktop.SetVolume("headset", 50000);
    Report(BothIn);
    EXPECT_EQ(desktop.Volume(), (std::vector<uint32_t>{50000, 50000}));
}

TEST_F(EarDetection, ADesktopThatStopsAnsweringCostsOnlyABoundedWait)
{
    MprisMock stuck("stuck", "Playing");
    MprisMock music("music", "Playing");
    Make(AllActions);
    Report(BothIn);
    // Freezing the player and the sound server stands for a desktop that has stopped answering.
    // The report must still return and pause the other player.
    stuck.Freeze();
    desktop.pulseDaemon.Freeze();
    OutputCapture log{LogLevel::Debug};
    Report(BothOut);
    desktop.pulseDaemon.Thaw();
    stuck.Thaw();
    EXPECT_EQ(music.PlaybackStatus(), "Paused");
    EXPECT_TRUE(log.Contains("Failed to pause media player org.mpris.MediaPlayer2.stuck")) << log.Out();
    // Back again, everything works.
    Report(BothIn);
    EXPECT_EQ(music.PlaybackStatus(), "Playing");
    EXPECT_EQ(desktop.DefaultSink(), "headset");
}

TEST_F(EarDetection, Requests)
{
    struct Case
    {
        const char* name;
        json capabilities;
        std::vector<std::string> lines;
        json stored; // the preferences afterwards
    };
    const auto set = [](const char* pause, const char* speakers, int lower) {
        return std::vector<std::string>{
            std::string("DBG AapEarDetectionCapability::SetFromJson set pauseMedia to ") + pause,
            std::string("DBG AapEarDetectionCapability::SetFromJson set switchToSpeakers to ") + speakers,
            "DBG AapEarDetectionCapability::SetFromJson set lowerVolume to " + std::to_string(lower)};
    };
    const auto request = [](const json& pause, const json& speakers, const json& lower) {
        return json{{"earDetection",
                     {{"selected", {{"pauseMedia", pause}, {"switchToSpeakers", speakers}, {"lowerVolume", lower}}}}}};
    };
    const auto preferences = [](bool pause, bool speakers, int lower) {
        return json{{"pauseMedia", pause}, {"switchToSpeakers", speakers}, {"lowerVolume", lower}};
    };
    const std::vector<std::string> required = {
        "ERR Error: AapEarDetectionCapability::SetFromJson requires pauseMedia, switchToSpeakers and lowerVolume"};
    const std::vector<std::string> range = {
        "ERR Error: AapEarDetectionCapability::SetFromJson lowerVolume must be between 0 and 100"};
    const std::vector<std::string> noObject = {
        "ERR Error: AapEarDetectionCapability::SetFromJson got no selected object"};
    const json after = preferences(false, true, 40);
    // Run in order on one device. The first case stores false, true, 40, and each rejected request
    // after it leaves those in place. A floating-point, text or boolean lowering and a pause of 1
    // get the "requires" line, not the range line. Requests with no earDetection member, or that
    // are not an object, are silent.
    const std::vector<Case> cases = {
        {"all three", request(false, true, 40), set("false", "true", 40), after},
        {"lowering 101", request(true, true, 101), range, after},
        {"lowering -1", request(true, true, -1), range, after},
        {"lowering 40.0", request(true, true, 40.0), required, after},
        {"lowering as text", request(true, true, "40"), required, after},
        {"lowering true", request(true, true, true), required, after},
        {"pause media 1", request(1, true, 40), required, after},
        {"no switchToSpeakers",
         {{"earDetection", {{"selected", {{"pauseMedia", true}, {"lowerVolume", 40}}}}}}, required, after},
        {"selected true", {{"earDetection", {{"selected", true}}}}, noObject, after},
        {"no selected", {{"earDetection", json::object()}}, noObject, after},
        {"member not an object", {{"earDetection", 5}}, noObject, after},
        {"not for it", {{"earDetectionState", {{"selected", 1}}}}, {}, after},
        {"no object", "earDetection", {}, after},
        {"lowering 100, unsigned", request(true, false, 100u), set("true", "false", 100), preferences(true, false, 100)},
        {"lowering 0", request(false, false, 0), set("false", "false", 0), preferences(false, false, 0)},
    };
    // No report is ever sent, so the capability stays hidden for the whole test.
    Make("");
    EventRecorder<std::string> changed{device->CapabilityChanged, [](const Capability& c) { return c.name; }};
    // Records the key of every setting written, to show all three preferences saved together.
    EventRecorder<std::string> written{settings->SettingUpdated,
                                       [](const UpdatedSettingNotification& n) { return std::string(n.key); }};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        OutputCapture log{LogLevel::Debug};
        device->SetCapabilities(c.capabilities);
        std::vector<std::string> lines;
        std::istringstream text(log.Stop());
        for (std::string line; std::getline(text, line);)
            if (line.find("AapEarDetectionCapability") != std::string::npos || line.rfind("ERR ", 0) == 0)
                lines.push_back(line);
        EXPECT_EQ(lines, c.lines);
        // A request counts as accepted when its first expected line is a debug line from
        // SetFromJson.
        const bool accepted = !c.lines.empty() && c.lines[0].rfind("DBG ", 0) == 0;
        // Every accepted request is announced, also while the capability is hidden.
        EXPECT_EQ(changed.Take(0), accepted ? std::vector<std::string>{"earDetection"} : std::vector<std::string>{});
        EXPECT_EQ(written.Take(0), accepted ? (std::vector<std::string>{"ear_pause_media", "ear_switch_to_speakers",
                                                                       "ear_lower_volume"})
                                            : std::vector<std::string>{});
        // The preferences are read from the capability itself because the device's JSON does not
        // list it before a report.
        EXPECT_EQ(EarDetectionOf(*device).GetValueJson()["selected"], c.stored);
    }
    // Nothing reaches the earbuds, and nothing is shown before their report.
    EXPECT_FALSE(Capabilities().contains("earDetection"));
}
