/*
 * Tests the base capability's JSON form, its reset and its input handling through two small
 * subclasses: one returns a value the test sets, the other keeps the base value. The JSON is null
 * while the capability is unavailable. Once it is available, the JSON is an object with one member
 * named after the capability, holding the value with "readonly" taken from the constructor. Reset
 * clears availability and logs without firing Changed, and the base SetFromJson changes nothing.
 */
#include "devices/Capability.h"

#include <string>

#include <gtest/gtest.h>

using HushwaverCore::Capability;
using nlohmann::json;

namespace
{
// A capability whose value a test sets directly.
class ValueCapability : public Capability
{
public:
    // The value is moved into the public field, and GetValueJson returns that field, so each case
    // controls exactly what the base class wraps.
    ValueCapability(const std::string& name, bool readonly, json value)
        : Capability(name, readonly), value(std::move(value))
    {
    }
    json GetValueJson() const override { return value; }
    json value;
};

// Keeps the base value.
class PlainCapability : public Capability
{
public:
    using Capability::Capability;
};
} // namespace

TEST(Capability, JsonIsNullUntilAvailableThenOneMemberNamedAfterIt)
{
    struct Case
    {
        const char* label;
        bool readonly;
        json value;
        json expected;
    };
    // In the third case the value carries readonly "yes" and the constructor gets false, so the
    // result keeps "selected": 1 and shows "readonly": false.
    const Case cases[] = {
        {"object value", true, {{"single", {{"battery", 80}}}},
         {{"battery", {{"readonly", true}, {"single", {{"battery", 80}}}}}}},
        {"null value becomes an object", false, nullptr, {{"battery", {{"readonly", false}}}}},
        {"a readonly member of the value is replaced", false, {{"readonly", "yes"}, {"selected", 1}},
         {{"battery", {{"readonly", false}, {"selected", 1}}}}},
    };
    for (const auto& c : cases)
    {
        ValueCapability capability("battery", c.readonly, c.value);
        // Availability alone decides whether anything is produced; the value is not consulted yet.
        EXPECT_TRUE(capability.GetAsJson().is_null()) << c.label;
        capability.available = true;
        EXPECT_EQ(capability.GetAsJson(), c.expected) << c.label;
    }

    // With the base value, the member holds only "readonly", as the expected object shows.
    PlainCapability plain("anc", true);
    plain.available = true;
    EXPECT_EQ(plain.GetAsJson(), json({{"anc", {{"readonly", true}}}}));
}

TEST(Capability, ResetMakesItUnavailableLogsAndFiresNothing)
{
    PlainCapability capability("firmwareInfo", true);
    int fired = 0;
    // Counts Changed events; Reset must add none.
    capability.Changed.Subscribe([&](unsigned long, const Capability&) { ++fired; });
    capability.available = true;

    // Reset writes its debug line to stdout, which is captured here and searched below.
    testing::internal::CaptureStdout();
    capability.Reset();
    const std::string log = testing::internal::GetCapturedStdout();

    EXPECT_FALSE(capability.available);
    EXPECT_TRUE(capability.GetAsJson().is_null());
    EXPECT_NE(log.find("DBG Capability: firmwareInfo was reset"), std::string::npos) << log;
    EXPECT_EQ(fired, 0);
}

TEST(Capability, BaseSetFromJsonIgnoresEveryInput)
{
    PlainCapability capability("anc", false);
    int fired = 0;
    capability.Changed.Subscribe([&](unsigned long, const Capability&) { ++fired; });
    // Four inputs: an empty object, a member named after the capability, null and a bare string.
    for (const json& input : {json::object(), json({{"anc", {{"selected", 2}}}}), json(nullptr), json("anc")})
        capability.SetFromJson(input);
    EXPECT_FALSE(capability.available);
    EXPECT_EQ(fired, 0);
}
