#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace HushwaverTests
{
// Bytes written out by hand: "04 00 0a" -> {0x04, 0x00, 0x0a}.
inline std::vector<uint8_t> Hex(const std::string& text)
{
    std::vector<uint8_t> bytes;
    std::istringstream in(text);
    std::string piece;
    while (in >> piece)
        bytes.push_back(static_cast<uint8_t>(std::stoul(piece, nullptr, 16)));
    return bytes;
}

// {0x04, 0x00, 0x0a} -> "04 00 0a", for failure messages.
inline std::string HexText(const std::vector<uint8_t>& bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : bytes)
    {
        if (!text.empty())
            text += ' ';
        text += digits[byte >> 4];
        text += digits[byte & 0x0f];
    }
    return text;
}

inline std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
} // namespace HushwaverTests
