#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace HushwaverCore
{
// Writes compact JSON straight into a text, byte for byte what ToJsonText
// makes of the same value, without building the value first. The caller
// gives each object's members in ascending byte order of their names, as the
// JSON library keeps them; the writer does not check that.
class JsonWriter
{
public:
    explicit JsonWriter(std::string& out) : out(out) {}
    ~JsonWriter();
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    JsonWriter& BeginObject();
    JsonWriter& EndObject();
    JsonWriter& BeginArray();
    JsonWriter& EndArray();
    JsonWriter& Key(std::string_view name);

    JsonWriter& String(std::string_view value);
    JsonWriter& Bool(bool value);
    JsonWriter& Int(std::int64_t value);
    JsonWriter& Unsigned(std::uint64_t value);
    // A value that exists as a JSON value already, through the library's serialiser.
    JsonWriter& Value(const nlohmann::json& value);

private:
    void Separate();

    std::string& out;
    bool needsComma = false;
    std::unique_ptr<nlohmann::detail::serializer<nlohmann::json>> serializer;
};
} // namespace HushwaverCore
