// Arbitrary proximity-pairing records, key texts and addresses through the
// advertisement reader and its helpers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "airpods/ProximityPairing.h"

using namespace HushwaverCore;

namespace
{
volatile unsigned sink = 0;

const std::string Enc = "6a1f03c47e92b85d0d3be1a4779c26f0";
const std::string Irk = "9b7d390aa610103405adc857a33402ec";

void Parse(const std::vector<uint8_t>& record, const std::string& enc)
{
    // Bytes 3 and 4, low byte first, give the product id, so the input also picks the model;
    // records under five bytes use 0x200f.
    uint16_t productId = record.size() >= 5 ? static_cast<uint16_t>(record[3] | (record[4] << 8)) : 0x200f;
    auto data = ParseProximityPairing(record, productId, enc);
    if (!data)
        return;
    // A record that parses must hold at most three batteries, each at 0 to 100.
    if (data->batteries.size() > 3)
        __builtin_trap();
    for (const auto& b : data->batteries)
        if (b.level < 0 || b.level > 100)
            __builtin_trap();
    sink = sink + static_cast<unsigned>(ProximityPairingToText(*data).size());
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<uint8_t> bytes(data, data + size);
    const std::string text(reinterpret_cast<const char*>(data), size);

    // The whole input with no key text, then with the fixed key text.
    Parse(bytes, "");
    Parse(bytes, Enc);
    if (size >= 27)
    {
        // The first 27 bytes as the record, the rest as the key text.
        const std::vector<uint8_t> record(bytes.begin(), bytes.begin() + 27);
        Parse(record, text.substr(27));
        Parse(record, Enc);
    }

    const std::vector<uint8_t> hex = HexToBytes(text);
    // HexToBytes must yield (size + 1) / 2 bytes whatever the text holds: 5 characters give 3
    // bytes.
    if (hex.size() != (size + 1) / 2)
        __builtin_trap();

    if (size >= 32)
    {
        const std::vector<uint8_t> block(bytes.begin(), bytes.begin() + 16);
        const std::vector<uint8_t> key(bytes.begin() + 16, bytes.begin() + 32);
        // A 16-byte block under a 16-byte key must decrypt to 16 bytes; the next call passes the
        // input as both block and key, at any length.
        if (AesDecryptBlock(block, key).size() != 16)
            __builtin_trap();
    }
    sink = sink + static_cast<unsigned>(AesDecryptBlock(bytes, bytes).size());

    sink = sink + IsAddressResolvedByIrk(text, Irk);
    // The first 17 characters as the address and the rest as the key text.
    sink = sink + IsAddressResolvedByIrk(text.substr(0, 17), text.size() > 17 ? text.substr(17) : std::string());
    return 0;
}
