/*
 * Tests the watchers that turn decoded Galaxy Buds messages into events. Battery records come from
 * status (0x60) and extended status (0x61), and ear-detection states come from the wear byte.
 * Noise-control values come from reports (0x77), extended status and acknowledgements (0x42) of
 * set requests (0x78). Each case builds a watcher for one model, subscribes to ValueReceived,
 * hands it one message and checks what fired. A message id a watcher does not handle, or a payload
 * too short for the byte it needs, fires nothing, and truncated payloads probe exactly where each
 * parser stops.
 */
#include "galaxybuds/GalaxyBudsWatchers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rigs/HexBytes.h"

using namespace HushwaverCore;
using HushwaverTests::Hex;
using Bytes = std::vector<uint8_t>;
using T = DeviceBatteryType;
using S = DeviceBatteryStatus;

namespace
{
// The same extended-status payload as in the codec tests. The charging cases vary byte 0 as the
// revision.
const Bytes ExtendedStatusPayload = Hex(
    "02 08 64 64 01 01 11 00 00 00 ff 22 00 00 54 01 54 01 07 00 04 dd 00 04 04 10 00 01 00 00 "
    "11 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 02 00 01 00 00 ff 01 01 00");

// Wraps a payload as a decoded message with flag 1.
GalaxyBudsResponseData Message(uint8_t id, const Bytes& payload)
{
    return GalaxyBudsResponseData{id, 1, payload};
}

// Returns a copy with each listed index overwritten. Every index must lie inside bytes, since
// operator[] does no bounds check.
Bytes With(Bytes bytes, std::initializer_list<std::pair<size_t, uint8_t>> changes)
{
    for (auto [index, value] : changes)
        bytes[index] = value;
    return bytes;
}

// The first count bytes; count must not exceed the size.
Bytes Prefix(const Bytes& bytes, size_t count)
{
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
}

// Every value the watcher fires for one message; the payload is copied to an
// exact-size buffer so a read past it shows under the sanitizers.
template <typename Watcher, typename Value>
std::vector<Value> Feed(uint16_t model, uint8_t id, const Bytes& payload)
{
    Watcher watcher(model);
    std::vector<Value> fired;
    // The first handler argument is ignored; each value fired during ProcessResponse is copied
    // into fired.
    watcher.ValueReceived.Subscribe([&](unsigned long, const auto& value) { fired.push_back(value); });
    watcher.ProcessResponse(Message(id, Bytes(payload.begin(), payload.end())));
    return fired;
}

DeviceBatteryData Battery(T type, int level, bool charging, S status)
{
    return DeviceBatteryData(type, level, charging, status);
}

// Renders records as type:level, with c when charging, then /status, for readable failure
// messages.
std::string Describe(const std::vector<DeviceBatteryData>& records)
{
    std::string text;
    for (const auto& r : records)
        text += std::to_string(r.type) + ":" + std::to_string(r.level) + (r.charging ? "c" : "") + "/" +
                std::to_string(r.status) + " ";
    return text;
}
} // namespace

// In status (0x60), bytes 1 and 2 are the left and right levels, byte 6 the case level and byte 7
// charging, and each record needs its byte present. So 3 bytes fire nothing, 6 drop the case and 7
// give a case without charging. Levels above 100 become 100. A level of 0 is Disconnected: "01 00
// 96 01" gives left 0 Disconnected and right 100. With case byte ff, only left and right are
// reported. Extended status keeps the case level in byte 7, so the base payload's 00 gives a
// Disconnected case at 0.
TEST(GalaxyBudsBatteryWatcher, Reports)
{
    struct Case
    {
        const char* name;
        uint16_t model;
        uint8_t id;
        Bytes payload;
        std::vector<DeviceBatteryData> records; // empty: nothing fired
    };
    // Charging bits at every place a model may keep them: 36 all three, 42 left, 43 right.
    const Bytes charging = With(ExtendedStatusPayload, {{7, 0x32}, {36, 0x15}, {42, 0x10}, {43, 0x04}});
    // Expected records for the charging payload. Both buds are at 100 because bytes 1 and 2 are
    // 0x64, and the case is at 50 because byte 7 is set to 0x32, when the model has one.
    auto parts = [](bool left, bool right, std::optional<bool> caseCharging) {
        std::vector<DeviceBatteryData> records = {Battery(T::Left, 100, left, S::Connected),
                                                  Battery(T::Right, 100, right, S::Connected)};
        if (caseCharging)
            records.push_back(Battery(T::Case, 50, *caseCharging, S::Connected));
        return records;
    };
    // Extended charging depends on the model. Buds2 (5) reads byte 36 at revision 10 but not 9,
    // and Buds2 Pro (6) reads byte 43 at revision 11 but not 10. FE and Core (7, 8) read byte 43,
    // while Buds3, Buds3 Pro and Buds4 Pro (9, 10, 13) read byte 42. Buds Pro and Buds+ (4, 2)
    // read none, and a payload too short for the byte reports no charging. Models 1 and 14 get no
    // case record. In status, byte 7 counts for models 5 and 7 but not 4.
    const std::vector<Case> cases = {
        {"Buds3 Pro extended status", 10, 0x61, ExtendedStatusPayload,
         {Battery(T::Left, 100, false, S::Connected), Battery(T::Right, 100, false, S::Connected),
          Battery(T::Case, 0, false, S::Disconnected)}},
        {"Buds3 Pro status", 10, 0x60, Hex("01 63 63 01 00 11 21 00"),
         {Battery(T::Left, 99, false, S::Connected), Battery(T::Right, 99, false, S::Connected),
          Battery(T::Case, 33, false, S::Connected)}},
        {"Buds FE status, right charging", 7, 0x60, Hex("01 64 63 01 01 33 57 04"),
         {Battery(T::Left, 100, false, S::Connected), Battery(T::Right, 99, true, S::Connected),
          Battery(T::Case, 87, false, S::Connected)}},
        {"Buds Pro status has no charging byte", 4, 0x60, Hex("01 64 63 01 01 33 57 15"),
         {Battery(T::Left, 100, false, S::Connected), Battery(T::Right, 99, false, S::Connected),
          Battery(T::Case, 87, false, S::Connected)}},
        {"Buds2 status, all charging", 5, 0x60, Hex("01 64 63 01 01 33 57 15"),
         {Battery(T::Left, 100, true, S::Connected), Battery(T::Right, 99, true, S::Connected),
          Battery(T::Case, 87, true, S::Connected)}},
        {"status of 7 bytes: case, no charging", 10, 0x60, Hex("01 64 63 01 01 33 57"),
         {Battery(T::Left, 100, false, S::Connected), Battery(T::Right, 99, false, S::Connected),
          Battery(T::Case, 87, false, S::Connected)}},
        {"status of 6 bytes: no case", 10, 0x60, Hex("01 64 63 01 01 33"),
         {Battery(T::Left, 100, false, S::Connected), Battery(T::Right, 99, false, S::Connected)}},
        {"status of 4 bytes", 10, 0x60, Hex("01 00 96 01"),
         {Battery(T::Left, 0, false, S::Disconnected), Battery(T::Right, 100, false, S::Connected)}},
        {"status of 3 bytes", 10, 0x60, Hex("01 64 63"), {}},
        {"first model: no case", 1, 0x60, Hex("01 64 63 01 01 11 57 15"),
         {Battery(T::Left, 100, false, S::Connected), Battery(T::Right, 99, false, S::Connected)}},
        {"level 150 is 100", 10, 0x60, Hex("01 96 63 01 01 11 ff 00"),
         {Battery(T::Left, 100, false, S::Connected), Battery(T::Right, 99, false, S::Connected)}},
        {"extended status of 12 bytes", 10, 0x61, Prefix(With(ExtendedStatusPayload, {{7, 0x2a}}), 12),
         {Battery(T::Left, 100, false, S::Connected), Battery(T::Right, 100, false, S::Connected),
          Battery(T::Case, 42, false, S::Connected)}},
        {"extended status of 7 bytes", 10, 0x61, Prefix(ExtendedStatusPayload, 7),
         {Battery(T::Left, 100, false, S::Connected), Battery(T::Right, 100, false, S::Connected)}},
        {"extended status of 3 bytes", 10, 0x61, Prefix(ExtendedStatusPayload, 3), {}},
        {"Buds2, revision 10: byte 36", 5, 0x61, With(charging, {{0, 10}}), parts(true, true, true)},
        {"Buds2, revision 9: none", 5, 0x61, With(charging, {{0, 9}}), parts(false, false, false)},
        {"Buds2, 36 bytes: none", 5, 0x61, Prefix(With(charging, {{0, 10}}), 36), parts(false, false, false)},
        {"Buds2 Pro, revision 11: byte 43", 6, 0x61, With(charging, {{0, 11}}), parts(false, true, false)},
        {"Buds2 Pro, revision 10: none", 6, 0x61, With(charging, {{0, 10}}), parts(false, false, false)},
        {"Buds FE: byte 43", 7, 0x61, charging, parts(false, true, false)},
        {"Buds Core: byte 43", 8, 0x61, charging, parts(false, true, false)},
        {"Buds FE, 43 bytes: none", 7, 0x61, Prefix(charging, 43), parts(false, false, false)},
        {"Buds3: byte 42", 9, 0x61, charging, parts(true, false, false)},
        {"Buds4 Pro: byte 42", 13, 0x61, charging, parts(true, false, false)},
        {"Buds3 Pro, 42 bytes: none", 10, 0x61, Prefix(charging, 42), parts(false, false, false)},
        {"Buds Pro: none", 4, 0x61, charging, parts(false, false, false)},
        {"Buds+: none", 2, 0x61, charging, parts(false, false, false)},
        {"first model: no case, none", 1, 0x61, charging, parts(false, false, std::nullopt)},
        {"unknown model 14: no case, none", 14, 0x61, charging, parts(false, false, std::nullopt)},
        {"noise-control report", 10, 0x77, Hex("01 64 63 01 01 33 57 04"), {}},
        {"acknowledgement", 10, 0x42, Hex("01 64 63 01 01 33 57 04"), {}},
    };
    for (const auto& c : cases)
    {
        const auto fired = Feed<GalaxyBudsBatteryWatcher, std::vector<DeviceBatteryData>>(c.model, c.id, c.payload);
        // An empty expectation means the watcher must not fire at all, not fire an empty list.
        if (c.records.empty())
        {
            EXPECT_TRUE(fired.empty()) << c.name;
            continue;
        }
        // One message fires at most one event, which carries all its records together.
        ASSERT_EQ(fired.size(), 1u) << c.name;
        EXPECT_EQ(fired[0], c.records) << c.name << ": " << Describe(fired[0]);
    }
}

// Each parser returns an empty list for the other message id even given a full payload. HasCase is
// false for the first model and true for Buds+.
TEST(GalaxyBudsBatteryWatcher, ParsersAnswerOnlyTheirOwnMessage)
{
    GalaxyBudsBatteryWatcher watcher(10);
    EXPECT_TRUE(watcher.ParseStatus(Message(0x61, ExtendedStatusPayload)).empty());
    EXPECT_TRUE(watcher.ParseExtendedStatus(Message(0x60, ExtendedStatusPayload)).empty());
    EXPECT_EQ(watcher.ParseExtendedStatus(Message(0x61, ExtendedStatusPayload)).size(), 3u);
    EXPECT_FALSE(GalaxyBudsBatteryWatcher::HasCase(GalaxyBudsModel::GalaxyBuds));
    EXPECT_TRUE(GalaxyBudsBatteryWatcher::HasCase(GalaxyBudsModel::BudsPlus));
}

// The wear byte is index 6 of extended status and index 5 of status, and nothing fires when that
// byte is absent. Buds Core (8) never reports, and a 0x77 report is ignored.
TEST(GalaxyBudsEarDetectionWatcher, Reports)
{
    struct Case
    {
        const char* name;
        uint16_t model;
        uint8_t id;
        Bytes payload;
        std::optional<GalaxyBudsEarDetectionStateArgs> state;
    };
    const std::vector<Case> cases = {
        {"extended status, both in", 10, 0x61, ExtendedStatusPayload, GalaxyBudsEarDetectionStateArgs{1, 1}},
        {"extended status 0x21", 10, 0x61, With(ExtendedStatusPayload, {{6, 0x21}}),
         GalaxyBudsEarDetectionStateArgs{2, 1}},
        {"extended status of 7 bytes", 10, 0x61, Prefix(ExtendedStatusPayload, 7),
         GalaxyBudsEarDetectionStateArgs{1, 1}},
        {"extended status of 6 bytes", 10, 0x61, Prefix(ExtendedStatusPayload, 6), std::nullopt},
        {"status 0x33", 10, 0x60, Hex("01 64 63 01 01 33 57 04"), GalaxyBudsEarDetectionStateArgs{3, 3}},
        {"status 0x11", 10, 0x60, Hex("01 64 64 01 01 11 1e 00"), GalaxyBudsEarDetectionStateArgs{1, 1}},
        {"status of 6 bytes", 10, 0x60, Hex("01 64 64 01 01 12"), GalaxyBudsEarDetectionStateArgs{1, 2}},
        {"status of 5 bytes", 10, 0x60, Hex("01 64 64 01 01"), std::nullopt},
        {"first model, status", 1, 0x60, Hex("01 64 64 01 01 10"), GalaxyBudsEarDetectionStateArgs{1, 2}},
        {"Buds Core: never", 8, 0x61, ExtendedStatusPayload, std::nullopt},
        {"noise-control report", 10, 0x77, ExtendedStatusPayload, std::nullopt},
    };
    for (const auto& c : cases)
    {
        const auto fired = Feed<GalaxyBudsEarDetectionWatcher, GalaxyBudsEarDetectionStateArgs>(c.model, c.id,
                                                                                                c.payload);
        ASSERT_EQ(fired.size(), c.state ? 1u : 0u) << c.name;
        if (c.state)
        {
            EXPECT_EQ(fired[0], *c.state) << c.name << ": " << int(fired[0].left) << "," << int(fired[0].right);
        }
    }
}

// For the other models tested, the high nibble is the left state and the low nibble the right,
// each passed through when 0 to 4 and rejecting the whole byte otherwise: 0x23 gives 2,3 and 0x15
// gives nothing. Model 1 accepts only 0 or 1 per nibble and maps 1 to 1 and 0 to 2, so 0x10 gives
// 1,2. Models 8, 0 and 14 never parse.
TEST(GalaxyBudsEarDetectionWatcher, WearBytes)
{
    struct Case
    {
        uint16_t model;
        uint8_t wear;
        std::optional<GalaxyBudsEarDetectionStateArgs> state;
    };
    const std::vector<Case> cases = {
        {1, 0x00, GalaxyBudsEarDetectionStateArgs{2, 2}}, {1, 0x10, GalaxyBudsEarDetectionStateArgs{1, 2}},
        {1, 0x01, GalaxyBudsEarDetectionStateArgs{2, 1}}, {1, 0x11, GalaxyBudsEarDetectionStateArgs{1, 1}},
        {1, 0x02, std::nullopt},                          {1, 0x20, std::nullopt},
        {1, 0xff, std::nullopt},                          {5, 0x14, GalaxyBudsEarDetectionStateArgs{1, 4}},
        {5, 0x15, std::nullopt},                          {5, 0x50, std::nullopt},
        {5, 0x44, GalaxyBudsEarDetectionStateArgs{4, 4}}, {5, 0x00, GalaxyBudsEarDetectionStateArgs{0, 0}},
        {2, 0x32, GalaxyBudsEarDetectionStateArgs{3, 2}}, {7, 0x01, GalaxyBudsEarDetectionStateArgs{0, 1}},
        {9, 0x23, GalaxyBudsEarDetectionStateArgs{2, 3}}, {13, 0x40, GalaxyBudsEarDetectionStateArgs{4, 0}},
        {8, 0x11, std::nullopt},                          {0, 0x11, std::nullopt},
        {14, 0x11, std::nullopt},
    };
    for (const auto& c : cases)
    {
        GalaxyBudsEarDetectionWatcher watcher(c.model);
        const auto state = watcher.ParseWearByte(c.wear);
        ASSERT_EQ(state.has_value(), c.state.has_value()) << "model " << c.model << " wear " << int(c.wear);
        if (state)
        {
            EXPECT_EQ(*state, *c.state) << "model " << c.model << " wear " << int(c.wear);
        }
    }
}

// The value comes from byte 12 of extended status, byte 0 of a 0x77 report, or byte 1 of an
// acknowledgement whose byte 0 is 0x78. A payload without that byte, or a value of 4, fires
// nothing. Models 1, 3 and 14 fire nothing, and status (0x60) and the 0x78 request itself are
// ignored.
TEST(GalaxyBudsAncWatcher, Reports)
{
    struct Case
    {
        const char* name;
        uint16_t model;
        uint8_t id;
        Bytes payload;
        std::optional<uint8_t> value;
    };
    const std::vector<Case> cases = {
        {"extended status: off", 10, 0x61, ExtendedStatusPayload, 0},
        {"extended status: ambient sound", 10, 0x61, With(ExtendedStatusPayload, {{6, 0x21}, {12, 0x02}}), 2},
        {"extended status of 13 bytes", 10, 0x61, Prefix(With(ExtendedStatusPayload, {{12, 0x03}}), 13), 3},
        {"extended status of 12 bytes", 10, 0x61, Prefix(ExtendedStatusPayload, 12), std::nullopt},
        {"report 0", 10, 0x77, Hex("00 11 01 00 0d 0d 01"), 0},
        {"report 1", 10, 0x77, Hex("01 11 01 00 0d 0d 01"), 1},
        {"report of one byte", 10, 0x77, Hex("03"), 3},
        {"empty report", 10, 0x77, {}, std::nullopt},
        {"value 4", 10, 0x77, Hex("04"), std::nullopt},
        {"acknowledged set", 4, 0x42, Hex("78 02"), 2},
        {"acknowledgement of another message", 4, 0x42, Hex("77 02"), std::nullopt},
        {"acknowledgement of one byte", 4, 0x42, Hex("78"), std::nullopt},
        {"Buds Live: no noise control", 3, 0x42, Hex("78 02"), std::nullopt},
        {"first model", 1, 0x77, Hex("01"), std::nullopt},
        {"Buds4 Pro", 13, 0x77, Hex("01"), 1},
        {"model 14", 14, 0x77, Hex("01"), std::nullopt},
        {"status", 10, 0x60, ExtendedStatusPayload, std::nullopt},
        {"set request", 10, 0x78, Hex("02"), std::nullopt},
    };
    for (const auto& c : cases)
    {
        const auto fired = Feed<GalaxyBudsAncWatcher, GalaxyBudsAnc>(c.model, c.id, c.payload);
        ASSERT_EQ(fired.size(), c.value ? 1u : 0u) << c.name;
        if (c.value)
        {
            EXPECT_EQ(fired[0].value, *c.value) << c.name;
        }
    }
}

// The index is the model number. Models 0 to 3 and 14 list no modes, and SupportsAnc holds exactly
// for 4 to 13. The order is as GetSupportedModes returns it: 0, 2, 1 for most models, 0, 1 for 9,
// and 0, 2, 3, 1 for 10, 12 and 13.
TEST(GalaxyBudsAncWatcher, SupportedModesPerModel)
{
    const std::vector<std::vector<uint8_t>> expected = {
        {},           {},           {},        {},        {0, 2, 1}, {0, 2, 1},    {0, 2, 1},    {0, 2, 1},
        {0, 2, 1},    {0, 1},       {0, 2, 3, 1}, {0, 2, 1}, {0, 2, 3, 1}, {0, 2, 3, 1}, {},
    };
    // The loop covers models 0 through 14, one per entry of expected.
    for (uint16_t model = 0; model < expected.size(); ++model)
    {
        EXPECT_EQ(GalaxyBudsAncWatcher::GetSupportedModes(static_cast<GalaxyBudsModel>(model)), expected[model])
            << "model " << model;
        EXPECT_EQ(GalaxyBudsAncWatcher::SupportsAnc(static_cast<GalaxyBudsModel>(model)), model >= 4 && model <= 13)
            << "model " << model;
    }
}

// GalaxyBudsSetAnc accepts values outside the supported modes, such as 200, and places the value
// unchanged as a one-byte payload of message 0x78.
TEST(GalaxyBudsSetAnc, IsMessage0x78WithTheRawValue)
{
    for (uint8_t value : {0, 2, 3, 200})
    {
        const auto request = GalaxyBudsSetAnc(value);
        EXPECT_EQ(request.messageId, 0x78);
        EXPECT_EQ(request.payload, Bytes{value});
    }
}
