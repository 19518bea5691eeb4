// Text written straight by JsonWriter is byte for byte what the library's
// serialiser makes of the same value.
#include "core/JsonWriter.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "core/JsonText.h"

using HushwaverCore::JsonWriter;
using HushwaverCore::ToJsonText;
using nlohmann::json;

TEST(JsonWriter, WritesWhatTheSerialiserWrites)
{
    // Each case pairs a sequence of writer calls with the json value whose ToJsonText rendering it
    // must equal.
    struct Case
    {
        const char* name;
        std::function<void(JsonWriter&)> write;
        json same;
    };
    // These bytes are not valid UTF-8; the case only requires the writer to handle them exactly as
    // ToJsonText does.
    const std::string invalidUtf8 = "caf\xc3 \xff\xfe end";
    const Case cases[] = {
        {"plain string", [](JsonWriter& w) { w.String("Travel Headset 2"); }, "Travel Headset 2"},
        {"quote, backslash and slash", [](JsonWriter& w) { w.String(R"(a"b\c/d)"); }, R"(a"b\c/d)"},
        {"control characters", [](JsonWriter& w) { w.String("t\tn\nr\rb\bf\fz\x01\x1f"); }, "t\tn\nr\rb\bf\fz\x01\x1f"},
        {"delete and UTF-8", [](JsonWriter& w) { w.String("\x7f caf\xc3\xa9 \xe2\x82\xac"); },
         "\x7f caf\xc3\xa9 \xe2\x82\xac"},
        {"invalid UTF-8 replaced", [&](JsonWriter& w) { w.String(invalidUtf8); }, invalidUtf8},
        {"empty string", [](JsonWriter& w) { w.String(""); }, ""},
        {"numbers and booleans",
         [](JsonWriter& w) {
             // The extremes of int64 and uint64 check that no sign or width is lost, and the
             // uint16 value checks that Unsigned takes narrower types.
             w.BeginArray()
                 .Int(0)
                 .Int(-5)
                 .Int(std::numeric_limits<std::int64_t>::min())
                 .Unsigned(std::numeric_limits<std::uint64_t>::max())
                 .Unsigned(uint16_t{8212})
                 .Bool(true)
                 .Bool(false)
                 .EndArray();
         },
         json::array({0, -5, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(),
                      uint16_t{8212}, true, false})},
        {"empty object and array", [](JsonWriter& w) { w.BeginArray().BeginObject().EndObject().BeginArray().EndArray().EndArray(); },
         json::array({json::object(), json::array()})},
        {"nested members and values",
         [](JsonWriter& w) {
             // The key holds a quote, so keys must be escaped like strings; the calls chain, and
             // the writer adds the commas between members and elements.
             w.BeginObject().Key("a\"key").BeginArray().BeginObject().Key("x").Int(1).Key("y").String("z").EndObject();
             // Value embeds a whole json value in the middle of the array the writer is building,
             // with the same separators as the hand-written object before it.
             w.Value({{"k", {1.5, nullptr, "v"}}}).EndArray();
             w.Key("b").Value(json::object()).Key("c").BeginObject().Key("d").Bool(false).EndObject();
             // A lone invalid byte passed through Value must come out as the serialiser writes it.
             w.Key("e").Value("\xff").EndObject();
         },
         {{"a\"key", {{{"x", 1}, {"y", "z"}}, {{"k", {1.5, nullptr, "v"}}}}},
          {"b", json::object()},
          {"c", {{"d", false}}},
          {"e", "\xff"}}},
    };
    for (const auto& c : cases)
    {
        // The writer appends to an existing string: the prefix shows it keeps what is there and
        // writes nothing before it.
        std::string text = "prefix:";
        JsonWriter writer(text);
        c.write(writer);
        EXPECT_EQ(text, "prefix:" + ToJsonText(c.same)) << c.name;
    }
}
