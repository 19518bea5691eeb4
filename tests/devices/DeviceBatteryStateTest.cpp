/*
 * Tests battery records and the holder that keeps four of them, one per part, and merges reports
 * into them. Update ignores unknown types, lets the later record of a type win, logs and fires
 * BatteryChanged with all four entries only when something changed. With caching on, a
 * disconnected report for a part whose level is known keeps that level and marks it Cached.
 * GetAsJson and ToString render the entries, and one test reads the JSON while another thread
 * keeps updating.
 */
#include "devices/DeviceBatteryState.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/JsonText.h"
#include "rigs/EventRecorder.h"
#include "rigs/OutputCapture.h"

using namespace HushwaverCore;
using HushwaverRigs::EventRecorder;
using HushwaverRigs::OutputCapture;

namespace
{
// Shorthand for building a record with a type, a level, a charging flag and a status.
DeviceBatteryData Record(DeviceBatteryType type, int level, bool charging, DeviceBatteryStatus status)
{
    return DeviceBatteryData(type, level, charging, status);
}

using Batteries = std::vector<DeviceBatteryData>;
using Fired = EventRecorder<Batteries>;

// Finds the entry for a type by linear search; if none is found it throws, which fails the test.
const DeviceBatteryData& Entry(const std::vector<DeviceBatteryData>& entries, DeviceBatteryType type)
{
    for (const auto& e : entries)
        if (e.type == static_cast<uint8_t>(type))
            return e;
    throw std::logic_error("no entry");
}
} // namespace

// The level is clamped to 0..100 when a record is built: 150 becomes 100, -5 becomes 0, and 42 is
// kept.
TEST(DeviceBatteryData, LevelIsClampedWhenBuilt)
{
    EXPECT_EQ(Record(DeviceBatteryType::Left, 150, false, DeviceBatteryStatus::Connected).level, 100);
    EXPECT_EQ(Record(DeviceBatteryType::Left, -5, false, DeviceBatteryStatus::Connected).level, 0);
    EXPECT_EQ(Record(DeviceBatteryType::Left, 42, true, DeviceBatteryStatus::Connected).level, 42);
}

TEST(DeviceBatteryState, FreshAndResetHolderGiveAllFourPartsEmpty)
{
    // Every part is at 0, not charging, with status 0; nlohmann::json's sorted keys fix the order
    // case, left, right, single.
    const std::string empty =
        R"({"case":{"battery":0,"charging":false,"status":0},"left":{"battery":0,"charging":false,"status":0},)"
        R"("right":{"battery":0,"charging":false,"status":0},"single":{"battery":0,"charging":false,"status":0}})";
    DeviceBatteryState state(true);
    EXPECT_EQ(ToJsonText(state.GetAsJson()), empty);

    // The recorder subscribes after construction; the Update fires once, so a count of 1 after
    // Reset shows Reset fired nothing.
    Fired fired(state.BatteryChanged);
    state.Update({Record(DeviceBatteryType::Single, 80, true, DeviceBatteryStatus::Connected)});
    // Connected is serialized as status 2 and the charging flag as true.
    EXPECT_EQ(ToJsonText(state.GetAsJson()["single"]), R"({"battery":80,"charging":true,"status":2})");
    state.Reset();
    EXPECT_EQ(fired.Count(), 1u) << "Reset fires nothing";
    EXPECT_EQ(ToJsonText(state.GetAsJson()), empty);
}

TEST(DeviceBatteryState, UpdateLogsAndFiresOnlyOnChange)
{
    struct Case
    {
        const char* name;
        bool cache;
        std::vector<DeviceBatteryData> first;  // applied before capturing
        std::vector<DeviceBatteryData> update; // the update under test
        bool fires;
        DeviceBatteryType type; // the entry checked afterwards
        int level;
        uint8_t charging;
        DeviceBatteryStatus status;
        const char* logged; // a line that must appear, or nullptr for no output
    };
    using T = DeviceBatteryType;
    using S = DeviceBatteryStatus;
    // For example, in the first caching case Right is 50%, charging and Connected, then a
    // Disconnected report at 0 arrives; the entry keeps 50 and charging with status Cached and
    // logs "Right changed to cache". At level 0, or with caching off, the Disconnected report is
    // copied as is. Types 16, 0 and 3 are not any of the four parts and are dropped silently.
    const std::vector<Case> cases = {
        {"unknown types only", true, {}, {Record(T(16), 50, false, S::Connected), Record(T(0), 5, false, S::Connected),
          Record(T(3), 5, false, S::Connected)}, false, T::Single, 0, 0, S::NotAvailable, nullptr},
        {"empty list", true, {}, {}, false, T::Single, 0, 0, S::NotAvailable, nullptr},
        {"first report", true, {}, {Record(T::Single, 80, true, S::Connected)}, true, T::Single, 80, 1, S::Connected,
         "INF Battery updated: single:80% charging Connected right:0% NotAvailable left:0% NotAvailable "
         "case:0% NotAvailable \n"},
        {"disconnected with a known level becomes cached", true, {Record(T::Right, 50, true, S::Connected)},
         {Record(T::Right, 0, false, S::Disconnected)}, true, T::Right, 50, 1, S::Cached,
         "INF Right changed to cache\n"},
        {"disconnected again while cached changes nothing", true,
         {Record(T::Right, 50, true, S::Connected), Record(T::Right, 0, false, S::Disconnected)},
         {Record(T::Right, 0, false, S::Disconnected)}, false, T::Right, 50, 1, S::Cached, nullptr},
        {"disconnected at level 0 is copied", true, {}, {Record(T::Left, 0, false, S::Disconnected)}, true, T::Left, 0,
         0, S::Disconnected, "Battery updated: "},
        {"without caching disconnected is copied", false, {Record(T::Right, 50, true, S::Connected)},
         {Record(T::Right, 0, false, S::Disconnected)}, true, T::Right, 0, 0, S::Disconnected, "Battery updated: "},
        {"a cached part takes the next connected report", true,
         {Record(T::Case, 60, false, S::Connected), Record(T::Case, 0, false, S::Disconnected)},
         {Record(T::Case, 55, false, S::Connected)}, true, T::Case, 55, 0, S::Connected, "Battery updated: "},
        {"repeated report", true, {Record(T::Left, 70, false, S::Connected)},
         {Record(T::Left, 70, false, S::Connected)}, false, T::Left, 70, 0, S::Connected, nullptr},
        {"later record of one type wins", true, {},
         {Record(T::Left, 70, false, S::Connected), Record(T::Left, 30, true, S::Connected)}, true, T::Left, 30, 1,
         S::Connected, "left:30% charging Connected"},
        {"charging flag alone is a change", true, {Record(T::Left, 70, false, S::Connected)},
         {Record(T::Left, 70, true, S::Connected)}, true, T::Left, 70, 1, S::Connected, "left:70% charging"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A fresh state per case; "first" is applied before the recorder subscribes and before
        // capturing, so only the update under test is counted and checked.
        DeviceBatteryState state(c.cache);
        state.Update(c.first);
        Fired fired(state.BatteryChanged);
        std::string output;
        {
            // Capturing at Trace level means an empty result proves Update wrote nothing at all.
            OutputCapture capture{HushwaverCore::LogLevel::Trace};
            state.Update(c.update);
            output = capture.Out();
        }
        EXPECT_EQ(fired.Count(), c.fires ? 1u : 0u);
        if (c.logged == nullptr)
        {
            EXPECT_EQ(output, "");
        }
        else
        {
            EXPECT_NE(output.find(c.logged), std::string::npos) << output;
        }
        const auto entries = state.GetEntries();
        // Whatever was reported, there are always four entries, in type order 1, 2, 4, 8.
        ASSERT_EQ(entries.size(), 4u);
        EXPECT_EQ(entries[0].type, 1);
        EXPECT_EQ(entries[1].type, 2);
        EXPECT_EQ(entries[2].type, 4);
        EXPECT_EQ(entries[3].type, 8);
        const auto& e = Entry(entries, c.type);
        EXPECT_EQ(e.level, c.level);
        EXPECT_EQ(e.charging, c.charging);
        EXPECT_EQ(e.status, static_cast<uint8_t>(c.status));
        if (c.fires)
        {
            // The event's payload equals the entries as read after the update.
            EXPECT_EQ(fired.Values(), std::vector<Batteries>{entries}) << "the event carries all four entries";
        }
    }
}

TEST(DeviceBatteryState, ToStringAndTexts)
{
    using T = DeviceBatteryType;
    using S = DeviceBatteryStatus;
    // Each entry prints as "name:level% [charging ]status " with a trailing space; the unknown
    // type 16 prints no name, only "7%", and the unknown status 9 prints "Unknown value".
    EXPECT_EQ(DeviceBatteryState::ToString({Record(T::Single, 80, true, S::Connected),
                                            Record(T::Case, 5, false, S::Cached),
                                            Record(T(16), 7, false, S(9))}),
              "single:80% charging Connected case:5% Cached 7% Unknown value ");
    // 3 is not a single part's type value, so it has no name.
    EXPECT_STREQ(DeviceBatteryTypeToText(3), "Unknown value");
    EXPECT_STREQ(DeviceBatteryStatusToText(1), "Disconnected");
}

TEST(DeviceBatteryState, JsonIsSafeWhileAnotherThreadUpdates)
{
    // Every update logs a line; keep them out of the test output.
    auto& logger = Logger::GetInstance();
    // The level is saved here and restored after the writer has been joined.
    const LogLevel level = logger.GetLevel();
    logger.SetLevel(LogLevel::Error);
    DeviceBatteryState state(true);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // The writer cycles the left level through 0..100 and flips charging on every step until
        // stopped.
        for (int i = 0; !stop; ++i)
            state.Update({DeviceBatteryData(DeviceBatteryType::Left, i % 101, i % 2 == 0, DeviceBatteryStatus::Connected)});
    });
    // Each snapshot taken during the writes must still have four members, and its left level must
    // stay within the clamp bound.
    for (int i = 0; i < 2000; ++i)
    {
        auto json = state.GetAsJson();
        ASSERT_EQ(json.size(), 4u);
        int level = json["left"]["battery"];
        ASSERT_LE(level, 100);
    }
    stop = true;
    writer.join();
    logger.SetLevel(level);
}
