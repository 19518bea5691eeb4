// How the AirPods capabilities read "selected" from a "SetCapabilities"
// request, and the error lines they leave when it does not fit.

#include "airpods/capabilities/AapSelected.h"

#include <gtest/gtest.h>

#include "rigs/OutputCapture.h"

using namespace HushwaverCore;
using HushwaverRigs::OutputCapture;
using nlohmann::json;

namespace
{
// The one message used whenever selected is missing or not an integer, including when the member
// is not an object.
constexpr const char* NotAnInteger = "ERR Error: pressSpeed::SetFromJson got no value or value is not an integer\n";

// A case expects either a read value or nullopt, and exactly the text logged, which is empty when
// the reader stays silent.
struct IntegerCase
{
    const char* name;
    json capabilities;
    std::optional<int> read;
    std::string logged;
};

// Option filter passed to the reader. Within -2..6 it leaves -2, 0, 2, 4 and 6.
bool IsEven(int value)
{
    return value % 2 == 0;
}
} // namespace

TEST(AapSelected, IntegersInRange)
{
    const auto unexpected = [](const std::string& number) {
        return "ERR Error: pressSpeed::SetFromJson got unexpected option: " + number + "\n";
    };
    // 3 lies inside -2..6 but is odd, so it is an unexpected option just like the out-of-range
    // values. A request without a pressSpeed member, or one whose capabilities are not an object,
    // is not for this capability and is passed over silently.
    const std::vector<IntegerCase> cases = {
        {"lowest", {{"pressSpeed", {{"selected", -2}}}}, -2, ""},
        {"highest, unsigned", {{"pressSpeed", {{"selected", 6u}}}}, 6, ""},
        {"other members are ignored", {{"pressSpeed", {{"selected", 0}, {"extra", "x"}}}, {"anc", 5}}, 0, ""},
        {"below", {{"pressSpeed", {{"selected", -3}}}}, std::nullopt, unexpected("-3")},
        {"above", {{"pressSpeed", {{"selected", 7}}}}, std::nullopt, unexpected("7")},
        {"not an option", {{"pressSpeed", {{"selected", 3}}}}, std::nullopt, unexpected("3")},
        // Never wrapped into range: 2^32 + 2 would read as 2, -2^32 as 0.
        {"beyond 32 bits", {{"pressSpeed", {{"selected", 4294967298LL}}}}, std::nullopt, unexpected("4294967298")},
        {"beyond 32 bits, negative", {{"pressSpeed", {{"selected", -4294967296LL}}}}, std::nullopt,
         unexpected("-4294967296")},
        {"largest unsigned", {{"pressSpeed", {{"selected", 18446744073709551614ULL}}}}, std::nullopt,
         unexpected("18446744073709551614")},
        {"whole floating-point number", {{"pressSpeed", {{"selected", 2.0}}}}, std::nullopt, NotAnInteger},
        {"boolean", {{"pressSpeed", {{"selected", true}}}}, std::nullopt, NotAnInteger},
        {"text", {{"pressSpeed", {{"selected", "2"}}}}, std::nullopt, NotAnInteger},
        {"null", {{"pressSpeed", {{"selected", nullptr}}}}, std::nullopt, NotAnInteger},
        {"array", {{"pressSpeed", {{"selected", {2}}}}}, std::nullopt, NotAnInteger},
        {"no selected", {{"pressSpeed", json::object()}}, std::nullopt, NotAnInteger},
        {"member not an object", {{"pressSpeed", 2}}, std::nullopt, NotAnInteger},
        {"no member: not for this capability", {{"anc", {{"selected", 2}}}}, std::nullopt, ""},
        {"capabilities not an object", json::array({2}), std::nullopt, ""},
        {"capabilities null", nullptr, std::nullopt, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Captured at Trace, so any extra line at any level would break the exact comparison.
        OutputCapture capture{LogLevel::Trace};
        // The capability's member name and the name used in its log lines are both pressSpeed
        // here.
        EXPECT_EQ(ReadSelectedInteger(c.capabilities, "pressSpeed", "pressSpeed", -2, 6, IsEven), c.read);
        EXPECT_EQ(capture.Stop(), c.logged);
    }
}

TEST(AapSelected, BooleansInBothWordings)
{
    // The two wordings differ only in the article before "boolean".
    const std::string an = "ERR Error: AapX::SetFromJson got no value or value is not an boolean\n";
    const std::string a = "ERR Error: AapX::SetFromJson got no value or value is not a boolean\n";
    struct Case
    {
        const char* name;
        json capabilities;
        std::optional<bool> read;
        bool logged;
    };
    const std::vector<Case> cases = {
        {"true", {{"x", {{"selected", true}}}}, true, false},
        {"false", {{"x", {{"selected", false}}}}, false, false},
        {"one is not true", {{"x", {{"selected", 1}}}}, std::nullopt, true},
        {"text", {{"x", {{"selected", "true"}}}}, std::nullopt, true},
        {"no selected", {{"x", json::object()}}, std::nullopt, true},
        {"member not an object", {{"x", true}}, std::nullopt, true},
        {"no member", {{"y", {{"selected", true}}}}, std::nullopt, false},
        {"capabilities not an object", "x", std::nullopt, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Every case runs under both wordings and must read the same value.
        for (const auto wording : {AapBooleanWording::AnBoolean, AapBooleanWording::ABoolean})
        {
            OutputCapture capture{LogLevel::Trace};
            EXPECT_EQ(ReadSelectedBoolean(c.capabilities, "x", "AapX", wording), c.read);
            // Only the logged line depends on the wording. The cases with no member or no object
            // stay silent under both.
            EXPECT_EQ(capture.Stop(), !c.logged ? "" : wording == AapBooleanWording::AnBoolean ? an : a);
        }
    }
}
