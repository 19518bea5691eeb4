/*
 * Turns earbud reports into typed values. Each watcher's ProcessData checks a minimum length and
 * the opcode in byte 4, then decodes its layout. It logs a debug line under the watcher's name and
 * fires ValueReceived only when decoding produced something usable. Short packets, other opcodes
 * and packets without a valid entry are dropped without a trace, so every packet can be handed to
 * every watcher. The text helpers here feed those log lines.
 */
#include "airpods/AapStatusWatchers.h"

#include <algorithm>
#include <array>

#include "core/Logger.h"

namespace HushwaverCore
{
namespace
{
// Battery entry part names padded to seven characters.
const char* PaddedPartName(uint8_t part)
{
    // Part codes other than 1, 2, 4 and 8 give null, which ends the battery loop. The padding
    // keeps log columns aligned.
    switch (part)
    {
    case 1: return "Single ";
    case 2: return "Right  ";
    case 4: return "Left   ";
    case 8: return "Case   ";
    }
    return nullptr;
}

const char* BatteryStateText(uint8_t state)
{
    // Only states 0, 1, 2 and 4 are known; 3 and anything else give null and end parsing.
    switch (state)
    {
    case 0: return "Undefined";
    case 1: return "Charging";
    case 2: return "NotCharging";
    case 4: return "Disconnected";
    }
    return nullptr;
}
} // namespace

std::string AapFwInfoToText(const AapFwInfo& info)
{
    // Fields appear in struct order, and empty fields still get their label.
    return "Name: " + info.name + " Model number: " + info.modelNumber + " Manufacturer: " + info.manufacturer +
           " Serial number: " + info.serialNumber + " Version 1: " + info.version1 + " Version 2: " + info.version2 +
           " Hardware revision: " + info.hardwareRevision + " Updater identifier: " + info.updaterIdentifier +
           " Left serial number: " + info.leftSerialNumber + " Right serial number: " + info.rightSerialNumber +
           " Version 3: " + info.version3;
}

const char* AapEarStateToText(int state)
{
    // State 3 alone gets a leading underscore in its text.
    switch (state)
    {
    case 0: return "InEar";
    case 1: return "OutEar";
    case 2: return "InCase";
    case 3: return "_InClosedCase";
    }
    return "Unknown value";
}

void AapBatteryWatcher::ProcessData(const std::vector<uint8_t>& packet)
{
    // Eleven bytes is the 7-byte header plus one four-byte entry.
    if (packet.size() < 11 || packet[4] != 0x04)
        return;
    // The count comes from the packet, so the loop also stops when an entry would run past the
    // end.
    const size_t count = packet[6];
    std::vector<DeviceBatteryData> records;
    std::string text;
    size_t offset = 7;
    // In an entry, the part is byte 0, the level byte 2 and the state byte 3; byte 1 is skipped.
    // With a count of 2, entries start at 7 and 12.
    for (size_t i = 0; i < count; ++i, offset += 5)
    {
        // The fifth byte of an entry is never read: four bytes suffice.
        if (offset + 4 > packet.size())
            break;
        const uint8_t part = packet[offset];
        const uint8_t level = packet[offset + 2];
        const uint8_t state = packet[offset + 3];
        const char* partName = PaddedPartName(part);
        const char* stateText = BatteryStateText(state);
        // An unknown part or state ends the loop but keeps the entries already read, so a partly
        // valid report still fires.
        if (partName == nullptr || stateText == nullptr)
            break;
        // The part code is cast straight to DeviceBatteryType, and the level is capped at 100.
        // Charging means state 1. Only state 4 is Disconnected; Undefined and NotCharging count as
        // Connected.
        records.emplace_back(static_cast<DeviceBatteryType>(part), std::min<int>(level, 100), state == 1,
                             state == 4 ? DeviceBatteryStatus::Disconnected : DeviceBatteryStatus::Connected);
        text += partName;
        text += std::to_string(level);
        text += ' ';
        text += stateText;
        text += ' ';
    }
    // Nothing fires when the count is 0 or the first entry is already invalid.
    if (records.empty())
        return;
    Logger::Log(LogLevel::Debug, "%s: %s", name.c_str(), text.c_str());
    ValueReceived.Fire(records);
}

void AapFwInfoWatcher::ProcessData(const std::vector<uint8_t>& packet)
{
    // A packet of exactly ten bytes passes this check but can never reach a field.
    if (packet.size() < 10 || packet[4] != 0x1d)
        return;
    // The first text is skipped.
    auto position = std::find(packet.begin() + 9, packet.end(), 0);
    // A skipped text with no terminator, or one whose terminator is the last byte, leaves no field
    // and drops the packet.
    if (position == packet.end())
        return;
    ++position;
    if (position == packet.end())
        return;

    AapFwInfo info;
    // Pointers let one loop fill the eleven strings in wire order.
    const std::array<std::string*, 11> fields = {
        &info.name,           &info.modelNumber,       &info.manufacturer,       &info.serialNumber,
        &info.version1,       &info.version2,          &info.hardwareRevision,   &info.updaterIdentifier,
        &info.leftSerialNumber, &info.rightSerialNumber, &info.version3,
    };
    for (std::string* field : fields)
    {
        // A final text without a NUL takes the rest of the packet. Once the data ends, the loop
        // stops and the remaining fields stay empty.
        auto nul = std::find(position, packet.end(), 0);
        field->assign(position, nul);
        if (nul == packet.end() || nul + 1 == packet.end())
            break;
        position = nul + 1;
    }
    // An empty name is the only rejection, so other fields may be empty.
    if (info.name.empty())
        return;
    Logger::Log(LogLevel::Debug, "%s: %s", name.c_str(), AapFwInfoToText(info).c_str());
    ValueReceived.Fire(info);
}

bool AapPrivateKeysWatcher::IsKeysPacket(const uint8_t* data, size_t length)
{
    // The length of 7 matches ProcessData's minimum, and null is rejected before any byte is read.
    return data != nullptr && length >= 7 && data[0] == 0x04 && data[2] == 0x04 && data[4] == 0x31;
}

void AapPrivateKeysWatcher::ProcessData(const std::vector<uint8_t>& packet)
{
    if (packet.size() < 7 || packet[4] != 0x31)
        return;
    const size_t count = packet[6];
    AapPrivateKeysArgs keys;
    size_t offset = 7;
    // A record holds its type in byte 0, its length in byte 2 and the key from byte 4. A 16-byte
    // key at offset 7 fills bytes 11 to 26, and the next record starts at 27.
    for (size_t record = 0; record < count && offset + 3 < packet.size(); ++record)
    {
        const uint8_t type = packet[offset];
        // Type 1 fills irk and type 4 fills enc; any other type ends the loop. A repeated type
        // overwrites the earlier key.
        if (type != 1 && type != 4)
            break;
        const size_t length = packet[offset + 2];
        const size_t begin = offset + 4;
        // A key that would run past the end stops parsing, and the keys already read remain.
        if (begin + length > packet.size())
            break;
        std::vector<uint8_t>& key = type == 1 ? keys.irk : keys.enc;
        key.assign(packet.begin() + static_cast<std::ptrdiff_t>(begin),
                   packet.begin() + static_cast<std::ptrdiff_t>(begin + length));
        offset = begin + length;
    }
    // Both keys must be present, so a packet carrying only one of them fires nothing.
    if (keys.irk.empty() || keys.enc.empty())
        return;
    // The key bytes themselves never reach the log.
    Logger::Log(LogLevel::Debug, "%s: Successfully got IRC and ENC keys", name.c_str());
    ValueReceived.Fire(std::move(keys));
}

void AapEarDetectionWatcher::ProcessData(const std::vector<uint8_t>& packet)
{
    // Byte 6 becomes earOne and byte 7 earTwo; eight bytes cover both.
    if (packet.size() < 8 || packet[4] != 0x06)
        return;
    const AapEarDetectionArgs args{packet[6], packet[7]};
    // Any state above 3 drops the whole report, so the "Unknown value" fallback never reaches this
    // log line.
    if (args.earOne > 3 || args.earTwo > 3)
        return;
    Logger::Log(LogLevel::Debug, "%s: earOne: %s earTwo: %s", name.c_str(), AapEarStateToText(args.earOne),
                AapEarStateToText(args.earTwo));
    ValueReceived.Fire(args);
}
} // namespace HushwaverCore
