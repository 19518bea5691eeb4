/*
 * Tests four packet watchers by feeding each a hand-built packet and checking what it fires and
 * logs. Feed builds a fresh watcher for each case, subscribes a recorder to ValueReceived,
 * captures log output at Trace level, and runs one ProcessData call. Every packet begins with the
 * bytes 04 00 04 00, and byte 4 picks the watcher: the "other opcode" cases change only that byte
 * and nothing fires. Each test walks a table of cases under SCOPED_TRACE, so a failure names the
 * case that broke.
 */
#include "airpods/AapStatusWatchers.h"

#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>

#include "rigs/EventRecorder.h"
#include "rigs/HexBytes.h"
#include "rigs/OutputCapture.h"

using namespace HushwaverCore;
using HushwaverRigs::OutputCapture;
using HushwaverTests::Concat;
using HushwaverTests::Hex;
using Bytes = std::vector<uint8_t>;

namespace
{
// A new watcher per call means no parsed state carries from one case to the next. The recorder and
// the capture must exist before ProcessData runs, or the fired values and the debug lines would be
// missed. The result holds every value fired during that one call.
template <typename Watcher, typename Value>
std::vector<Value> Feed(const Bytes& packet, std::string* output = nullptr)
{
    Watcher watcher;
    HushwaverRigs::EventRecorder<Value> fired(watcher.ValueReceived);
    // Trace is the lowest level, so every debug line the watcher writes is kept and compared.
    OutputCapture capture{HushwaverCore::LogLevel::Trace};
    watcher.ProcessData(packet);
    if (output != nullptr)
        *output = capture.Out();
    return fired.Values();
}

DeviceBatteryData Battery(DeviceBatteryType type, int level, bool charging, DeviceBatteryStatus status)
{
    return DeviceBatteryData(type, level, charging, status);
}

// Each byte is 7 above the one before, wrapping at 256, so Sequence(0x11, 3) gives 11 18 1f. The
// three keys in the tests start from different bytes, so a swapped key shows up as a mismatch.
Bytes Sequence(uint8_t first, size_t count)
{
    Bytes bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<uint8_t>(first + i * 7);
    return bytes;
}
} // namespace

TEST(AapBatteryWatcher, Reports)
{
    using T = DeviceBatteryType;
    using S = DeviceBatteryStatus;
    // Matches the "three parts" packet. After a 7-byte header whose last byte is the entry count,
    // each 5-byte entry holds part, 01, level, state and 01. Part 04 with level 64 (100) and state
    // 02 is Left, not charging. Part 02 with 5a (90) and state 01 is Right, charging. Part 08 with
    // 3c (60) and state 02 is Case, not charging.
    const auto threeParts = std::vector<DeviceBatteryData>{Battery(T::Left, 100, false, S::Connected),
                                                           Battery(T::Right, 90, true, S::Connected),
                                                           Battery(T::Case, 60, false, S::Connected)};
    struct Case
    {
        const char* name;
        Bytes packet;
        std::vector<DeviceBatteryData> records; // empty: nothing fired
        // A null here leaves the log unchecked for that case, while an empty string requires that
        // nothing was logged.
        const char* logged;
    };
    // These cases pin the length rules. A final entry of 4 bytes is still read, but one of 3 bytes
    // is dropped. The shortest accepted packet is 11 bytes: the header plus a 4-byte entry. Count
    // 0, or an unknown part or state in the first entry, fires nothing. A bad later entry keeps
    // the entries before it. Level c8 (200) is logged as 200 but recorded as 100. State 04 becomes
    // Disconnected, and state 00 is logged as Undefined but recorded as Connected.
    const std::vector<Case> cases = {
        {"three parts", Hex("04 00 04 00 04 00 03 04 01 64 02 01 02 01 5a 01 01 08 01 3c 02 01"), threeParts,
         "DBG AapBatteryWatcher: Left   100 NotCharging Right  90 Charging Case   60 NotCharging \n"},
        {"count above the entries present", Hex("04 00 04 00 04 00 05 04 01 64 02 01 02 01 5a 01 01 08 01 3c 02 01"),
         threeParts, nullptr},
        {"last entry of four bytes counts", Hex("04 00 04 00 04 00 03 04 01 64 02 01 02 01 5a 01 01 08 01 3c 02"),
         threeParts, nullptr},
        {"last entry of three bytes is dropped", Hex("04 00 04 00 04 00 03 04 01 64 02 01 02 01 5a 01 01 08 01 3c"),
         {threeParts[0], threeParts[1]}, nullptr},
        {"eleven bytes, one entry", Hex("04 00 04 00 04 00 01 01 00 32 01"),
         {Battery(T::Single, 50, true, S::Connected)}, "DBG AapBatteryWatcher: Single 50 Charging \n"},
        {"ten bytes", Hex("04 00 04 00 04 00 01 01 00 32"), {}, ""},
        {"count zero", Hex("04 00 04 00 04 00 00 01 00 32 01"), {}, ""},
        {"count one reads one entry", Hex("04 00 04 00 04 00 01 04 01 64 02 01 02 01 5a 01 01"),
         {threeParts[0]}, nullptr},
        {"first part 3 stops", Hex("04 00 04 00 04 00 02 03 01 64 02 01 02 01 5a 01 01"), {}, ""},
        {"first state 3 stops", Hex("04 00 04 00 04 00 02 04 01 64 03 01 02 01 5a 01 01"), {}, ""},
        {"a bad second entry keeps the first", Hex("04 00 04 00 04 00 02 04 01 64 02 01 10 01 5a 01 01"),
         {threeParts[0]}, nullptr},
        {"level above 100, disconnected, undefined", Hex("04 00 04 00 04 00 02 02 00 c8 04 00 04 00 1e 00 00"),
         {Battery(T::Right, 100, false, S::Disconnected), Battery(T::Left, 30, false, S::Connected)},
         "DBG AapBatteryWatcher: Right  200 Disconnected Left   30 Undefined \n"},
        {"other opcode", Hex("04 00 04 00 05 00 01 01 00 32 01"), {}, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string output;
        auto fired = Feed<AapBatteryWatcher, std::vector<DeviceBatteryData>>(c.packet, &output);
        // A packet that parses fires exactly one event carrying the whole list, not one event per
        // entry.
        if (c.records.empty())
        {
            EXPECT_TRUE(fired.empty());
        }
        else
        {
            ASSERT_EQ(fired.size(), 1u);
            EXPECT_EQ(fired[0], c.records);
        }
        if (c.logged != nullptr)
        {
            EXPECT_EQ(output, c.logged);
        }
    }
}

TEST(AapFwInfoWatcher, Texts)
{
    struct Case
    {
        const char* name;
        Bytes packet;
        std::vector<std::string> fields; // name first; empty: nothing fired
    };
    // Bytes 5 to 8 are skipped. From byte 9, text up to the first NUL is skipped too (78 here).
    // After that, NUL-separated fields fill the AapFwInfo members in order, and a missing final
    // NUL still ends the last field. Nothing fires when byte 9 has no NUL after it, when no field
    // follows, or when the first field (the name) is empty. Later empty fields are kept.
    const std::vector<Case> cases = {
        {"two fields", Hex("04 00 04 00 1d 00 00 00 00 78 00 41 00 42 00"), {"A", "B"}},
        {"no final NUL", Hex("04 00 04 00 1d 00 00 00 00 78 00 41"), {"A"}},
        {"no NUL from byte 9", Hex("04 00 04 00 1d 00 00 00 00 78 41"), {}},
        {"empty name", Hex("04 00 04 00 1d 00 00 00 00 78 00 00 41 00"), {}},
        {"NUL in bytes 5 to 8 changes nothing", Hex("04 00 04 00 1d 00 00 00 00 78 00 41 00 42 00"), {"A", "B"}},
        {"NUL among 5 to 8 with text", Hex("04 00 04 00 1d 41 00 41 00 78 00 41 00"), {"A"}},
        {"nothing after the skipped text", Hex("04 00 04 00 1d 00 00 00 00 78 00"), {}},
        {"nine bytes", Hex("04 00 04 00 1d 00 00 00 00"), {}},
        {"other opcode", Hex("04 00 04 00 1e 00 00 00 00 78 00 41 00"), {}},
        {"eleven fields, the rest ignored",
         Hex("04 00 04 00 1d 00 00 00 00 78 00 61 00 62 00 63 00 64 00 65 00 66 00 67 00 68 00 69 00 6a 00 6b 00 6c "
             "00 6d"),
         {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}},
        {"empty middle field", Hex("04 00 04 00 1d 00 00 00 00 00 41 00 00 43 44"), {"A", "", "CD"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string output;
        auto fired = Feed<AapFwInfoWatcher, AapFwInfo>(c.packet, &output);
        if (c.fields.empty())
        {
            EXPECT_TRUE(fired.empty());
            EXPECT_EQ(output, "");
            continue;
        }
        ASSERT_EQ(fired.size(), 1u);
        const AapFwInfo& info = fired[0];
        // This order is the order in which fields are read from the packet. In the eleven-field
        // case, the twelfth and thirteenth fields ("l", "m") have no member and are dropped.
        const std::vector<std::string> got = {info.name,     info.modelNumber,      info.manufacturer,
                                              info.serialNumber, info.version1,     info.version2,
                                              info.hardwareRevision, info.updaterIdentifier, info.leftSerialNumber,
                                              info.rightSerialNumber, info.version3};
        for (size_t i = 0; i < got.size(); ++i)
        {
            // A member past the packet's last field must be an empty string.
            EXPECT_EQ(got[i], i < c.fields.size() ? c.fields[i] : "") << "field " << i;
        }
        EXPECT_EQ(output, "DBG AapFwInfoWatcher: " + AapFwInfoToText(info) + "\n");
    }
    // A fixed struct pins the exact labels and spacing of the text form, which the table cases
    // only compare against itself.
    AapFwInfo info{"AirPods", "A2084", "Maker", "S1", "1.0", "2.0", "HW", "U", "L", "R", "3.0"};
    EXPECT_EQ(AapFwInfoToText(info),
              "Name: AirPods Model number: A2084 Manufacturer: Maker Serial number: S1 Version 1: 1.0 Version 2: 2.0 "
              "Hardware revision: HW Updater identifier: U Left serial number: L Right serial number: R Version 3: 3.0");
}

TEST(AapPrivateKeysWatcher, Records)
{
    const Bytes irk = Sequence(0x11, 16);
    const Bytes enc = Sequence(0x93, 16);
    const Bytes irk2 = Sequence(0x40, 16);
    const Bytes head = Hex("04 00 04 00 31 00");
    // Each key record is type, 00, length, 00, then the key bytes, so the length is a single byte.
    auto record = [](uint8_t type, const Bytes& key) {
        return Concat({type, 0x00, static_cast<uint8_t>(key.size()), 0x00}, key);
    };
    struct Case
    {
        const char* name;
        Bytes packet;
        bool fires;
        Bytes expectedIrk;
    };
    // Type 1 supplies the identity key and type 4 the encryption key. The event fires only when
    // both are present, in either order. A later type-1 record replaces the first. A type-2 record
    // ends the walk. A record whose header or key runs past the end drops the whole packet, as
    // does an empty key. Keys shorter than 16 bytes are passed on unchanged.
    const std::vector<Case> cases = {
        {"both keys", Concat(Concat(Concat(head, {2}), record(1, irk)), record(4, enc)), true, irk},
        {"encryption key first", Concat(Concat(Concat(head, {2}), record(4, enc)), record(1, irk)), true, irk},
        {"count 1 reads only the first", Concat(Concat(Concat(head, {1}), record(1, irk)), record(4, enc)), false, {}},
        {"count 0", Concat(Concat(Concat(head, {0}), record(1, irk)), record(4, enc)), false, {}},
        {"type 2 first stops the walk",
         Concat(Concat(Concat(Concat(head, {3}), record(2, irk)), record(1, irk)), record(4, enc)), false, {}},
        {"a second identity key replaces the first",
         Concat(Concat(Concat(Concat(head, {3}), record(1, irk)), record(1, irk2)), record(4, enc)), true, irk2},
        {"key running past the end", Concat(Concat(Concat(head, {2}), record(1, irk)),
                                            Bytes{4, 0, 16, 0, 1, 2, 3}), false, {}},
        {"header cut short", Concat(Concat(Concat(head, {2}), record(1, irk)), Bytes{4, 0, 16}), false, {}},
        {"empty key", Concat(Concat(Concat(head, {2}), record(1, irk)), record(4, {})), false, {}},
        {"short keys are passed on", Concat(Concat(Concat(head, {2}), record(1, {1, 2})), record(4, {3})), true, {1, 2}},
        {"six bytes", Hex("04 00 04 00 31 00"), false, {}},
        {"other opcode", Concat(Concat(Concat(Hex("04 00 04 00 30 00"), {2}), record(1, irk)), record(4, enc)), false,
         {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string output;
        auto fired = Feed<AapPrivateKeysWatcher, AapPrivateKeysArgs>(c.packet, &output);
        // ASSERT stops the case before fired[0] is read when the count is wrong.
        ASSERT_EQ(fired.size(), c.fires ? 1u : 0u);
        if (c.fires)
        {
            EXPECT_EQ(fired[0].irk, c.expectedIrk);
            EXPECT_FALSE(fired[0].enc.empty());
            EXPECT_EQ(output, "DBG AapPrivateKeysWatcher: Successfully got IRC and ENC keys\n");
        }
        else
        {
            EXPECT_EQ(output, "");
        }
    }
}

// Every form a run of key bytes could take in a log line.
static void ExpectNoKeyMaterial(const std::string& output, const Bytes& key)
{
    // Hex and decimal digits are pulled out of the whole line, so a run split by spaces or other
    // text is still found. For example, bytes 9b 7d 39 are sought as "9b7d39" and as "15512557".
    std::string hexOnly;
    std::string digitsOnly;
    for (char ch : output)
    {
        if (std::isxdigit(static_cast<unsigned char>(ch)))
            hexOnly += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (std::isdigit(static_cast<unsigned char>(ch)))
            digitsOnly += ch;
    }
    // Every 3-byte window is checked, 14 for a 16-byte key. For a key under 3 bytes, i + 3 <= size
    // is false at once, so nothing is checked and the size_t subtraction is avoided.
    for (size_t i = 0; i + 3 <= key.size(); ++i)
    {
        char hex[16];
        std::snprintf(hex, sizeof(hex), "%02x%02x%02x", key[i], key[i + 1], key[i + 2]);
        EXPECT_EQ(hexOnly.find(hex), std::string::npos) << "hex run at " << i;
        std::string decimal = std::to_string(key[i]) + std::to_string(key[i + 1]) + std::to_string(key[i + 2]);
        EXPECT_EQ(digitsOnly.find(decimal), std::string::npos) << "decimal run at " << i;
        std::string raw(key.begin() + static_cast<std::ptrdiff_t>(i), key.begin() + static_cast<std::ptrdiff_t>(i + 3));
        EXPECT_EQ(output.find(raw), std::string::npos) << "raw run at " << i;
    }
}

TEST(AapPrivateKeysWatcher, KeyBytesNeverReachTheLog)
{
    const Bytes irk = Hex("9b 7d 39 0a a6 10 10 34 05 ad c8 57 a3 34 02 ec");
    const Bytes enc = Hex("e7 5f 21 c3 8d 14 b9 62 f0 3a 4e 99 d1 07 bc 58");
    // Two records follow the count of 02. The identity key has a header of 01 00 10 00 (type 1,
    // length 16) and the encryption key a header of 04 00 10 00.
    Bytes packet = Concat(Concat(Hex("04 00 04 00 31 00 02 01 00 10 00"), irk), Concat(Hex("04 00 10 00"), enc));

    AapPrivateKeysWatcher watcher;
    std::vector<AapPrivateKeysArgs> fired;
    // Subscribing directly, rather than through Feed, lets one watcher process the packet twice.
    watcher.ValueReceived.Subscribe([&](unsigned long, AapPrivateKeysArgs keys) { fired.push_back(keys); });
    std::string output;
    {
        OutputCapture capture{HushwaverCore::LogLevel::Trace}; // at Trace: everything that could be logged is
        watcher.ProcessData(packet);
        // The second call must fire and log just like the first, as the two events and two
        // identical lines below require.
        watcher.ProcessData(packet);
        // The output is copied while the capture is still in scope.
        output = capture.Out();
    }
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(fired[0].irk, irk);
    EXPECT_EQ(fired[0].enc, enc);
    EXPECT_EQ(output, "DBG AapPrivateKeysWatcher: Successfully got IRC and ENC keys\n"
                      "DBG AapPrivateKeysWatcher: Successfully got IRC and ENC keys\n");
    // The exact-match check above already fixes the text, and these scans also catch any key in
    // hex, decimal or raw form.
    ExpectNoKeyMaterial(output, irk);
    ExpectNoKeyMaterial(output, enc);
}

TEST(AapEarDetectionWatcher, States)
{
    struct Case
    {
        const char* packet;
        bool fires;
        AapEarDetectionArgs args;
        const char* logged;
    };
    // Bytes 6 and 7 are the two ear states, and 0 to 3 name InEar, OutEar, InCase and
    // _InClosedCase. A value of 4 in either byte, a missing byte 7 or opcode 07 fires nothing,
    // while a trailing extra byte is ignored.
    const std::vector<Case> cases = {
        {"04 00 04 00 06 00 00 01", true, {0, 1}, "DBG AapEarDetectionWatcher: earOne: InEar earTwo: OutEar\n"},
        {"04 00 04 00 06 00 02 03 ff", true, {2, 3},
         "DBG AapEarDetectionWatcher: earOne: InCase earTwo: _InClosedCase\n"},
        {"04 00 04 00 06 00 04 00", false, {}, ""},
        {"04 00 04 00 06 00 00 04", false, {}, ""},
        {"04 00 04 00 06 00 00", false, {}, ""},
        {"04 00 04 00 07 00 00 01", false, {}, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.packet);
        std::string output;
        auto fired = Feed<AapEarDetectionWatcher, AapEarDetectionArgs>(Hex(c.packet), &output);
        ASSERT_EQ(fired.size(), c.fires ? 1u : 0u);
        if (c.fires)
        {
            EXPECT_EQ(fired[0], c.args);
        }
        // The log is compared in every case, so a packet that is dropped must also log nothing.
        EXPECT_EQ(output, c.logged);
    }
}
