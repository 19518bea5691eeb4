// Conversation awareness below the API: the feature's mode as the earbuds
// report it and as requests set it, the speech reports, and the headset's
// volume lowered while the wearer speaks, on a real PulseAudio daemon and
// together with ear detection's own lowering. Every report is written out
// by hand.

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "airpods/AapDeviceRig.h"
#include "airpods/capabilities/AapConversationAwarenessCapability.h"
#include "rigs/DeviceJson.h"
#include "rigs/EventRecorder.h"
#include "rigs/HexBytes.h"
#include "rigs/OutputCapture.h"

using namespace HushwaverCore;
using namespace HushwaverTests;
using HushwaverRigs::EventRecorder;
using HushwaverRigs::OutputCapture;
using HushwaverRigs::TempDir;
using nlohmann::json;
using Names = std::vector<std::string>;
using Volumes = std::vector<uint32_t>;

namespace
{
// Mode reports differ only in byte 7: 0x01 is on and 0x02 is off. ModeReports shows that 0x03 and
// nine-byte packets are ignored.
constexpr const char* ModeOn = "04 00 04 00 09 00 28 01 00 00";
constexpr const char* ModeOff = "04 00 04 00 09 00 28 02 00 00";
// Speech reports differ only in the last byte. 0x01 starts speech, while 0x04, 0x06 and 0x00 all
// end it, and 0x02 is ignored.
constexpr const char* StartSpeaking = "04 00 04 00 4b 00 02 00 00 01";
constexpr const char* StopSpeaking1 = "04 00 04 00 4b 00 02 00 00 04";
constexpr const char* StopSpeaking2 = "04 00 04 00 4b 00 02 00 00 06";

// Each test builds one AirPods device on the desktop audio rig, with settings read from TOML. It
// then feeds the device raw packets or capability requests and checks what was logged, announced,
// shown and done to the headset volume.
class ConversationAwareness : public ::testing::Test
{
protected:
    void Make(const std::string& toml)
    {
        // The recorder is dropped before the device, so it detaches from the old device's event
        // while that device still exists. This lets Make be called again within one test, as
        // WithoutAPercentageSpeechLeavesTheVolumeAlone does.
        changed.reset();
        device.reset();
        settings = MakeSettings(configDir, toml);
        device = MakeAirPods(desktop.Services(settings));
        changed = std::make_unique<EventRecorder<std::string>>(device->CapabilityChanged,
                                                               [](const Capability& c) { return c.name; });
    }

    // What a report or request led to: the capabilities announced and the
    // lines of these capabilities (their updates, requests and errors).
    struct Outcome
    {
        Names announced;
        std::vector<std::string> lines;
    };

    template <typename Action>
    Outcome Do(Action action)
    {
        // Debug level is needed to see SetFromJson's DBG lines. The capture stops below, so only
        // lines from this action are examined.
        OutputCapture log{LogLevel::Debug};
        action();
        Outcome outcome;
        std::istringstream text(log.Stop());
        // Keeps lines that name the feature, except watcher lines, and keeps every error line
        // whatever it names.
        for (std::string line; std::getline(text, line);)
            if ((line.find("ConversationAwareness") != std::string::npos && line.find("Watcher: ") == std::string::npos) ||
                line.rfind("ERR ", 0) == 0)
                outcome.lines.push_back(line);
        // The announced names are taken right after the action, so only changes that this action
        // caused are compared.
        outcome.announced = changed->Take(0);
        return outcome;
    }

    Outcome Report(const char* packet)
    {
        return Do([&] { device->OnDataReceived(Hex(packet)); });
    }

    Outcome Request(const json& selected)
    {
        return Do([&] { device->SetCapabilities({{"conversationAwareness", {{"selected", selected}}}}); });
    }

    // Returns null when the device shows no such capability; the Requests cases use null to mean
    // not shown.
    json Shown(const char* key) { return DeviceJson(*device)["capabilities"].value(key, json()); }

    DesktopAudioRig desktop;
    TempDir configDir;
    std::shared_ptr<SettingsService> settings;
    std::shared_ptr<AapDevice> device;
    std::unique_ptr<EventRecorder<std::string>> changed; // leaves the device's event before the device goes
};

// Expected JSON of the writable mode capability, with the percentage beside the on flag.
json Mode(bool enabled, int volume)
{
    return {{"selected", {{"enabled", enabled}, {"volume", volume}}}, {"readonly", false}};
}
} // namespace

TEST_F(ConversationAwareness, ModeReports)
{
    Make("");
    struct Case
    {
        const char* packet;
        json shown;
        Names announced;
        std::vector<std::string> lines;
    };
    // A repeated mode report, an unknown mode or a short packet changes nothing and announces
    // nothing. The volume stays 0 because no setting or request has given one.
    const std::vector<Case> cases = {
        {ModeOn, Mode(true, 0), {"conversationAwareness"}, {"INF ConversationAwareness updated: On"}},
        {ModeOn, Mode(true, 0), {}, {}},
        {"04 00 04 00 09 00 28 03 00 00", Mode(true, 0), {}, {}},
        {"04 00 04 00 09 00 28 02 00", Mode(true, 0), {}, {}}, // nine bytes
        {ModeOff, Mode(false, 0), {"conversationAwareness"}, {"INF ConversationAwareness updated: Off"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.packet);
        const Outcome outcome = Report(c.packet);
        EXPECT_EQ(outcome.announced, c.announced);
        EXPECT_EQ(outcome.lines, c.lines);
        EXPECT_EQ(Shown("conversationAwareness"), c.shown);
    }
}

TEST_F(ConversationAwareness, Requests)
{
    Make("");
    const auto set = [](const char* mode, const char* enabled, int volume) {
        return std::vector<std::string>{
            std::string("INF ConversationAwareness updated: ") + mode,
            std::string("DBG AapConversationAwarenessCapability::SetFromJson set enabled to ") + enabled,
            "DBG AapConversationAwarenessCapability::SetFromJson set volume to " + std::to_string(volume)};
    };
    const std::vector<std::string> required = {
        "ERR Error: AapConversationAwarenessCapability::SetFromJson requires enabled and volume"};
    const std::vector<std::string> range = {
        "ERR Error: AapConversationAwarenessCapability::SetFromJson volume must be between 0 and 100"};
    const std::vector<std::string> noObject = {
        "ERR Error: AapConversationAwarenessCapability::SetFromJson got no selected object"};
    struct Case
    {
        const char* name;
        json selected;
        std::vector<std::string> lines;
        json shown; // null: not shown
    };
    // Rejected requests leave the capability unshown and write no setting. The volume must be an
    // integer, so 50.0 is refused like 50.5, and enabled must be a boolean. An accepted request is
    // logged, announced and written even when it repeats the previous one, and an unsigned volume
    // is accepted like a signed one.
    const std::vector<Case> cases = {
        {"volume 101", {{"enabled", true}, {"volume", 101}}, range, nullptr},
        {"volume -5", {{"enabled", true}, {"volume", -5}}, range, nullptr},
        {"volume 50.5", {{"enabled", true}, {"volume", 50.5}}, required, nullptr},
        {"volume 50.0", {{"enabled", true}, {"volume", 50.0}}, required, nullptr},
        {"no enabled", {{"volume", 50}}, required, nullptr},
        {"enabled 1", {{"enabled", 1}, {"volume", 50}}, required, nullptr},
        {"selected 1", 1, noObject, nullptr},
        // Shown at once and announced, before any report of the earbuds.
        {"on at 50", {{"enabled", true}, {"volume", 50}}, set("On", "true", 50), Mode(true, 50)},
        {"on again", {{"enabled", true}, {"volume", 50}}, set("On", "true", 50), Mode(true, 50)},
        {"off at 100, unsigned", {{"enabled", false}, {"volume", 100u}}, set("Off", "false", 100), Mode(false, 100)},
    };
    // Records each settings key that is written, to show that only accepted requests store the
    // percentage.
    EventRecorder<std::string> written{settings->SettingUpdated,
                                       [](const UpdatedSettingNotification& n) { return std::string(n.key); }};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Outcome outcome = Request(c.selected);
        EXPECT_EQ(outcome.lines, c.lines);
        const bool accepted = !c.shown.is_null();
        EXPECT_EQ(outcome.announced, accepted ? Names{"conversationAwareness"} : Names{});
        EXPECT_EQ(written.Take(0), accepted ? Names{"conversation_awareness_volume"} : Names{});
        EXPECT_EQ(Shown("conversationAwareness"), c.shown);
    }
    // The last accepted request, with volume 100, is the value that stays in the settings.
    EXPECT_EQ(device->GetIntSetting("conversation_awareness_volume"), 100);

    // Other members and other values are not its business.
    EXPECT_EQ(Do([&] { device->SetCapabilities({{"conversationAwarenessSpeaking", {{"selected", true}}}}); }).lines,
              std::vector<std::string>{});
    // A value that is not an object is refused for this member. A bare string names no member at
    // all, so nothing is logged for it.
    EXPECT_EQ(Do([&] { device->SetCapabilities({{"conversationAwareness", 5}}); }).lines, noObject);
    EXPECT_EQ(Do([&] { device->SetCapabilities("conversationAwareness"); }).lines, std::vector<std::string>{});
}

TEST_F(ConversationAwareness, SpeechLowersTheVolumeUntilItEnds)
{
    Make("[AA_BB_CC_DD_EE_FF]\nconversation_awareness_volume = 50\n");
    struct Case
    {
        const char* packet;
        bool speaking;
        Names announced;
        uint32_t volume;
    };
    // Each volume entry is the two channels of the headset sink, with 65536 as full. A 50 percent
    // setting lowers both channels to 32768, and the end of speech restores them.
    const std::vector<Case> cases = {
        {StartSpeaking, true, {"conversationAwarenessSpeaking"}, 32768},
        {StartSpeaking, true, {}, 32768}, // lowered once
        {StopSpeaking1, false, {"conversationAwarenessSpeaking"}, 65536},
        {StopSpeaking2, false, {}, 65536},
        {"04 00 04 00 4b 00 02 00 00 02", false, {}, 65536}, // no such state
        {"04 00 04 00 4b 00 02 00 00", false, {}, 65536},    // nine bytes
        {StartSpeaking, true, {"conversationAwarenessSpeaking"}, 32768},
        {"04 00 04 00 4b 00 02 00 00 00", false, {"conversationAwarenessSpeaking"}, 65536}, // Unknown ends it too
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.packet);
        EXPECT_EQ(Report(c.packet).announced, c.announced);
        EXPECT_EQ(Shown("conversationAwarenessSpeaking"), (json{{"selected", c.speaking}, {"readonly", true}}));
        EXPECT_EQ(desktop.Volume(), (Volumes{c.volume, c.volume}));
    }
    // An end of speech reported while none is under way logs nothing.
    EXPECT_EQ(Report(StopSpeaking1).lines, std::vector<std::string>{});

    // A volume the user changed meanwhile stays.
    Report(StartSpeaking);
    // The user's change made during speech wins: ending speech does not restore the volume that
    // was saved when speech started.
    desktop.SetVolume("headset", 40000);
    Report(StopSpeaking1);
    EXPECT_EQ(desktop.Volume(), (Volumes{40000, 40000}));
}

TEST_F(ConversationAwareness, WithoutAPercentageSpeechLeavesTheVolumeAlone)
{
    // No setting, a zero percentage and a percentage given as a string all count as none. Speech
    // is still logged and shown, but the volume stays full.
    for (const char* toml : {"", "[AA_BB_CC_DD_EE_FF]\nconversation_awareness_volume = 0\n",
                             "[AA_BB_CC_DD_EE_FF]\nconversation_awareness_volume = '50'\n"})
    {
        SCOPED_TRACE(toml);
        Make(toml);
        const Outcome outcome = Report(StartSpeaking);
        EXPECT_EQ(outcome.lines, std::vector<std::string>{"INF ConversationAwarenessState updated: StartSpeaking"});
        EXPECT_EQ(desktop.Volume(), (Volumes{65536, 65536}));
        EXPECT_EQ(Shown("conversationAwarenessSpeaking")["selected"], true);
    }
}

TEST_F(ConversationAwareness, SwitchingTheFeatureOffEndsAReductionHeldForSpeech)
{
    Make("[AA_BB_CC_DD_EE_FF]\nconversation_awareness_volume = 50\n");
    Report(StartSpeaking);
    EXPECT_EQ(desktop.Volume(), (Volumes{32768, 32768}));
    // Switching on, or to another percentage, leaves the reduction in force.
    Request({{"enabled", true}, {"volume", 20}});
    EXPECT_EQ(desktop.Volume(), (Volumes{32768, 32768}));
    // Switching the feature off while speech holds the reduction restores full volume at once.
    Request({{"enabled", false}, {"volume", 20}});
    EXPECT_EQ(desktop.Volume(), (Volumes{65536, 65536}));
    // The next start of speech lowers by the new percentage.
    Report(StopSpeaking1);
    Report(StartSpeaking);
    // Lowered by the 20 percent requested earlier: 65536 times 0.8 is 52428.8, kept as 52428.
    EXPECT_EQ(desktop.Volume(), (Volumes{52428, 52428}));
}

TEST_F(ConversationAwareness, SpeechAndEarDetectionShareOneReduction)
{
    // Ear detection lowers by 30 percent (65536 times 0.7 gives 45875) and speech lowers by 50
    // percent (32768). Whichever lowers second while the first still holds adds no further drop.
    Make("[AA_BB_CC_DD_EE_FF]\nconversation_awareness_volume = 50\near_lower_volume = 30\n");
    struct Step
    {
        const char* packet;
        uint32_t volume;
    };
    // Whoever lowers first sets the volume; it comes back once both have let go.
    const std::vector<Step> steps = {
        {BothIn, 65536},        {OneOut, 45875},        {StartSpeaking, 45875}, {BothIn, 45875},
        {StopSpeaking1, 65536}, {StartSpeaking, 32768}, {OneOut, 32768},        {StopSpeaking1, 32768},
        {BothIn, 65536},
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.packet);
        Report(step.packet);
        EXPECT_EQ(desktop.Volume(), (Volumes{step.volume, step.volume}));
    }
}

// Drives the raw state capability on its own, outside the device's capabilities, to show that it
// follows speech reports without touching the headset volume.
TEST(RawConversationAwarenessState, FollowsSpeechAndLeavesTheVolumeAlone)
{
    DesktopAudioRig desktop;
    TempDir configDir;
    auto settings = MakeSettings(configDir, "[AA_BB_CC_DD_EE_FF]\nconversation_awareness_volume = 50\n");
    auto device = MakeAirPods(desktop.Services(settings));
    AapRawConversationAwarenessStateCapability raw(*device);
    // Records the selected flag at each change, so the repeated start and the second stop show up
    // as missing entries.
    EventRecorder<bool> changed{raw.Changed, [](const Capability& c) { return c.GetValueJson()["selected"].get<bool>(); }};
    // Before any report, the capability has no JSON at all.
    EXPECT_EQ(raw.GetAsJson(), json());

    OutputCapture log{LogLevel::Info};
    for (const char* packet : {StartSpeaking, StartSpeaking, StopSpeaking1, StopSpeaking2})
        raw.OnAapData(Hex(packet));
    EXPECT_EQ(changed.Values(), (std::vector<bool>{true, false}));
    EXPECT_EQ(raw.GetAsJson(), (json{{"rawConversationAwarenessSpeaking", {{"selected", false}, {"readonly", true}}}}));
    // The capability is read-only, so the request is ignored and the flag stays false.
    raw.SetFromJson({{"rawConversationAwarenessSpeaking", {{"selected", true}}}});
    EXPECT_EQ(raw.GetAsJson()["rawConversationAwarenessSpeaking"]["selected"], false);
    // Only its own lines: the rig's BlueZ may log a warning of its own from
    // another thread between them.
    std::vector<std::string> own;
    std::istringstream lines(log.Out());
    for (std::string line; std::getline(lines, line);)
        if (line.find("RawConversationAwarenessState") != std::string::npos)
            own.push_back(line);
    EXPECT_EQ(own, (std::vector<std::string>{"INF RawConversationAwarenessState updated: StartSpeaking",
                                             "INF RawConversationAwarenessState updated: StopSpeaking1"}))
        << log.Out();
    // No volume change is logged, and both channels stay at full.
    EXPECT_FALSE(log.Contains("Headphones volume")) << log.Out();
    EXPECT_EQ(desktop.Volume(), (Volumes{65536, 65536}));
}
