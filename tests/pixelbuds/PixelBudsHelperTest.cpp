/*
 * Checks the PixelBudsHelper lookups with table-driven cases. FindByVidPid is expected to return
 * the product when three things hold: vendor 224, a product in 0x3003 to 0x3006, and, in the list
 * form, a UUID that matches the service exactly. Otherwise it returns 0. Per product, the test
 * also checks the RFCOMM service UUID and the list of noise-control modes, and SupportsAnc must
 * agree with whether that list is non-empty.
 */
#include "pixelbuds/PixelBudsHelper.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bluetooth/ServiceUuids.h"

using namespace HushwaverCore;
namespace Helper = HushwaverCore::PixelBudsHelper;

namespace
{
// One FindByVidPid row: expected is the product handed back on a match, or 0 when the device is
// not recognised.
struct FindCase
{
    const char* name;
    std::vector<std::string> uuids;
    uint16_t vendor;
    uint16_t product;
    uint16_t expected;
};

TEST(PixelBudsHelper, FindByVidPid)
{
    // Upper-case spelling of the service UUID. The first four rows expect it to match every
    // product, so the lookup must accept this spelling.
    const std::string upper = "25E97FF7-24CE-4C4C-8951-F764A708F7B5";
    // The braces and trailing-character rows expect 0, so the UUID has to match as a whole string,
    // not as a substring.
    const std::vector<FindCase> cases = {
        {"upper-case uuid, 0x3003", {upper}, 224, 0x3003, 0x3003},
        {"upper-case uuid, 0x3004", {upper}, 224, 0x3004, 0x3004},
        {"upper-case uuid, 0x3005", {upper}, 224, 0x3005, 0x3005},
        {"upper-case uuid, 0x3006", {upper}, 224, 0x3006, 0x3006},
        {"among other uuids", {HandsFreeServiceUuid, PixelBudsServiceUuid}, 224, 0x3004, 0x3004},
        {"hands-free only", {HandsFreeServiceUuid}, 224, 0x3003, 0},
        {"no uuids", {}, 224, 0x3003, 0},
        {"vendor 223", {PixelBudsServiceUuid}, 223, 0x3003, 0},
        {"product 0xffff", {PixelBudsServiceUuid}, 224, 0xffff, 0},
        {"product 0x3002", {PixelBudsServiceUuid}, 224, 0x3002, 0},
        {"product 0x3007", {PixelBudsServiceUuid}, 224, 0x3007, 0},
        {"product 0", {PixelBudsServiceUuid}, 224, 0, 0},
        {"uuid in braces", {"{" + PixelBudsServiceUuid + "}"}, 224, 0x3003, 0},
        {"uuid with extra text", {PixelBudsServiceUuid + "0"}, 224, 0x3003, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Helper::FindByVidPid(c.uuids, c.vendor, c.product), c.expected) << c.name;

    // The overload without UUIDs decides on vendor and product alone, so a vendor other than 224
    // gives 0 even for a known product.
    EXPECT_EQ(Helper::FindByVidPid(224, 0x3005), 0x3005);
    EXPECT_EQ(Helper::FindByVidPid(76, 0x3005), 0);
}

TEST(PixelBudsHelper, ServiceAndNoiseControlModesPerProduct)
{
    struct Row
    {
        uint16_t product;
        std::string uuid;
        std::vector<uint8_t> modes;
    };
    // 0x3003 gets the service UUID but no modes, so a product can be recognised yet lack noise
    // control. Products outside 0x3003 to 0x3006 get an empty UUID.
    const std::vector<Row> rows = {
        {0, "", {}},
        {0x3002, "", {}},
        {0x3003, PixelBudsServiceUuid, {}},
        {0x3004, PixelBudsServiceUuid, {1, 3, 2}},
        {0x3005, PixelBudsServiceUuid, {1, 3, 4, 2}},
        {0x3006, PixelBudsServiceUuid, {1, 3, 2}},
        {0x3007, "", {}},
    };
    for (const auto& row : rows)
    {
        EXPECT_EQ(Helper::GetRfcommUuid(row.product), row.uuid) << row.product;
        EXPECT_EQ(Helper::GetAncModes(row.product), row.modes) << row.product;
        EXPECT_EQ(Helper::SupportsAnc(row.product), !row.modes.empty()) << row.product;
    }
}
} // namespace
