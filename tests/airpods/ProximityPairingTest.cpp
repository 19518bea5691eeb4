/*
 * Checks how proximity pairing advertisement records written out as hex are parsed: the product
 * id, color, popup flag and battery list of plain records, the rejection of malformed or foreign
 * records, and the levels taken from a block encrypted with the earbuds' key when it decrypts to
 * an accepted marker. Encrypted records are built here with OpenSSL, so the parser's own AES
 * decryption is checked against an independent cipher and against the FIPS-197 vector. Further
 * tests cover the hex-to-bytes conversion, address resolution by IRK and the text rendering of
 * parsed data. The last test checks that none of this writes key material to the log.
 */
#include "airpods/ProximityPairing.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "rigs/HexBytes.h"
#include "rigs/OutputCapture.h"

using namespace HushwaverCore;
using HushwaverTests::Hex;
using Bytes = std::vector<uint8_t>;
using T = DeviceBatteryType;
using S = DeviceBatteryStatus;

namespace
{
// Builds an expected battery entry. Most entries are connected and not charging, so those are the
// defaults and only the exceptions spell them out.
DeviceBatteryData B(T type, int level, bool charging = false, S status = S::Connected)
{
    return DeviceBatteryData(type, level, charging, status);
}

// AES-128-ECB encryption of one block, the earbuds' side of the record.
Bytes Encrypt(const Bytes& block, const Bytes& key)
{
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    // The buffer has room for two blocks because the final call may write one more block; the
    // resize below trims it to what was actually written.
    Bytes out(32);
    int written = 0;
    int tail = 0;
    EVP_EncryptInit_ex(context, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
    // With padding left on, a 16-byte input would gain a full padding block and grow to 32 bytes,
    // pushing the record past the 27 bytes the parser accepts.
    EVP_CIPHER_CTX_set_padding(context, 0);
    EVP_EncryptUpdate(context, out.data(), &written, block.data(), static_cast<int>(block.size()));
    EVP_EncryptFinal_ex(context, out.data() + written, &tail);
    EVP_CIPHER_CTX_free(context);
    // For a one-block input, written plus tail is 16, so the record gains exactly one block.
    out.resize(static_cast<size_t>(written + tail));
    return out;
}

// The tests treat this key text as the earbuds' own: blocks encrypted with it decrypt correctly
// inside the parser.
const std::string EncText = "6a1f03c47e92b85d0d3be1a4779c26f0";

// A record of product 0x200f with the given status byte, plain levels, and an
// encrypted block holding marker and the three level bytes.
Bytes EncryptedRecord(uint8_t status, uint8_t marker, uint8_t byte1, uint8_t byte2, uint8_t byte3)
{
    // Eleven plain bytes plus the 16-byte block make the 27-byte record the parser requires;
    // RejectedRecords shows 26 and 28 bytes failing. Bytes 6 and 7 give plain levels of 50 for
    // both earbuds and the case, and byte 9 gives the color 0x03 that EncryptedRecords checks.
    Bytes record = Hex("07 19 01 0f 20 00 55 05 01 03 00");
    // EncryptedRecords sets 0x20 in this byte to swap which earbud each decrypted level belongs
    // to.
    record[5] = status;
    // Filler for the twelve bytes that follow the marker and the three level bytes.
    Bytes plain(16, 0x5a);
    plain[0] = marker;
    plain[1] = byte1;
    plain[2] = byte2;
    plain[3] = byte3;
    Bytes cipher = Encrypt(plain, HexToBytes(EncText));
    record.insert(record.end(), cipher.begin(), cipher.end());
    return record;
}
} // namespace

TEST(ProximityPairing, PlainRecords)
{
    // The product id passed to the parser is the expected model, so each record matches the
    // device's product and is judged on its bytes alone.
    struct Case
    {
        const char* name;
        const char* record;
        uint16_t model;
        uint8_t color;
        uint8_t show;
        std::vector<DeviceBatteryData> batteries;
    };
    // Traced for the first case: bytes 3 and 4 (0a 20), read little-endian, give model 0x200a, and
    // byte 9 (0f) gives the color. The later cases pin edge rules by name: a show byte of 8 counts
    // as shown but one above 8 does not, a case nibble of 0 drops the case entry, and a lone level
    // can come from the high nibble.
    const std::vector<Case> cases = {
        {"AirPods Max in the ear", "07 19 01 0a 20 22 05 80 00 0f 45 e8 0d 9b b8 e5 18 97 32 6a 99 45 5b b1 cf f3 67",
         0x200a, 0x0f, 0, {B(T::Single, 50)}},
        {"AirPods Max popup", "07 19 01 0a 20 02 04 80 82 0f 40 01 85 c6 5a 0a ff 90 97 82 6b d7 c5 42 e1 cc 55",
         0x200a, 0x0f, 1, {B(T::Single, 40)}},
        {"AirPods 2", "07 19 01 0f 20 53 a9 96 02 00 05 01 85 c6 5a 0a ff 90 97 82 6b d7 c5 42 e1 cc 55", 0x200f, 0x00,
         0, {B(T::Left, 100), B(T::Right, 90, true), B(T::Case, 60)}},
        {"AirPods 2 swapped", "07 19 01 0f 20 33 9a a6 01 00 05 01 85 c6 5a 0a ff 90 97 82 6b d7 c5 42 e1 cc 55",
         0x200f, 0x00, 0, {B(T::Left, 100), B(T::Right, 90, true), B(T::Case, 60)}},
        {"PowerBeats Pro", "07 19 01 0b 20 13 aa a5 01 1f 25 5b 25 24 f9 b6 d9 60 d3 b0 47 ff 44 71 33 b3 45", 0x200b,
         0x1f, 0, {B(T::Left, 100, true), B(T::Right, 100), B(T::Case, 50)}},
        {"Beats Studio Buds Plus", "07 19 01 16 20 3c fa 01 06 00 00 db 15 f8 3d 01 f0 0d a7 fa 30 b6 67 a1 31 3e cd",
         0x2016, 0x00, 0, {B(T::Left, 100), B(T::Right, 0, false, S::Disconnected), B(T::Case, 10)}},
        {"PowerBeats Pro 2", "07 19 01 1d 20 01 9a 8f 02 01 04 89 f2 9d 3a 59 d0 fb 60 8a f4 21 58 71 35 6c 34", 0x201d,
         0x01, 0, {B(T::Left, 90), B(T::Right, 100), B(T::Case, 0, false, S::Disconnected)}},
        {"left and case out of reach", "07 19 01 0f 20 00 f9 8f 01 00 04 a8 d8 28 26 3f 10 af 19 a0 13 75 e3 ca c5 6a cc",
         0x200f, 0x00, 0,
         {B(T::Left, 0, false, S::Disconnected), B(T::Right, 90), B(T::Case, 0, false, S::Disconnected)}},
        {"popup, all charging", "07 19 01 0f 20 55 aa f7 01 00 04 74 a7 09 31 b2 03 72 2f e2 d4 0d da 81 d0 e6 4c",
         0x200f, 0x00, 1, {B(T::Left, 100, true), B(T::Right, 100, true), B(T::Case, 70, true)}},
        {"popup swapped", "07 19 01 0f 20 75 aa b7 01 00 00 fc 5e 18 2d 75 02 ec 13 73 32 92 d9 33 06 1b 3c", 0x200f,
         0x00, 1, {B(T::Left, 100, true), B(T::Right, 100, true), B(T::Case, 70)}},
        {"show byte above 8", "07 19 01 0f 20 51 99 97 0a 00 04 4a b2 fd 16 14 bc 36 a1 7d f1 b5 a2 2a 55 56 e6",
         0x200f, 0x00, 0, {B(T::Left, 90), B(T::Right, 90, true), B(T::Case, 70)}},
        {"show byte 8 shows", "07 19 01 0f 20 55 aa f7 08 00 04 74 a7 09 31 b2 03 72 2f e2 d4 0d da 81 d0 e6 4c",
         0x200f, 0x00, 1, {B(T::Left, 100, true), B(T::Right, 100, true), B(T::Case, 70, true)}},
        {"no levels at all", "07 19 01 0f 20 55 00 f7 01 00 04 74 a7 09 31 b2 03 72 2f e2 d4 0d da 81 d0 e6 4c", 0x200f,
         0x00, 1, {}},
        {"single from the high nibble", "07 19 01 0f 20 55 70 27 01 00 04 74 a7 09 31 b2 03 72 2f e2 d4 0d da 81 d0 e6 4c",
         0x200f, 0x00, 1, {B(T::Single, 70, true)}},
        {"case nibble 0 gives no case", "07 19 01 0f 20 55 aa f0 01 00 04 74 a7 09 31 b2 03 72 2f e2 d4 0d da 81 d0 e6 4c",
         0x200f, 0x00, 1, {B(T::Left, 100, true), B(T::Right, 100, true)}},
        {"high-nibble rule ignores byte 5", "07 19 01 1f 20 00 05 80 80 0f 45 e8 0d 9b b8 e5 18 97 32 6a 99 45 5b b1 cf f3 67",
         0x201f, 0x0f, 1, {B(T::Single, 50)}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // With an empty key the parser reports the plain levels, as the "no key" case in
        // EncryptedRecords also shows.
        auto data = ParseProximityPairing(Hex(c.record), c.model, "");
        // ASSERT rather than EXPECT, so the dereferences below never run on an empty optional.
        ASSERT_TRUE(data.has_value());
        EXPECT_EQ(data->model, c.model);
        EXPECT_EQ(data->color, c.color);
        EXPECT_EQ(data->show, c.show);
        EXPECT_EQ(data->batteries, c.batteries);
        // A key that is not the earbuds' own fails the marker check and falls
        // back to the same plain levels.
        EXPECT_EQ(ParseProximityPairing(Hex(c.record), c.model, EncText), data);
    }
}

TEST(ProximityPairing, RejectedRecords)
{
    // This record is accepted for product 0x200f. Each rejected case below changes one thing about
    // it, or uses another product, so its rejection is tied to that single change.
    const Bytes good = Hex("07 19 01 0f 20 53 a9 96 02 00 05 01 85 c6 5a 0a ff 90 97 82 6b d7 c5 42 e1 cc 55");
    ASSERT_TRUE(ParseProximityPairing(good, 0x200f, ""));
    struct Case
    {
        const char* name;
        Bytes record;
        uint16_t productId;
    };
    // Only 27-byte records starting with 0x07 0x19 are accepted. These copies break the length,
    // byte 1 and byte 0 one at a time.
    Bytes longer = good;
    longer.push_back(0);
    Bytes byte1 = good;
    byte1[1] = 0x18;
    Bytes byte0 = good;
    byte0[0] = 0x06;
    // The first four entries are well-formed records of other products, passed with their own
    // product id. They are rejected even though they match the device's product.
    const std::vector<Case> cases = {
        {"Beats Solo 4", Hex("07 19 01 25 20 00 09 80 04 00 04 1e d3 ed eb d0 bc 05 2b 11 61 8f c2 9f 86 1d 8a"), 0x2025},
        {"Beats Solo Buds", Hex("07 19 01 26 20 33 89 80 01 03 04 96 bf b2 c5 f7 b2 36 5d 80 67 6c 74 8e bc da 28"),
         0x2026},
        {"Beats Studio Pro", Hex("07 19 01 17 20 00 06 00 01 01 00 eb 63 a5 15 bf 0f 41 6a 06 57 4c f3 7b c5 5a 22"),
         0x2017},
        {"PowerBeats 4", Hex("07 19 01 0d 20 00 07 80 05 01 05 d8 c0 73 99 be 05 47 11 30 83 d7 b8 4b de 57 6e"), 0x200d},
        {"26 bytes", Bytes(good.begin(), good.end() - 1), 0x200f},
        {"28 bytes", longer, 0x200f},
        {"byte 1 not 0x19", byte1, 0x200f},
        {"byte 0 not 0x07", byte0, 0x200f},
        {"other product than the device's", good, 0x2014},
        {"empty", {}, 0x200f},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(ParseProximityPairing(c.record, c.productId, EncText)) << c.name;
}

TEST(ProximityPairing, EncryptedRecords)
{
    struct Case
    {
        const char* name;
        Bytes record;
        std::string enc;
        std::vector<DeviceBatteryData> batteries;
    };
    // The plain levels of every record below: byte 6 0x55, byte 7 0x05.
    const std::vector<DeviceBatteryData> plain = {B(T::Left, 50), B(T::Right, 50), B(T::Case, 50)};
    // Traced for "swap clear": the first decrypted byte 0xe4 goes to the right earbud, its high
    // bit marking charging and 0x64 giving 100. The second byte 0x64 gives the left earbud 100,
    // and the third byte 0x32 gives the case 50. Setting 0x20 in the status byte hands the first
    // byte to the left earbud instead. A level byte of 0xff reads as out of reach and 101 reads as
    // level 0. A zero case byte drops the case entry, and a single nonzero earbud byte becomes one
    // Single entry.
    const std::vector<Case> cases = {
        {"swap clear", EncryptedRecord(0x00, 0x04, 0xe4, 0x64, 0x32), EncText,
         {B(T::Left, 100), B(T::Right, 100, true), B(T::Case, 50)}},
        {"swap set", EncryptedRecord(0x20, 0x04, 0xe4, 0x64, 0x32), EncText,
         {B(T::Left, 100, true), B(T::Right, 100), B(T::Case, 50)}},
        {"marker 0x14", EncryptedRecord(0x00, 0x14, 0x0a, 0x14, 0x9e), EncText,
         {B(T::Left, 20), B(T::Right, 10), B(T::Case, 30, true)}},
        {"out of reach and above 100", EncryptedRecord(0x00, 0x04, 0xff, 0x65, 0x00), EncText,
         {B(T::Left, 0), B(T::Right, 0, false, S::Disconnected)}},
        {"both earbud bytes zero", EncryptedRecord(0x00, 0x04, 0x00, 0x00, 0x32), EncText, {}},
        {"one earbud byte zero", EncryptedRecord(0x00, 0x04, 0x00, 0xb2, 0x32), EncText, {B(T::Single, 50, true)}},
        {"other earbud byte zero", EncryptedRecord(0x20, 0x04, 0x00, 0x21, 0x32), EncText, {B(T::Single, 33)}},
        {"marker 0x05 uses the plain levels", EncryptedRecord(0x00, 0x05, 0xe4, 0x64, 0x32), EncText, plain},
        {"31 characters", EncryptedRecord(0x00, 0x04, 0xe4, 0x64, 0x32), EncText.substr(1), plain},
        {"33 characters", EncryptedRecord(0x00, 0x04, 0xe4, 0x64, 0x32), EncText + "0", plain},
        {"no key", EncryptedRecord(0x00, 0x04, 0xe4, 0x64, 0x32), "", plain},
        {"another key", EncryptedRecord(0x00, 0x04, 0xe4, 0x64, 0x32), "00112233445566778899aabbccddeeff", plain},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A key text of 31 or 33 characters, no key, a wrong key or the marker 0x05 all fall back
        // to the plain levels; none of them fails the parse.
        auto data = ParseProximityPairing(c.record, 0x200f, c.enc);
        ASSERT_TRUE(data.has_value());
        EXPECT_EQ(data->batteries, c.batteries);
        // The color always comes from plain byte 9, whatever the decryption yields.
        EXPECT_EQ(data->color, 0x03);
    }
}

TEST(ProximityPairing, HexToBytes)
{
    struct Case
    {
        std::string text;
        Bytes bytes;
    };
    // Characters are taken in pairs, and an odd last character forms a byte of its own. Letter
    // case does not matter. A pair keeps its leading hex digits, so "1g" gives 0x01, while a pair
    // starting with a non-hex character, as in "g1", "zz" or "-1", gives 0.
    const std::vector<Case> cases = {
        {"", {}},
        {"0a1", {0x0a, 0x01}},
        {"zz", {0x00}},
        {"ABcd", {0xab, 0xcd}},
        {"1g", {0x01}},
        {"g1", {0x00}},
        {"ff00", {0xff, 0x00}},
        {"7", {0x07}},
        {"-1", {0x00}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HexToBytes(c.text), c.bytes) << '"' << c.text << '"';
}

TEST(ProximityPairing, AesDecryptBlockWithTheStandardVector)
{
    // FIPS-197, appendix C.1.
    const Bytes key = Hex("00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f");
    const Bytes plain = Hex("00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff");
    const Bytes cipher = Hex("69 c4 e0 d8 6a 7b 04 30 d8 cd b7 80 70 b4 c5 5a");
    EXPECT_EQ(AesDecryptBlock(cipher, key), plain);
    // Any cipher text or key that is not exactly 16 bytes long gives an empty result rather than a
    // partial block.
    EXPECT_TRUE(AesDecryptBlock(Bytes(15), key).empty());
    EXPECT_TRUE(AesDecryptBlock(Bytes(17), key).empty());
    EXPECT_TRUE(AesDecryptBlock(cipher, Bytes(15)).empty());
    EXPECT_TRUE(AesDecryptBlock({}, {}).empty());
}

TEST(ProximityPairing, IsAddressResolvedByIrkWithTheCoreSpecificationSample)
{
    // IRK 0xec0234a357c8ad05341010a60a397d9b, prand 0x708194, hash 0x0dfbaa;
    // the stored key text lists the key's least significant octet first.
    const std::string irk = "9b7d390aa610103405adc857a33402ec";
    struct Case
    {
        const char* name;
        std::string address;
        std::string irk;
        bool resolved;
    };
    // The address must be six colon-separated pairs. Letter case does not matter in either the
    // address or the key text. The key text must be exactly 32 characters, in the octet order
    // described above. Flipping one bit in the prand half or in the hash half stops the address
    // from resolving.
    const std::vector<Case> cases = {
        {"sample", "70:81:94:0D:FB:AA", irk, true},
        {"lower case", "70:81:94:0d:fb:aa", irk, true},
        {"upper-case key text", "70:81:94:0d:fb:aa", "9B7D390AA610103405ADC857A33402EC", true},
        {"one hash bit differs", "70:81:94:0d:fb:ab", irk, false},
        {"one prand bit differs", "70:81:95:0d:fb:aa", irk, false},
        {"key in the other byte order", "70:81:94:0d:fb:aa", "ec0234a357c8ad05341010a60a397d9b", false},
        {"key of 31 characters", "70:81:94:0d:fb:aa", irk.substr(1), false},
        {"key of 33 characters", "70:81:94:0d:fb:aa", irk + "0", false},
        {"dashes", "70-81-94-0d-fb-aa", irk, false},
        {"address too short", "70:81:94:0d:fb:a", irk, false},
        {"empty", "", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsAddressResolvedByIrk(c.address, c.irk), c.resolved) << c.name;
}

TEST(ProximityPairing, ToText)
{
    // Batteries are listed in order, one per line as type, status and level, followed by a star
    // when charging or two spaces when not. The color follows as two lowercase hex digits, the
    // model as four, and the show flag as Show or Hide.
    auto data = ParseProximityPairing(
        Hex("07 19 01 0f 20 53 a9 96 02 00 05 01 85 c6 5a 0a ff 90 97 82 6b d7 c5 42 e1 cc 55"), 0x200f, "");
    ASSERT_TRUE(data);
    EXPECT_EQ(ProximityPairingToText(*data), "Left: Connected: 100  \n"
                                             "Right: Connected: 90 *\n"
                                             "Case: Connected: 60  \n"
                                             "Color: 00\n"
                                             "Model: 200f\n"
                                             "Animation: Hide\n");
    ProximityPairingData other;
    // Values outside the enums, here type 16 and status 9, print as Unknown value instead of
    // failing.
    other.batteries = {B(T::Single, 5, false, S::Disconnected), B(T(16), 7, true, S(9))};
    other.show = 1;
    other.color = 0xab;
    other.model = 0x0a;
    EXPECT_EQ(ProximityPairingToText(other), "Single: Disconnected: 5  \n"
                                             "Unknown value: Unknown value: 7 *\n"
                                             "Color: ab\n"
                                             "Model: 000a\n"
                                             "Animation: Show\n");
}

TEST(ProximityPairing, KeysNeverReachTheLog)
{
    // The capture runs at Trace level, so every log line is caught. An empty capture means neither
    // the address resolution nor a successful decryption logged anything at all.
    HushwaverRigs::OutputCapture capture{HushwaverCore::LogLevel::Trace};
    EXPECT_TRUE(IsAddressResolvedByIrk("70:81:94:0d:fb:aa", "9b7d390aa610103405adc857a33402ec"));
    EXPECT_TRUE(ParseProximityPairing(EncryptedRecord(0x00, 0x04, 0xe4, 0x64, 0x32), 0x200f, EncText));
    EXPECT_EQ(capture.Out(), "");
}
