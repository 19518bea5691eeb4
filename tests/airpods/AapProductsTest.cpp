/*
 * Tests the product predicates. IsAapDevice needs vendor 0x004c and a listed product id. The
 * animation and adaptive noise-control sets are compared with their expected lists across all
 * 65536 ids. GetAapAncModes adds Adaptive only for an adaptive model.
 */
#include "airpods/AapProducts.h"

#include <gtest/gtest.h>

using namespace HushwaverCore;

TEST(AapProducts, IsAapDevice)
{
    struct Case
    {
        uint16_t vendor;
        uint16_t product;
        bool expected;
    };
    // The vendor must match exactly, and product ids next to listed ones, 0 and 0xffff are all
    // refused.
    const std::vector<Case> cases = {
        {0x004c, 0x2014, true},  {0x004d, 0x2014, false}, {0x0000, 0x2014, false}, {0x104c, 0x2014, false},
        {0x004c, 0x2004, false}, {0x004c, 0x2007, false}, {0x004c, 0x2015, false}, {0x004c, 0x2039, false},
        {0x004c, 0x2001, false}, {0x004c, 0x2038, true},  {0x004c, 0x2002, true},  {0x004c, 0x0000, false},
        {0x004c, 0xffff, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsAapDevice(c.vendor, c.product), c.expected) << std::hex << c.vendor << " " << c.product;
    for (uint16_t id : AapProductIds)
        EXPECT_TRUE(IsAapDevice(0x004c, id)) << std::hex << id;
}

TEST(AapProducts, IsAnimationModelMatchesItsTableOverTheWholeIdSpace)
{
    const std::vector<uint16_t> animation = {0x2002, 0x200a, 0x200b, 0x200e, 0x200f, 0x2011, 0x2012,
                                             0x2013, 0x2014, 0x2016, 0x2019, 0x201b, 0x201d, 0x201f,
                                             0x2024, 0x2027, 0x202d, 0x202f, 0x2030, 0x2036};
    // The counter is 32-bit because a uint16_t would wrap from 0xffff to 0 and never end the loop.
    for (uint32_t id = 0; id <= 0xffff; ++id)
    {
        bool expected = std::find(animation.begin(), animation.end(), id) != animation.end();
        // ASSERT stops at the first mismatch instead of reporting thousands of them.
        ASSERT_EQ(IsAnimationModel(static_cast<uint16_t>(id)), expected) << std::hex << id;
        if (expected)
        {
            ASSERT_TRUE(IsAapDevice(0x004c, static_cast<uint16_t>(id)));
        }
    }
    // These ids are devices but not animation models, so the animation set is a strict subset of
    // the devices.
    for (uint16_t id : {0x2017, 0x200d, 0x2025, 0x2026})
    {
        EXPECT_FALSE(IsAnimationModel(id));
        EXPECT_TRUE(IsAapDevice(0x004c, id));
    }
}

TEST(AapProducts, AdaptiveAncModelsAndModes)
{
    const std::vector<uint16_t> adaptive = {0x2014, 0x201b, 0x2024, 0x2027, 0x202d, 0x2030, 0x2036};
    for (uint32_t id = 0; id <= 0xffff; ++id)
    {
        bool expected = std::find(adaptive.begin(), adaptive.end(), id) != adaptive.end();
        ASSERT_EQ(IsAdaptiveAncModel(static_cast<uint16_t>(id)), expected) << std::hex << id;
    }
    using M = AapAncMode;
    EXPECT_EQ(GetAapAncModes(0x200f), (std::vector<M>{M::Off, M::NoiseCancellation, M::Transparency}));
    EXPECT_EQ(GetAapAncModes(0x2036), (std::vector<M>{M::Off, M::NoiseCancellation, M::Transparency, M::Adaptive}));
    // An unknown id such as 0 gets the three basic modes.
    EXPECT_EQ(GetAapAncModes(0x0000), (std::vector<M>{M::Off, M::NoiseCancellation, M::Transparency}));
}
