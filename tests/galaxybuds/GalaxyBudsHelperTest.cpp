/*
 * Table-driven tests pin down how GalaxyBudsHelper picks an earbud model. FindModel works from
 * advertised service UUIDs and the device name, GetModelById covers the whole 16-bit id space, and
 * GetModelByName reads model names. HasGalaxyServiceUuid and the per-model GetRfcommUuid are
 * checked as well. Each FindModel case runs under an output capture at Debug level, so any line
 * the helper logs is compared along with its result. Models are compared as uint16_t values, so
 * the expectations read as plain numbers.
 */
#include "galaxybuds/GalaxyBudsHelper.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bluetooth/ServiceUuids.h"
#include "rigs/OutputCapture.h"

using namespace HushwaverCore;
namespace Helper = HushwaverCore::GalaxyBudsHelper;

namespace
{
// Prefix of a colour UUID. FindModel reads the characters after it as a hex id, so Colour + "0147"
// names id 0x0147, which the id table below maps to model 6.
const std::string Colour = "d908aab5-7a90-4cbe-8641-86a553db";

// One FindModel input and its expected outcome. logged defaults to empty, so cases that log
// nothing can leave it off.
struct FindModelCase
{
    const char* name;
    std::vector<std::string> uuids;
    std::string deviceName;
    uint16_t model;
    std::string id;
    std::string logged = ""; // the one line logged, if any
};

TEST(GalaxyBudsHelper, FindModel)
{
    // A colour UUID counts only when a Galaxy service UUID is also listed, in either order, and
    // only the first colour UUID is tried. Four hex digits that map to a known id win over the
    // name. A rest of another length logs an error, and any failed colour lookup falls back to the
    // name. With the service and no colour UUID, the name is ignored: the result is 5, or 6 when
    // hands-free and stream control are both listed. Without the service, only the name counts.
    const std::vector<FindModelCase> cases = {
        {"name Buds+", {}, "Samsung Galaxy Buds+ (user)", 2, ""},
        {"name Buds2", {}, "Galaxy Buds2 (user)", 5, ""},
        {"name Buds2 Pro before Buds2", {}, "Samsung Galaxy Buds2 Pro (user))", 6, ""},
        {"name Buds3", {}, "Galaxy Buds3 (user)", 9, ""},
        {"name Buds3 Pro", {}, "Samsung Galaxy Buds3 Pro (user)", 10, ""},
        {"no uuids no name", {}, "", 0, ""},
        {"colour id Buds2 Pro", {Colour + "0147", GalaxyBudsServiceUuid}, "", 6, "0147"},
        {"colour id Buds3 Pro", {Colour + "0154", GalaxyBudsServiceUuid}, "", 10, "0154"},
        {"colour id beats the name", {GalaxyBudsServiceUuid, Colour + "0101"}, "Galaxy Buds3 (x)", 1, "0101"},
        {"upper-case colour id comes back lower-case", {"D908AAB5-7A90-4CBE-8641-86A553DB014A", "2E73A4AD-332D-41FC-90E2-16BEF06523F2"}, "", 7, "014a"},
        {"service only", {GalaxyBudsServiceUuid}, "", 5, ""},
        {"service only ignores the name", {GalaxyBudsServiceUuid}, "Galaxy Buds Live (x)", 5, ""},
        {"service with hands-free and stream control", {GalaxyBudsServiceUuid, HandsFreeServiceUuid, AudioStreamControlServiceUuid}, "", 6, ""},
        {"service with hands-free only", {GalaxyBudsServiceUuid, HandsFreeServiceUuid}, "", 5, ""},
        {"colour without the service is ignored", {Colour + "0147", SerialPortServiceUuid}, "Galaxy Buds Live (x)", 3, ""},
        {"colour rest of 5 falls back to the name", {GalaxyBudsServiceUuid, Colour + "01470"}, "Galaxy Buds Pro", 4, "",
         "ERR Unknown model and color 01470\n"},
        {"colour rest of 3 falls back, no name", {GalaxyBudsServiceUuid, Colour + "014"}, "", 0, "",
         "ERR Unknown model and color 014\n"},
        {"colour rest not hex", {GalaxyBudsServiceUuid, Colour + "01g7"}, "", 0, ""},
        {"colour rest with sign", {GalaxyBudsServiceUuid, Colour + "+101"}, "", 0, ""},
        {"unknown colour id, no name", {GalaxyBudsServiceUuid, Colour + "0999"}, "", 0, ""},
        {"unknown colour id, name", {GalaxyBudsServiceUuid, Colour + "0999"}, "Galaxy Buds FE", 7, ""},
        {"only the first colour uuid is tried", {GalaxyBudsServiceUuid, Colour + "0999", Colour + "0101"}, "", 0, ""},
    };
    for (const auto& c : cases)
    {
        // A fresh capture per case, so a line logged by one case cannot show up in the next.
        HushwaverRigs::OutputCapture log(LogLevel::Debug);
        // FindModel returns the model and the colour id as lower-case text, which is empty
        // whenever the model came from the service set or the name.
        auto [model, id] = Helper::FindModel(c.uuids, c.deviceName);
        EXPECT_EQ(static_cast<uint16_t>(model), c.model) << c.name;
        EXPECT_EQ(id, c.id) << c.name;
        // Stop ends the capture and returns what was logged; it is compared exactly, trailing
        // newline included.
        EXPECT_EQ(log.Stop(), c.logged) << c.name;
    }
}

// Checks GetModelById against a full 65536-entry table: the listed ids give their model and every
// other id gives 0. Each listed id is then run back through FindModel as a colour UUID.
TEST(GalaxyBudsHelper, EveryKnownIdGivesItsModelAndNothingElseDoes)
{
    const std::vector<std::pair<std::vector<uint16_t>, uint16_t>> table = {
        {{0x0101, 0x3800}, 1},
        {{0x0102, 0x0103, 0x0104, 0x0105, 0x0106, 0x0107, 0x0108, 0x0109, 0x010A}, 2},
        {{0x0116, 0x0117, 0x0118, 0x0119, 0x011A, 0x011B, 0x011C}, 3},
        {{0x012A, 0x012B, 0x012C, 0x012D}, 4},
        {{0x0139, 0x013A, 0x013B, 0x013C, 0x013D, 0x013E, 0x013F, 0x0140, 0x0141, 0x3801}, 5},
        {{0x0146, 0x0147, 0x0148}, 6},
        {{0x014A, 0x014B}, 7},
        {{0x0142, 0x0143}, 8},
        {{0x014D, 0x014E}, 9},
        {{0x0154, 0x0155}, 10},
        {{0x015B, 0x015C}, 11},
        {{0x0163, 0x0164}, 12},
        {{0x0167, 0x0168, 0x0169}, 13},
    };
    // Indexed by id, so any id missing from the table expects model 0.
    std::vector<uint16_t> expected(0x10000, 0);
    size_t known = 0;
    for (const auto& [ids, model] : table)
    {
        for (uint16_t id : ids)
        {
            expected[id] = model;
            ++known;
        }
    }
    // Guards the table itself: dropping or adding an id changes this count.
    ASSERT_EQ(known, 50u);
    // The loop variable is uint32_t because a uint16_t one would wrap from 0xFFFF to 0 and never
    // end.
    for (uint32_t id = 0; id <= 0xFFFF; ++id)
        ASSERT_EQ(static_cast<uint16_t>(Helper::GetModelById(static_cast<uint16_t>(id))), expected[id]) << "id " << id;

    // The same ids read from a colour UUID, in either case.
    for (const auto& [ids, model] : table)
    {
        for (uint16_t id : ids)
        {
            // Four hex digits plus the terminator; %04X of a uint16_t always fits in four
            // characters.
            char rest[5];
            std::snprintf(rest, sizeof(rest), "%04X", id);
            // Upper-case digits go in. The returned id is expected in lower case, which is why
            // rest is rewritten with %04x before the comparison.
            auto [found, text] = Helper::FindModel({GalaxyBudsServiceUuid, Colour + rest}, "");
            EXPECT_EQ(static_cast<uint16_t>(found), model) << rest;
            std::snprintf(rest, sizeof(rest), "%04x", id);
            EXPECT_EQ(text, rest);
        }
    }
}

// Matching ignores case, since "GALAXY BUDS (1A2B)" gives 1. The bare "Galaxy Buds" counts only
// when " (" follows it, while longer names such as "Galaxy Buds Pro" match on their own. Anything
// unmatched, including the empty name, gives 0.
TEST(GalaxyBudsHelper, GetModelByName)
{
    const std::vector<std::pair<std::string, uint16_t>> cases = {
        {"GALAXY BUDS (1A2B)", 1},
        {"Galaxy Buds+ (1A2B)", 2},
        {"Galaxy Buds Live (x)", 3},
        {"Galaxy Buds Pro", 4},
        {"Galaxy Buds2", 5},
        {"Galaxy Buds2 Pro", 6},
        {"Galaxy Buds FE", 7},
        {"Galaxy Buds Core", 8},
        {"Galaxy Buds3", 9},
        {"Galaxy Buds3 Pro", 10},
        {"Galaxy Buds3 FE", 11},
        {"Galaxy Buds4", 12},
        {"Galaxy Buds4 Pro", 13},
        {"Galaxy Buds", 0}, // no " (" after it
        {"My headset", 0},
        {"buds", 0},
        {"", 0},
    };
    for (const auto& [name, model] : cases)
        EXPECT_EQ(static_cast<uint16_t>(Helper::GetModelByName(name)), model) << name;
    // GetModelByNameIfAny returns the GalaxyBudsModel enum, so an empty name gives None and a
    // known name gives its named value.
    EXPECT_EQ(Helper::GetModelByNameIfAny(""), GalaxyBudsModel::None);
    EXPECT_EQ(Helper::GetModelByNameIfAny("Galaxy Buds Pro"), GalaxyBudsModel::BudsPro);
}

// Matching is on whole strings, and the upper-case entry still matches. Braces, truncation to 35
// characters or a one-character difference in the last digit all fail, and hands-free plus stream
// control without a Galaxy UUID is not enough.
TEST(GalaxyBudsHelper, HasGalaxyServiceUuid)
{
    const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
        {{}, false},
        {{GalaxyBudsServiceUuid}, true},
        {{"00001101-0000-1000-8000-00805F9B34FB"}, true},
        {{HandsFreeServiceUuid, GalaxyBudsLegacyServiceUuid}, true},
        {{"00001102-0000-1000-8000-00805f9b34fb"}, false}, // legacy text with "fb"
        {{HandsFreeServiceUuid, AudioStreamControlServiceUuid}, false},
        {{"{" + GalaxyBudsServiceUuid + "}"}, false},
        {{GalaxyBudsServiceUuid.substr(0, 35)}, false},
    };
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(Helper::HasGalaxyServiceUuid(cases[i].first), cases[i].second) << "case " << i;
}

// Model 1 has its own UUID. The edges 2 and 4 give the serial port UUID, and 5 and 13 give the
// Galaxy service UUID. Model 0 and anything past 13, up to 0xFFFF, give an empty string.
TEST(GalaxyBudsHelper, GetRfcommUuid)
{
    const std::vector<std::pair<uint16_t, std::string>> cases = {
        {0, ""},
        {1, "00001102-0000-1000-8000-00805f9b34fd"},
        {2, SerialPortServiceUuid},
        {4, SerialPortServiceUuid},
        {5, GalaxyBudsServiceUuid},
        {13, GalaxyBudsServiceUuid},
        {14, ""},
        {0xFFFF, ""},
    };
    // The cast lets out-of-range values such as 0xFFFF reach GetRfcommUuid as a model.
    for (const auto& [model, uuid] : cases)
        EXPECT_EQ(Helper::GetRfcommUuid(static_cast<GalaxyBudsModel>(model)), uuid) << "model " << model;
}
} // namespace
