/*
 * Appends compact JSON tokens to a caller's string, remembering only whether the next token needs
 * a comma before it. Openers separate and then clear that flag, while closers and scalars set it.
 * Key writes its name through String and clears the flag again, so the value follows the colon
 * directly. Text that needs escaping and ready-made values go through a library serialiser that
 * appends to the same string.
 */
#include "core/JsonWriter.h"

#include <charconv>

namespace HushwaverCore
{
namespace
{
// Text the library would write unchanged between quotes: printable ASCII
// without quote or backslash. Anything else goes through the library, which
// escapes control characters and replaces invalid UTF-8.
bool IsPlain(std::string_view text)
{
    for (unsigned char c : text)
    {
        if (c < 0x20 || c > 0x7e || c == '"' || c == '\\')
            return false;
    }
    return true;
}

template <typename Number>
void AppendNumber(std::string& out, Number value)
{
    // Twenty characters hold the longest 64-bit value of either sign, "-9223372036854775808" or
    // 18446744073709551615, so to_chars always fits.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
    out.append(digits, end);
}
} // namespace

JsonWriter::~JsonWriter() = default;

void JsonWriter::Separate()
{
    if (needsComma)
        out += ',';
    needsComma = true;
}

JsonWriter& JsonWriter::BeginObject()
{
    Separate();
    out += '{';
    needsComma = false;
    return *this;
}

JsonWriter& JsonWriter::EndObject()
{
    out += '}';
    needsComma = true;
    return *this;
}

JsonWriter& JsonWriter::BeginArray()
{
    Separate();
    out += '[';
    needsComma = false;
    return *this;
}

JsonWriter& JsonWriter::EndArray()
{
    out += ']';
    needsComma = true;
    return *this;
}

JsonWriter& JsonWriter::Key(std::string_view name)
{
    String(name);
    out += ':';
    // For example, after Int(1), Key("b") writes ,"b": and the value that follows adds no comma of
    // its own.
    needsComma = false;
    return *this;
}

JsonWriter& JsonWriter::String(std::string_view value)
{
    // Value separates on its own, so String must not separate first.
    if (!IsPlain(value))
        return Value(nlohmann::json(value));
    Separate();
    out += '"';
    out += value;
    out += '"';
    return *this;
}

JsonWriter& JsonWriter::Bool(bool value)
{
    Separate();
    out += value ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::Int(std::int64_t value)
{
    Separate();
    AppendNumber(out, value);
    return *this;
}

JsonWriter& JsonWriter::Unsigned(std::uint64_t value)
{
    Separate();
    AppendNumber(out, value);
    return *this;
}

JsonWriter& JsonWriter::Value(const nlohmann::json& value)
{
    Separate();
    // Made once per writer, the first time it is needed, and reused for every later value.
    if (!serializer)
        serializer = std::make_unique<nlohmann::detail::serializer<nlohmann::json>>(
            nlohmann::detail::output_adapter<char, std::string>(out), ' ', nlohmann::json::error_handler_t::replace);
    serializer->dump(value, false, false, 0);
    return *this;
}
} // namespace HushwaverCore
