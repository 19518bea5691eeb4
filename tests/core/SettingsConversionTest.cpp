/*
 * Checks the conversions between TOML tables and JSON values that the settings code uses, in both
 * directions. TOML to JSON is compared as compact text from ToJsonText, so key order and number
 * kinds show in the expected strings. JSON to TOML is compared as whole tables against a parsed
 * expected document. Further cases pin how nulls, binary values, non-object roots and unsigned
 * overflow are handled, and how deep a JSON value may nest before a conversion throws
 * std::invalid_argument, including a value nested 100000 levels deep.
 */
#include "core/SettingsConversion.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/JsonText.h"

using namespace HushwaverCore;
using nlohmann::json;

namespace
{
// Parses text as a TOML document; malformed text throws and fails the calling test.
toml::table ParseToml(const std::string& text)
{
    return toml::parse(text);
}

// The TOML text of a table, for comparing whole converted documents.
std::string TomlText(const toml::table& table)
{
    // Streaming a table prints it in the library's own TOML layout, not the layout of any text it
    // was parsed from.
    std::ostringstream out;
    out << table;
    return out.str();
}

TEST(SettingsConversion, TomlToJson)
{
    // One table-driven case: the name labels failures, and json is the exact compact text
    // ToJsonText must produce.
    struct Case
    {
        const char* name;
        const char* toml;
        const char* json;
    };
    // The expected texts show the rules: TOML dates and times become null, hex 0x10 becomes 16,
    // whole floats keep ".0", and object keys sort by byte value, so "B" (0x42) comes before "a"
    // (0x61) and "b".
    const std::vector<Case> cases = {
        {"defaults", "[hushwaver]\nanimation = true\nlogLevel = 20\n", R"({"hushwaver":{"animation":true,"logLevel":20}})"},
        {"mixed array", "a = [1, \"a\", 2.5]", R"({"a":[1,"a",2.5]})"},
        {"empty array and table", "a = []\n[t]\n", R"({"a":[],"t":{}})"},
        {"dates and times are null", "d = 1979-05-27T07:32:00Z\nl = 1979-05-27\nt = 07:32:00", R"({"d":null,"l":null,"t":null})"},
        {"array of tables", "a = [{x = 1}, {y = \"z\"}]", R"({"a":[{"x":1},{"y":"z"}]})"},
        {"64-bit integers", "big = 9223372036854775807\nsmall = -9223372036854775808\nhex = 0x10",
         R"({"big":9223372036854775807,"hex":16,"small":-9223372036854775808})"},
        {"floats keep their kind", "f = 5.0\ng = -0.5", R"({"f":5.0,"g":-0.5})"},
        {"nested tables", "[a.b.c]\nd = false", R"({"a":{"b":{"c":{"d":false}}}})"},
        {"keys in byte order", "b = 1\nB = 2\na = 3", R"({"B":2,"a":3,"b":1})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ToJsonText(TomlTableToJson(ParseToml(c.toml))), c.json) << c.name;
}

TEST(SettingsConversion, TomlNodeToJsonBothForms)
{
    // TomlNodeToJson has a reference form and a pointer form; both map integers to JSON integers
    // and dates to null, and a null pointer gives JSON null.
    toml::table table = ParseToml("i = 7\ns = \"x\"\nd = 2024-01-02");
    EXPECT_EQ(TomlNodeToJson(*table.get("i")), json(7));
    // Equality alone cannot show the kind, since a JSON integer 7 and a float 7.0 compare equal;
    // this checks the integer kind directly.
    EXPECT_TRUE(TomlNodeToJson(*table.get("i")).is_number_integer());
    EXPECT_EQ(TomlNodeToJson(table.get("s")), json("x"));
    EXPECT_TRUE(TomlNodeToJson(table.get("d")).is_null());
    EXPECT_TRUE(TomlNodeToJson(static_cast<const toml::node*>(nullptr)).is_null());
}

TEST(SettingsConversion, JsonToToml)
{
    struct Case
    {
        const char* name;
        const char* json;
        const char* toml; // expected document, as TOML text
    };
    // Each expected TOML text is parsed and compared by value, so its quoting and key order do not
    // matter. Nulls vanish both as members and as array elements, and 18446744073709551615
    // (2^64-1) lands in a signed 64-bit integer as -1.
    const std::vector<Case> cases = {
        {"null members and elements are skipped", R"({"a":1,"b":null,"c":[true,null,3]})", "a = 1\nc = [ true, 3 ]"},
        {"largest unsigned wraps to -1", R"({"u":18446744073709551615})", "u = -1"},
        {"integer stays integer", R"({"i":5})", "i = 5"},
        {"float stays float", R"({"f":5.0})", "f = 5.0"},
        {"strings and booleans", R"({"s":"text","t":true,"f":false})", "f = false\ns = 'text'\nt = true"},
        {"empty object", "{}", ""},
        {"empty array", R"({"a":[]})", "a = []"},
        {"nested objects", R"({"x":{"y":{"z":-3}}})", "[x.y]\nz = -3"},
        {"array of objects", R"({"a":[{"k":1},{"k":2}]})", "a = [ { k = 1 }, { k = 2 } ]"},
    };
    for (const auto& c : cases)
    {
        toml::table converted = JsonObjectToTomlTable(json::parse(c.json));
        toml::table expected = ParseToml(c.toml);
        // Tables are compared with ==, and both are printed through TomlText only when they
        // differ.
        EXPECT_TRUE(converted == expected) << c.name << ": got\n" << TomlText(converted) << "\nwanted\n" << TomlText(expected);
    }

    // Kinds, not just text: 5 is an integer, 5.0 a double, the wrapped value an integer.
    toml::table kinds = JsonObjectToTomlTable(json::parse(R"({"i":5,"f":5.0,"u":18446744073709551615})"));
    EXPECT_TRUE(kinds.get("i")->is_integer());
    EXPECT_TRUE(kinds.get("f")->is_floating_point());
    EXPECT_EQ(kinds.get("u")->value<int64_t>(), -1);

    // Integers from JSON carry no format hints: they are written in decimal.
    toml::table big = JsonObjectToTomlTable(json::parse(R"({"n":255})"));
    EXPECT_EQ(TomlText(big), "n = 255");
}

TEST(SettingsConversion, JsonArrayToTomlArray)
{
    // Six elements go in: the two top-level nulls drop out, the object loses its only member and
    // the inner array its only element, leaving four elements whose indices close up.
    toml::array array = JsonArrayToTomlArray(json::parse(R"([null, 1, null, "a", {"b":null}, [null]])"));
    ASSERT_EQ(array.size(), 4u) << "skipped elements leave no gap";
    EXPECT_EQ(array[0].value<int64_t>(), 1);
    EXPECT_EQ(array[1].value<std::string>(), "a");
    ASSERT_TRUE(array[2].is_table());
    EXPECT_TRUE(array[2].as_table()->empty());
    ASSERT_TRUE(array[3].is_array());
    EXPECT_TRUE(array[3].as_array()->empty());

    // An empty JSON array converts to an empty TOML array, not an error.
    EXPECT_TRUE(JsonArrayToTomlArray(json::array()).empty());
}

TEST(SettingsConversion, BinaryValuesAreSkipped)
{
    // json::binary holds bytes that TOML has no kind for; that member is dropped while its sibling
    // survives.
    json object = json::object();
    object["bin"] = json::binary({1, 2, 3});
    object["keep"] = 1;
    toml::table table = JsonObjectToTomlTable(object);
    EXPECT_FALSE(table.contains("bin"));
    EXPECT_TRUE(table.contains("keep"));
}

TEST(SettingsConversion, RoundTripKeepsValuesAndKinds)
{
    // Covers integers, a float, a string, a bool, nested tables and an empty array inside an
    // array, so each kind must come back as it went in.
    const char* text = R"({"a":[1,2.5,"s",false,{"n":{"m":[[]]}}],"b":{"c":-7}})";
    json original = json::parse(text);
    EXPECT_EQ(TomlTableToJson(JsonObjectToTomlTable(original)), original);
}

TEST(SettingsConversion, JsonToTomlTableWantsAnObject)
{
    // Every non-object root kind is tried: array, number, string, null and boolean.
    for (const char* text : {"[1]", "1", "\"x\"", "null", "true"})
    {
        try
        {
            JsonToTomlTable(json::parse(text));
            ADD_FAILURE() << text << " was accepted";
        }
        catch (const std::invalid_argument& error)
        {
            EXPECT_STREQ(error.what(), "JSON root must be an object") << text;
        }
    }
    // An object root converts normally.
    EXPECT_EQ(JsonToTomlTable(json::parse(R"({"k":"v"})")).get("k")->value<std::string>(), "v");
}

// Builds a value nested `depth` levels deep: alternating arrays and objects
// around the scalar 1, so both kinds of container are counted.
json Nested(size_t depth)
{
    json value = 1;
    // Level 0 wraps in an array, level 1 in an object, and so on: Nested(2) is {"k":[1]}, two
    // containers deep, and Nested(0) is the bare scalar.
    for (size_t level = 0; level < depth; ++level)
        value = level % 2 == 0 ? json::array({std::move(value)}) : json{{"k", std::move(value)}};
    return value;
}

// An object nested `depth` levels deep.
json NestedObject(size_t depth)
{
    // The outer object adds one level, so NestedObject(64) is 64 containers deep.
    json value = Nested(depth - 1);
    return json{{"k", std::move(value)}};
}

TEST(SettingsConversion, DepthLimit)
{
    // Depth counts containers: a scalar is 0, an empty array 1, {"a":[1]} 2, and a value exceeds a
    // limit only when its depth is greater than that limit.
    EXPECT_FALSE(JsonDepthExceeds(json(1), 0));
    EXPECT_TRUE(JsonDepthExceeds(json::array(), 0));
    EXPECT_FALSE(JsonDepthExceeds(json::array(), 1));
    EXPECT_TRUE(JsonDepthExceeds(json::parse(R"({"a":[1]})"), 1));
    EXPECT_FALSE(JsonDepthExceeds(json::parse(R"({"a":[1]})"), 2));
    EXPECT_TRUE(JsonDepthExceeds(json::parse(R"([1, [2, [3]], 4])"), 2)) << "a deep element anywhere counts";

    // These two lines fix MaxSettingsJsonDepth at 64: 64 levels pass and 65 fail.
    EXPECT_FALSE(JsonDepthExceeds(Nested(64), MaxSettingsJsonDepth));
    EXPECT_TRUE(JsonDepthExceeds(Nested(65), MaxSettingsJsonDepth));

    // The conversions accept exactly what the check accepts.
    EXPECT_NO_THROW(JsonObjectToTomlTable(NestedObject(64)));
    EXPECT_THROW(JsonObjectToTomlTable(NestedObject(65)), std::invalid_argument);
    // The outer array counts as one level, so wrapping Nested(63) gives 64 and passes, while
    // Nested(64) gives 65 and throws.
    EXPECT_NO_THROW(JsonArrayToTomlArray(json::array({Nested(63)})));
    EXPECT_THROW(JsonArrayToTomlArray(json::array({Nested(64)})), std::invalid_argument);
    EXPECT_THROW(JsonToTomlTable(NestedObject(65)), std::invalid_argument);

    // A converted value at the limit is still a TOML document the parser reads back.
    toml::table deepest = JsonObjectToTomlTable(NestedObject(64));
    // The 64-level table goes two tables deeper inside a document and is printed; parsing that
    // text back must not throw.
    std::string text = TomlText(toml::table{{"section", toml::table{{"key", deepest}}}});
    EXPECT_NO_THROW(toml::parse(text));
}

TEST(SettingsConversion, HostileDepthIsRefusedWithoutRecursingIntoIt)
{
    // Far deeper than any stack would survive if walked recursively.
    // (Parsed in place: copying such a value would itself recurse.)
    const size_t depth = 100000;
    // Builds {"a":[[...]]} with 100000 opening and 100000 closing brackets.
    std::string text = "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
    json value = json::parse(text);
    EXPECT_TRUE(JsonDepthExceeds(value, MaxSettingsJsonDepth));
    EXPECT_THROW(JsonObjectToTomlTable(value), std::invalid_argument);
    // The array member on its own is refused by the array conversion too.
    EXPECT_THROW(JsonArrayToTomlArray(value["a"]), std::invalid_argument);
}
} // namespace
