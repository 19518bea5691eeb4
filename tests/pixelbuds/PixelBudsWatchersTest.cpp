/*
 * Feeds hand-built PwRpcPacket values to PixelBudsBatteryWatcher and PixelBudsAncWatcher and
 * records what their ValueReceived events fire. It also checks the payload that PixelBudsSetAnc
 * builds. FireBattery makes a new watcher for every packet; FireAnc makes one per call, so state
 * can carry only between the packets of one call. Payloads are protobuf bytes written as hex. An
 * empty expectation means the watcher must fire nothing, not an empty or default value.
 */
#include "pixelbuds/PixelBudsWatchers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rigs/EventRecorder.h"
#include "rigs/HexBytes.h"

using namespace HushwaverCore;
using HushwaverTests::Hex;
using Bytes = std::vector<uint8_t>;

namespace
{
// Ids the packets are built with. A watcher that filters on other ids fails these tests.
constexpr uint32_t Maestro = 0x7ede71ea;
constexpr uint32_t BatteryState = 0xe61e8290;
constexpr uint32_t SettingUpdates = 0x2821adf5;
constexpr uint32_t ReadSetting = 0xaed0ae51;

// Status and call id stay at their defaults. Service and channel default to Maestro and 18, and
// the filtering tests override them.
PwRpcPacket Packet(uint8_t type, uint32_t method, const Bytes& payload, uint32_t service = Maestro,
                   uint32_t channel = 18)
{
    PwRpcPacket packet;
    packet.type = type;
    packet.channelId = channel;
    packet.serviceId = service;
    packet.methodId = method;
    packet.payload = payload;
    return packet;
}

// Runs one packet through a new battery watcher, for product 0x3005 unless one is given, and
// returns every vector fired. In these tests that is zero or one per packet.
std::vector<std::vector<DeviceBatteryData>> FireBattery(const PwRpcPacket& packet, uint16_t product = 0x3005)
{
    PixelBudsBatteryWatcher watcher(product);
    HushwaverRigs::EventRecorder<std::vector<DeviceBatteryData>> fired(watcher.ValueReceived);
    watcher.ProcessPacket(packet);
    return fired.Values();
}

// All packets go to the same watcher in order, so repeats reach one instance; fired states come
// back in firing order.
std::vector<PixelBudsAncState> FireAnc(const std::vector<PwRpcPacket>& packets, uint16_t product)
{
    PixelBudsAncWatcher watcher(product);
    HushwaverRigs::EventRecorder<PixelBudsAncState> fired(watcher.ValueReceived);
    for (const auto& packet : packets)
        watcher.ProcessPacket(packet);
    return fired.Values();
}

using Status = DeviceBatteryStatus;
using Type = DeviceBatteryType;
DeviceBatteryData Record(Type type, int level, bool charging, Status status = Status::Connected)
{
    return DeviceBatteryData(type, level, charging, status);
}
// A part missing from the message: level 0, not charging, status Disconnected.
DeviceBatteryData Missing(Type type)
{
    return Record(type, 0, false, Status::Disconnected);
}

TEST(PixelBudsBatteryWatcher, ReadsLeftRightAndCase)
{
    struct Row
    {
        const char* name;
        const char* payload;
        std::vector<DeviceBatteryData> expected; // empty: no event
    };
    // The battery message is bytes field 6, key 0x32 = 6 << 3 | 2. Once that field parses, all
    // three parts fire, absent ones as Missing, and levels are clamped to 0..100. Example: "08 96
    // 01" is level 150, clamped to 100. "ff ff 03" is 65535, which is -1 as 16 bits signed and
    // clamps to 0. When field 6 appears twice, the first one is used.
    const std::vector<Row> rows = {
        {"all three, a leading varint ignored",
         "10 80 d0 95 ff bc 31 32 12 0a 04 08 2a 10 01 12 04 08 5f 10 02 1a 04 08 50 10 01",
         {Record(Type::Left, 95, true), Record(Type::Right, 80, false), Record(Type::Case, 42, false)}},
        {"case absent, outer fields 3 and 7 ignored",
         "18 00 32 0c 12 04 08 64 10 01 1a 04 08 23 10 01 3a 06 08 00 10 00 18 00",
         {Record(Type::Left, 100, false), Record(Type::Right, 35, false), Missing(Type::Case)}},
        {"left only",
         "18 00 32 06 12 04 08 64 10 01 3a 04 10 00 18 00",
         {Record(Type::Left, 100, false), Missing(Type::Right), Missing(Type::Case)}},
        {"both earbuds charging",
         "18 00 32 12 0a 04 08 26 10 01 12 04 08 64 10 02 1a 04 08 20 10 02 3a 06 08 01 10 01 18 00",
         {Record(Type::Left, 100, true), Record(Type::Right, 32, true), Record(Type::Case, 38, false)}},
        {"empty battery message", "32 00", {Missing(Type::Left), Missing(Type::Right), Missing(Type::Case)}},
        {"level above 100", "32 05 12 03 08 96 01", {Record(Type::Left, 100, false), Missing(Type::Right),
                                                     Missing(Type::Case)}},
        {"negative level (low 16 bits signed)", "32 06 12 04 08 ff ff 03",
         {Record(Type::Left, 0, false), Missing(Type::Right), Missing(Type::Case)}},
        {"part without a level", "32 04 12 02 10 02", {Missing(Type::Left), Missing(Type::Right), Missing(Type::Case)}},
        {"malformed part", "32 03 12 01 0f", {Missing(Type::Left), Missing(Type::Right), Missing(Type::Case)}},
        {"level sent as fixed32", "32 07 12 05 0d 32 00 00 00",
         {Missing(Type::Left), Missing(Type::Right), Missing(Type::Case)}},
        {"first field 6 counts", "32 04 12 02 08 0a 32 04 12 02 08 14",
         {Record(Type::Left, 10, false), Missing(Type::Right), Missing(Type::Case)}},
        {"no field 6", "18 00 3a 02 08 01", {}},
        {"field 6 as a varint", "30 01", {}},
        {"malformed battery message", "32 01 0f", {}},
        {"malformed payload", "32 05 12", {}},
        {"empty payload", "", {}},
    };
    for (const auto& row : rows)
    {
        // Packet types 1 and 7 must give the same result for every row; types 0 and 2 are refused
        // in the next test.
        for (uint8_t type : {1, 7})
        {
            auto fired = FireBattery(Packet(type, BatteryState, Hex(row.payload)));
            if (row.expected.empty())
            {
                EXPECT_TRUE(fired.empty()) << row.name;
                continue;
            }
            ASSERT_EQ(fired.size(), 1u) << row.name;
            EXPECT_EQ(fired[0], row.expected) << row.name << " " << DeviceBatteryState::ToString(fired[0]);
        }
    }
}

// A different channel and each other product still fire. Filtering is by type, method and service,
// and each is checked below.
TEST(PixelBudsBatteryWatcher, IgnoresOtherPackets)
{
    const Bytes payload = Hex("32 06 12 04 08 64 10 01");
    ASSERT_EQ(FireBattery(Packet(7, BatteryState, payload, Maestro, 19)).size(), 1u);
    for (uint16_t product : {0x3003, 0x3004, 0x3006})
        EXPECT_EQ(FireBattery(Packet(7, BatteryState, payload), product).size(), 1u) << product;

    EXPECT_TRUE(FireBattery(Packet(0, BatteryState, payload)).empty());
    EXPECT_TRUE(FireBattery(Packet(2, BatteryState, payload)).empty());
    EXPECT_TRUE(FireBattery(Packet(7, SettingUpdates, payload)).empty());
    // A service id one bit away from Maestro is refused, so the service must match exactly.
    EXPECT_TRUE(FireBattery(Packet(7, BatteryState, payload, 0x7ede71eb)).empty());
    EXPECT_TRUE(FireBattery(Packet(7, BatteryState, payload, 0)).empty());
}

// The mode is varint field 13 (key 0x68) inside bytes field 4 (key 0x22). These rows map 1 to Off,
// 2 to Active, 3 to Aware and 4 to Adaptive.
TEST(PixelBudsAncWatcher, ReadsTheModeOfProductsWithNoiseControl)
{
    using State = PixelBudsAncState;
    EXPECT_EQ(FireAnc({Packet(7, SettingUpdates, Hex("22 02 68 04"))}, 0x3005), std::vector{State::Adaptive});
    EXPECT_EQ(FireAnc({Packet(1, ReadSetting, Hex("22 02 68 02"))}, 0x3004), std::vector{State::Active});
    EXPECT_EQ(FireAnc({Packet(1, SettingUpdates, Hex("22 02 68 01"))}, 0x3006), std::vector{State::Off});
    // Repeats are fired again; the watcher keeps no previous value.
    const auto aware = Packet(7, SettingUpdates, Hex("22 02 68 03"));
    EXPECT_EQ(FireAnc({aware, aware}, 0x3005), (std::vector{State::Aware, State::Aware}));
    // The mode keeps its low 8 bits; other fields around it do not matter.
    EXPECT_EQ(FireAnc({Packet(7, SettingUpdates, Hex("08 01 22 05 60 07 68 82 02"))}, 0x3005),
              std::vector{State::Active});

    struct Row
    {
        const char* name;
        PwRpcPacket packet;
        uint16_t product;
    };
    // Cases that must fire nothing. ReadSetting is taken as type 1 but not as type 7. Product
    // 0x3003 is refused although the helper recognises it, because it has no modes. Modes 0 and 5
    // fall outside 1 to 4.
    const std::vector<Row> silent = {
        {"product without noise control", aware, 0x3003},
        {"unknown product", aware, 0x3007},
        {"read answer streamed", Packet(7, ReadSetting, Hex("22 02 68 03")), 0x3005},
        {"request type", Packet(0, SettingUpdates, Hex("22 02 68 03")), 0x3005},
        {"other service", Packet(7, SettingUpdates, Hex("22 02 68 03"), 0x11111111), 0x3005},
        {"battery method", Packet(7, BatteryState, Hex("22 02 68 03")), 0x3005},
        {"mode 0", Packet(7, SettingUpdates, Hex("22 02 68 00")), 0x3005},
        {"mode 5", Packet(7, SettingUpdates, Hex("22 02 68 05")), 0x3005},
        {"mode sent as fixed32", Packet(7, SettingUpdates, Hex("22 05 6d 03 00 00 00")), 0x3005},
        {"setting sent as a varint", Packet(7, SettingUpdates, Hex("20 0d")), 0x3005},
        {"empty setting message", Packet(7, SettingUpdates, Hex("22 00")), 0x3005},
        {"malformed setting message", Packet(7, SettingUpdates, Hex("22 01 68")), 0x3005},
        {"malformed payload", Packet(7, SettingUpdates, Hex("22 05 68")), 0x3005},
    };
    for (const auto& row : silent)
        EXPECT_TRUE(FireAnc({row.packet}, row.product).empty()) << row.name;
}

TEST(PixelBudsSetAnc, WritesTheModeUnchanged)
{
    for (uint8_t mode : {0, 1, 2, 3, 4, 200})
    {
        // The mode byte is written as given, without checking it against the known modes. From 128
        // up the varint takes two bytes: 200 becomes c8 01, and the inner length grows to 3.
        PixelBudsSetAnc request(mode);
        EXPECT_EQ(request.methodId, 0x9e8c9a1du);
        const Bytes expected = mode < 128 ? Bytes{0x22, 0x02, 0x68, mode} : Bytes{0x22, 0x03, 0x68, mode, 0x01};
        EXPECT_EQ(request.payload, expected) << int(mode);
    }
    EXPECT_EQ(PixelBudsSetAnc(3).payload, Hex("22 02 68 03"));
}
} // namespace
