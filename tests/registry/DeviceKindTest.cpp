/*
 * Checks DeviceKind::Identify against a table of vendor ids, product ids, service UUIDs and device
 * names, expecting for each the descriptor and model it returns. The cases pin down the order of
 * the checks: AirPods before Galaxy Buds, Galaxy Buds before Pixel Buds, and plain hands-free only
 * when none of these claims the device, with no kind at all otherwise. They also cover the edges:
 * a product id that counts only under one vendor, the last accepted Pixel product, and UUID letter
 * case.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "airpods/AirPodsKind.h"
#include "galaxybuds/GalaxyBudsKind.h"
#include "handsfree/HandsFreeKind.h"
#include "pixelbuds/PixelBudsKind.h"
#include "registry/DeviceKind.h"

using namespace HushwaverCore;

namespace
{
using Kind = const DeviceKindDescriptor*;

const std::string HandsFree = "0000111e-0000-1000-8000-00805f9b34fb";
const std::string SerialPort = "00001101-0000-1000-8000-00805f9b34fb";
const std::string GalaxyService = "2e73a4ad-332d-41fc-90e2-16bef06523f2";
const std::string GalaxyColour0146 = "d908aab5-7a90-4cbe-8641-86a553db0146";
const std::string PixelService = "25e97ff7-24ce-4c4c-8951-f764a708f7b5";
const std::string AudioSink = "0000110b-0000-1000-8000-00805f9b34fb";

// One table row: kind is the expected descriptor, or nullptr when no kind should claim the device,
// and model is 0 wherever the kind has none.
struct IdentifyCase
{
    const char* name;
    uint16_t vendorId;
    uint16_t productId;
    std::vector<std::string> uuids;
    std::string deviceName;
    Kind kind;
    uint16_t model;
};

// A product id alone decides nothing. For example, vendor 76 with product 0x2014 gives AirPods of
// model 0x2014, while the same product under vendor 0x0075 falls through to hands-free with model
// 0. Likewise, Pixel product 0x3006 is accepted, but 0x3007 drops to hands-free.
TEST(DeviceKindTest, FirstMatchingCheckDecides)
{
    const std::vector<IdentifyCase> cases = {
        {"AirPods Pro 2 with hands-free", 76, 0x2014, {HandsFree}, "AirPods", &AirPodsKind, 0x2014},
        {"AirPods product from another vendor", 0x0075, 0x2014, {HandsFree}, "Fake", &HandsFreeKind, 0},
        {"plain hands-free headset", 0x0a12, 0x0001, {AudioSink, HandsFree}, "Headset", &HandsFreeKind, 0},
        {"Apple product outside the AirPods table", 76, 0x1234, {HandsFree}, "Speaker", &HandsFreeKind, 0},
        {"Galaxy service, model unknown, hands-free", 0x0075, 0, {SerialPort, HandsFree}, "Headset",
         &HandsFreeKind, 0},
        {"Galaxy service, model unknown, no hands-free", 0x0075, 0, {SerialPort}, "Headset", nullptr, 0},
        {"Galaxy Buds by colour id", 0x0075, 0, {GalaxyService, GalaxyColour0146, HandsFree}, "Buds",
         &GalaxyBudsKind, 6},
        {"Galaxy Buds by name over the serial port", 0x0075, 0, {SerialPort, HandsFree}, "Galaxy Buds Pro (A1B2)",
         &GalaxyBudsKind, 4},
        {"Galaxy service in upper case", 0x0075, 0, {"2E73A4AD-332D-41FC-90E2-16BEF06523F2"}, "", &GalaxyBudsKind,
         5},
        {"Pixel Buds", 224, 0x3003, {PixelService, HandsFree}, "Pixel Buds", &PixelBudsKind, 0x3003},
        {"Pixel Buds last product", 224, 0x3006, {PixelService}, "Pixel Buds", &PixelBudsKind, 0x3006},
        {"Pixel product above the range, hands-free", 224, 0x3007, {PixelService, HandsFree}, "Pixel",
         &HandsFreeKind, 0},
        {"Pixel service from another vendor", 76, 0x3003, {PixelService}, "Pixel", nullptr, 0},
        {"AirPods checked before Galaxy", 76, 0x2002, {GalaxyService}, "AirPods", &AirPodsKind, 0x2002},
        {"Galaxy checked before Pixel", 224, 0x3004, {GalaxyService, PixelService}, "x", &GalaxyBudsKind, 5},
        {"hands-free UUID in upper case", 0x0a12, 1, {"0000111E-0000-1000-8000-00805F9B34FB"}, "Headset",
         nullptr, 0},
        {"no services", 0, 0, {}, "Keyboard", nullptr, 0},
    };
    // Rows are checked one by one, and each expectation carries the row's name so a failure says
    // which case broke.
    for (const auto& c : cases)
    {
        const DeviceKind kind = DeviceKind::Identify(c.vendorId, c.productId, c.uuids, c.deviceName);
        EXPECT_EQ(kind.descriptor, c.kind) << c.name;
        EXPECT_EQ(kind.model, c.model) << c.name;
    }
}
} // namespace
