// The ear-detection capabilities of the Galaxy Buds family, which no device
// kind creates: here a test adds them to a Galaxy Buds device, whose reader
// thread hands them the simulated earbuds' wear reports, with media players
// on a private session bus to pause and resume.

#include "GalaxyBudsDeviceRig.h"
#include "galaxybuds/capabilities/GalaxyBudsEarDetectionCapabilities.h"
#include "rigs/MprisMock.h"

using namespace HushwaverTests;
using HushwaverCore::CombineWearStates;
using HushwaverCore::EarDetectionState;
using HushwaverCore::GalaxyBudsEarDetectionCapability;
using HushwaverCore::GalaxyBudsEarDetectionStateArgs;
using HushwaverCore::GalaxyBudsEarDetectionStateCapability;
using HushwaverRigs::MprisMock;
using nlohmann::json;

namespace
{
class GalaxyBudsEarDetectionTest : public GalaxyBudsDeviceTest
{
protected:
    // A connected device, and both capabilities listening to it. The device
    // owns them, as it owns those of its kind, so it stops its client before
    // they go.
    void SetUpDevice()
    {
        Make(10, media);
        Connect();
        ASSERT_TRUE(buds->WaitForConnectionCount(1));
        auto earDetection = std::make_unique<GalaxyBudsEarDetectionCapability>(*device);
        auto earDetectionState = std::make_unique<GalaxyBudsEarDetectionStateCapability>(*device);
        ear = earDetection.get();
        state = earDetectionState.get();
        ear->Changed.Subscribe([this](unsigned long, const auto&) { ++earChanges; });
        state->Changed.Subscribe([this](unsigned long, const auto&) { ++stateChanges; });
        device->capabilities.push_back(std::move(earDetection));
        device->capabilities.push_back(std::move(earDetectionState));
    }

    // The earbuds report their wear byte (high nibble left, low nibble
    // right); returns once the device has handled the report.
    void Report(uint8_t wear)
    {
        ASSERT_TRUE(buds->Send(buds->StatusFrame({.wear = wear})));
        Sync();
    }

    // A noise-control report of a new mode: once the device announces it,
    // everything the earbuds sent before it has been handled.
    void Sync()
    {
        const size_t before = ChangedCount("anc");
        syncMode = syncMode == 0 ? 1 : 0;
        ASSERT_TRUE(buds->Send(GalaxyBytes::MakeFrame(0x77, {syncMode})));
        ASSERT_TRUE(WaitForChanged("anc", before + 1));
    }

    std::shared_ptr<HushwaverCore::MediaController> media = std::make_shared<HushwaverCore::MediaController>();
    GalaxyBudsEarDetectionCapability* ear = nullptr;
    GalaxyBudsEarDetectionStateCapability* state = nullptr;
    std::atomic<int> earChanges{0};
    std::atomic<int> stateChanges{0};
    uint8_t syncMode = 1;
};
} // namespace

TEST(GalaxyBudsWearStates, CombineToTheStateOfThePair)
{
    struct Case
    {
        uint8_t left;
        uint8_t right;
        EarDetectionState state;
    };
    using enum EarDetectionState;
    const std::vector<Case> cases = {
        {1, 1, Worn},         {1, 2, PartiallyWorn}, {3, 1, PartiallyWorn}, {2, 4, NotWorn},
        {0, 0, NotAvailable}, {0, 1, Worn},          {1, 0, Worn},          {4, 0, NotWorn},
        {0, 2, NotWorn},      {1, 255, PartiallyWorn}, {255, 3, NotWorn},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CombineWearStates({c.left, c.right}), c.state) << int(c.left) << "," << int(c.right);
}

TEST_F(GalaxyBudsEarDetectionTest, WearChangesPauseAndResumeThePlayers)
{
    MprisMock player("player", "Playing");
    SetUpDevice();
    EXPECT_EQ(ear->GetAsJson(), json());
    EXPECT_EQ(ear->GetValueJson(), json::parse(R"({"selected": {"pauseMedia": true}})"));

    // First report: both in the ear. Nothing was paused, so nothing resumes.
    Report(0x11);
    EXPECT_EQ(log.Count("INF EarDetection updated: EarDetection: Worn\n"), 1u);
    EXPECT_EQ(log.Count("INF EarDetectionState updated: EarDetection: Worn\n"), 1u);
    EXPECT_EQ(earChanges, 1);
    EXPECT_EQ(stateChanges, 1);
    EXPECT_EQ(ear->GetAsJson(), json::parse(R"({"earDetection": {"readonly": false, "selected": {"pauseMedia": true}}})"));
    EXPECT_EQ(state->GetAsJson(), json::parse(R"({"earDetectionState": {"readonly": true, "selected": 1}})"));
    EXPECT_TRUE(player.Calls().empty());

    // One earbud out: the player pauses; only the state capability announces it.
    Report(0x12);
    EXPECT_EQ(log.Count("INF EarDetection updated: EarDetection: PartiallyWorn\n"), 1u);
    EXPECT_EQ(player.Calls(), std::vector<std::string>{"Pause"});
    EXPECT_EQ(earChanges, 1);
    EXPECT_EQ(stateChanges, 2);
    EXPECT_EQ(state->GetValueJson(), json::parse(R"({"selected": 2})"));

    // The same again does nothing at all.
    Report(0x12);
    EXPECT_EQ(log.Count("EarDetection: PartiallyWorn\n"), 2u);
    EXPECT_EQ(player.Calls(), std::vector<std::string>{"Pause"});
    EXPECT_EQ(stateChanges, 2);

    // Back in: resumed. Both out: paused again.
    Report(0x11);
    EXPECT_EQ(player.Calls(), (std::vector<std::string>{"Pause", "Play"}));
    Report(0x33);
    EXPECT_EQ(log.Count("INF EarDetection updated: EarDetection: NotWorn\n"), 1u);
    EXPECT_EQ(player.Calls(), (std::vector<std::string>{"Pause", "Play", "Pause"}));
    EXPECT_EQ(earChanges, 1);
    EXPECT_EQ(stateChanges, 4);

    // A wear byte that gives no state is no report.
    Report(0x15);
    EXPECT_EQ(stateChanges, 4);
}

TEST_F(GalaxyBudsEarDetectionTest, PauseMediaOffLeavesThePlayersAlone)
{
    MprisMock player("player", "Playing");
    SetUpDevice();
    ear->SetFromJson(json::parse(R"({"earDetection": {"selected": {"pauseMedia": false}, "other": 1}})"));
    EXPECT_EQ(earChanges, 1);
    EXPECT_EQ(log.Count("DBG GalaxyBudsEarDetectionCapability::SetFromJson set pauseMedia to false\n"), 1u);
    EXPECT_EQ(device->GetBoolSetting("ear_pause_media"), false);
    // Applied while nothing is known yet, so not shown until a report comes.
    EXPECT_EQ(ear->GetAsJson(), json());
    EXPECT_EQ(ear->GetValueJson(), json::parse(R"({"selected": {"pauseMedia": false}})"));

    // The setting is read on the reader thread with every report.
    Report(0x11);
    Report(0x12);
    Report(0x22);
    EXPECT_EQ(log.Count("INF EarDetection updated: "), 3u);
    EXPECT_TRUE(player.Calls().empty());

    ear->SetFromJson(json::parse(R"({"earDetection": {"selected": {"pauseMedia": true}}})"));
    EXPECT_EQ(earChanges, 3);
    Report(0x12);
    EXPECT_EQ(player.Calls(), std::vector<std::string>{"Pause"});
}

TEST_F(GalaxyBudsEarDetectionTest, NoReportFromEitherEarbudIsAStateWithoutAction)
{
    MprisMock player("player", "Playing");
    SetUpDevice();
    Report(0x00);
    EXPECT_EQ(log.Count("INF EarDetection updated: EarDetection: NotAvailable\n"), 1u);
    EXPECT_EQ(earChanges, 1);
    EXPECT_EQ(state->GetValueJson(), json::parse(R"({"selected": 0})"));
    Report(0x04);
    EXPECT_EQ(player.Calls(), std::vector<std::string>{"Pause"});
}

TEST_F(GalaxyBudsEarDetectionTest, InvalidInputIsLoggedAndDropped)
{
    SetUpDevice();
    const std::string noSelected = "ERR Error: GalaxyBudsEarDetectionCapability::SetFromJson got no selected object\n";
    const std::string noBoolean = "ERR Error: GalaxyBudsEarDetectionCapability::SetFromJson got no pauseMedia value or "
                                  "value is not a boolean\n";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {R"({"earDetection": {"selected": {"pauseMedia": 0}}})", noBoolean},
        {R"({"earDetection": {"selected": {}}})", noBoolean},
        {R"({"earDetection": {"selected": true}})", noSelected},
        {R"({"earDetection": {}})", noSelected},
        {R"({"earDetection": true})", noSelected},
        {R"({"earDetectionState": {"selected": 1}})", ""},
        {R"([])", ""},
    };
    for (const auto& [input, logged] : cases)
    {
        const std::string before = log.Out();
        ear->SetFromJson(json::parse(input));
        state->SetFromJson(json::parse(input));
        const std::string added = log.Out().substr(before.size());
        if (logged.empty())
        {
            EXPECT_EQ(added.find("GalaxyBudsEarDetection"), std::string::npos) << input << "\n" << added;
        }
        else
        {
            const auto at = added.find(logged);
            EXPECT_NE(at, std::string::npos) << input << "\n" << added;
            EXPECT_EQ(added.find(logged, at + 1), std::string::npos) << input << "\n" << added;
        }
    }
    EXPECT_EQ(earChanges, 0);
    EXPECT_EQ(device->GetBoolSetting("ear_pause_media"), std::nullopt);
}

TEST_F(GalaxyBudsEarDetectionTest, AStoppedClientMakesTheNextReportAFirstOne)
{
    MprisMock player("player", "Playing");
    SetUpDevice();
    Report(0x12);
    EXPECT_EQ(player.Calls(), std::vector<std::string>{"Pause"});

    Disconnect();
    ASSERT_TRUE(WaitUntil([&] { return earChanges == 2 && stateChanges == 2; }));
    EXPECT_EQ(ear->GetAsJson(), json());
    EXPECT_EQ(state->GetAsJson(), json());

    buds->SetGreeting({buds->StatusFrame({.wear = 0x12})});
    Connect();
    ASSERT_TRUE(WaitUntil([&] { return earChanges == 3 && stateChanges == 3; }));
    EXPECT_EQ(log.Count("INF EarDetection updated: EarDetection: PartiallyWorn\n"), 2u);
    EXPECT_EQ(state->GetValueJson(), json::parse(R"({"selected": 2})"));
}
