/*
 * Decodes the proximity-pairing advertisement record of the user's earbuds and checks random
 * addresses against an identity-resolving key. ParseProximityPairing validates the record and
 * reads the model, colour and popup flag. It then tries to decrypt the record's last 16 bytes with
 * the earbuds' key. A block whose first byte passes its check gives exact battery levels;
 * otherwise the coarse nibbles in bytes 6 and 7 are used. AesDecryptBlock and
 * IsAddressResolvedByIrk share AesBlock, a one-block OpenSSL helper, and HexToBytes turns stored
 * keys into bytes.
 */
#include "airpods/ProximityPairing.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include <openssl/evp.h>

#include "airpods/AapProducts.h"
#include "core/Hex.h"

namespace HushwaverCore
{
namespace
{
constexpr size_t RecordLength = 27;
// The encrypted part is bytes 11 to 26, exactly one AES block.
constexpr size_t EncryptedOffset = 11;
constexpr size_t BlockSize = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// One 16-byte block through AES-128 without padding; empty on failure.
std::vector<uint8_t> AesBlock(const EVP_CIPHER* cipher, bool encrypt, const uint8_t* data, const uint8_t* key,
                              const uint8_t* iv)
{
    CipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!context || EVP_CipherInit_ex(context.get(), cipher, nullptr, key, iv, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1)
        return {};
    // The buffer has two blocks of room because EVP_CipherUpdate may write up to a block more than
    // its input. With padding off, the finished output must be exactly one block, which is checked
    // below.
    std::vector<uint8_t> out(BlockSize * 2);
    int written = 0;
    if (EVP_CipherUpdate(context.get(), out.data(), &written, data, static_cast<int>(BlockSize)) != 1)
        return {};
    int finalWritten = 0;
    if (EVP_CipherFinal_ex(context.get(), out.data() + written, &finalWritten) != 1)
        return {};
    // Any other total means partial output, so the result is discarded as a failure.
    if (written + finalWritten != static_cast<int>(BlockSize))
        return {};
    out.resize(BlockSize);
    return out;
}

// A decrypted level byte: 0xff out of reach, else charging in bit 7 and the
// percent in bits 0-6 (above 100 reads as 0).
DeviceBatteryData FromLevelByte(DeviceBatteryType type, uint8_t v)
{
    if (v == 0xff)
        return DeviceBatteryData(type, 0, false, DeviceBatteryStatus::Disconnected);
    // For example, 0xb2 gives 50 percent and charging, while 0x7f gives 127, which is above 100
    // and so reads as 0 but still Connected.
    const int percent = v & 0x7f;
    return DeviceBatteryData(type, percent <= 100 ? percent : 0, (v & 0x80) != 0, DeviceBatteryStatus::Connected);
}

// A plain nibble level: 0..10 tenths of full, 11..15 out of reach.
DeviceBatteryData FromNibble(DeviceBatteryType type, uint8_t nibble, bool charging)
{
    // For example, nibble 7 gives 70 percent.
    if (nibble <= 10)
        return DeviceBatteryData(type, nibble * 10, charging, DeviceBatteryStatus::Connected);
    return DeviceBatteryData(type, 0, charging, DeviceBatteryStatus::Disconnected);
}

std::vector<DeviceBatteryData> DecryptedBatteries(const std::vector<uint8_t>& block, bool swap)
{
    // Byte 1 is the right bud and byte 2 the left, unless the status swap bit is set.
    const uint8_t right = swap ? block[2] : block[1];
    const uint8_t left = swap ? block[1] : block[2];
    if (left == 0 && right == 0)
        return {};
    // A zero byte marks a missing bud. When only one bud is present, its level is reported as a
    // Single battery.
    if (left == 0 || right == 0)
        return {FromLevelByte(DeviceBatteryType::Single, left == 0 ? right : left)};
    std::vector<DeviceBatteryData> batteries = {FromLevelByte(DeviceBatteryType::Left, left),
                                                FromLevelByte(DeviceBatteryType::Right, right)};
    // The case byte is read only when both buds are present, and it adds an entry only when it is
    // non-zero.
    if (block[3] != 0)
        batteries.push_back(FromLevelByte(DeviceBatteryType::Case, block[3]));
    return batteries;
}

std::vector<DeviceBatteryData> PlainBatteries(uint8_t levels, uint8_t flags, bool swap)
{
    // For example, levels 0x5a give high 5 and low 10, which without swap means Left 50 and Right
    // 100 percent. Flag bits 0x20 and 0x10 mark the high and low nibble as charging.
    const uint8_t high = levels >> 4;
    const uint8_t low = levels & 0x0f;
    const bool highCharging = (flags & 0x20) != 0;
    const bool lowCharging = (flags & 0x10) != 0;
    if (levels == 0)
        return {};
    // A zero nibble means that bud is absent, and the other nibble becomes a Single battery.
    if (high == 0)
        return {FromNibble(DeviceBatteryType::Single, low, lowCharging)};
    if (low == 0)
        return {FromNibble(DeviceBatteryType::Single, high, highCharging)};
    DeviceBatteryData leftRecord = swap ? FromNibble(DeviceBatteryType::Left, low, lowCharging)
                                        : FromNibble(DeviceBatteryType::Left, high, highCharging);
    DeviceBatteryData rightRecord = swap ? FromNibble(DeviceBatteryType::Right, high, highCharging)
                                         : FromNibble(DeviceBatteryType::Right, low, lowCharging);
    std::vector<DeviceBatteryData> batteries = {leftRecord, rightRecord};
    // The case level is the low nibble of flags, with charging in bit 0x40. A value of 0 adds no
    // case entry.
    const uint8_t caseLevel = flags & 0x0f;
    if (caseLevel != 0)
        batteries.push_back(FromNibble(DeviceBatteryType::Case, caseLevel, (flags & 0x40) != 0));
    return batteries;
}
} // namespace

std::vector<uint8_t> HexToBytes(const std::string& text)
{
    std::vector<uint8_t> bytes;
    bytes.reserve((text.size() + 1) / 2);
    // For example, "1g2" splits into "1g" and "2": the g stops the first piece at 1, giving {1,
    // 2}.
    for (size_t i = 0; i < text.size(); i += 2)
    {
        const size_t end = std::min(i + 2, text.size());
        unsigned value = 0;
        for (size_t j = i; j < end; ++j)
        {
            const int digit = HexDigit(text[j]);
            if (digit < 0)
                break;
            // The value stays at most 255 because no more than two digits feed it.
            value = value * 16 + static_cast<unsigned>(digit);
        }
        bytes.push_back(static_cast<uint8_t>(value));
    }
    return bytes;
}

std::vector<uint8_t> AesDecryptBlock(const std::vector<uint8_t>& data, const std::vector<uint8_t>& key)
{
    if (data.size() != BlockSize || key.size() != BlockSize)
        return {};
    // With a zero IV, CBC decryption of a single block equals plain AES decryption of that block.
    const uint8_t iv[BlockSize] = {};
    return AesBlock(EVP_aes_128_cbc(), false, data.data(), key.data(), iv);
}

bool IsAddressResolvedByIrk(const std::string& address, const std::string& irk)
{
    if (irk.size() != 32 || address.size() != 17)
        return false;
    std::vector<uint8_t> key = HexToBytes(irk);
    if (key.size() != BlockSize)
        return false;
    // The stored text lists the key's least significant octet first; AES takes
    // the most significant first.
    std::reverse(key.begin(), key.end());

    std::string digits = address;
    // After the colons are dropped, 12 digits give 6 octets; any other count fails the check
    // below.
    digits.erase(std::remove(digits.begin(), digits.end(), ':'), digits.end());
    const std::vector<uint8_t> octets = HexToBytes(digits);
    if (octets.size() != 6)
        return false;

    // ah(k, r) = e(k, 0^104 || prand) mod 2^24, prand the three most
    // significant octets of the address and the hash the three least.
    uint8_t block[BlockSize] = {};
    // AES takes the block most significant byte first, so prand goes into the last three bytes,
    // after 13 zero bytes.
    std::copy(octets.begin(), octets.begin() + 3, block + 13);
    const std::vector<uint8_t> encrypted = AesBlock(EVP_aes_128_ecb(), true, block, key.data(), nullptr);
    if (encrypted.size() != BlockSize)
        return false;
    // The address resolves when the last three encrypted bytes equal the address's three least
    // significant octets.
    return std::equal(encrypted.begin() + 13, encrypted.end(), octets.begin() + 3);
}

std::optional<ProximityPairingData> ParseProximityPairing(const std::vector<uint8_t>& record, uint16_t productId,
                                                          const std::string& enc)
{
    // Only a record of exactly 27 bytes that starts with its two fixed bytes is read.
    if (record.size() != RecordLength || record[0] != 0x07 || record[1] != 0x19)
        return std::nullopt;
    // The product id is little-endian, so bytes 0x34, 0x12 give 0x1234. It must equal the device's
    // product and be a model that has an animation.
    const uint16_t advertisedId = static_cast<uint16_t>(record[3] | (record[4] << 8));
    if (advertisedId != productId || !IsAnimationModel(productId))
        return std::nullopt;

    ProximityPairingData data;
    data.model = productId;
    data.color = record[9];
    const uint8_t status = record[5];
    // Status bit 0x20 swaps left and right in both the decrypted and the plain battery layouts.
    const bool swap = (status & 0x20) != 0;
    // Two products keep the popup flag in the high nibble of byte 8. Every other product needs
    // status bits 0x01 and 0x04 set and a low nibble of byte 8 of at most 8.
    if (productId == 0x200a || productId == 0x201f)
        data.show = (record[8] >> 4) == 8 ? 1 : 0;
    else
        data.show = (status & 0x01) != 0 && (status & 0x04) != 0 && (record[8] & 0x0f) <= 8 ? 1 : 0;

    // An enc of any other length skips decryption. A decrypted block that fails the first-byte
    // check also falls back to the plain levels below.
    if (enc.size() == 32)
    {
        const std::vector<uint8_t> block(record.begin() + EncryptedOffset, record.end());
        const std::vector<uint8_t> plain = AesDecryptBlock(block, HexToBytes(enc));
        if (plain.size() == BlockSize && (plain[0] & 0xef) == 0x04)
        {
            data.batteries = DecryptedBatteries(plain, swap);
            return data;
        }
    }
    data.batteries = PlainBatteries(record[6], record[7], swap);
    return data;
}

std::string ProximityPairingToText(const ProximityPairingData& data)
{
    std::string text;
    for (const auto& battery : data.batteries)
    {
        text += DeviceBatteryTypeToText(battery.type);
        text += ": ";
        text += DeviceBatteryStatusToText(battery.status);
        text += ": ";
        text += std::to_string(battery.level);
        // Charging lines end in " *" and all others in two spaces, so every line keeps the same
        // length.
        text += battery.charging != 0 ? " *\n" : "  \n";
    }
    // The formatted tail is about 40 characters at most, which fits inside the 64-byte buffer.
    char tail[64];
    std::snprintf(tail, sizeof(tail), "Color: %02x\nModel: %04x\nAnimation: %s\n", data.color, data.model,
                  data.show != 0 ? "Show" : "Hide");
    return text + tail;
}
} // namespace HushwaverCore
