/*
 * Turns received Galaxy Buds messages into noise-control, battery and wear values. Each watcher's
 * ProcessResponse picks the messages it understands and reads model-dependent payload offsets
 * through ByteAt, so short payloads give nothing instead of reading past the end. It fires
 * ValueReceived only when a value was found. The static helpers say what each model offers, and
 * GalaxyBudsSetAnc builds the matching request.
 */
#include "galaxybuds/GalaxyBudsWatchers.h"

#include <algorithm>
#include <array>

namespace HushwaverCore
{
namespace
{
bool IsMessage(const GalaxyBudsResponseData& response, GalaxyBudsMessage id)
{
    return response.messageId == static_cast<uint8_t>(id);
}

bool ModelIn(uint16_t model, uint16_t first, uint16_t last)
{
    return model >= first && model <= last;
}

// The payload byte at index, or nothing when the payload is shorter.
std::optional<uint8_t> ByteAt(const std::vector<uint8_t>& payload, size_t index)
{
    if (index >= payload.size())
        return std::nullopt;
    return payload[index];
}

// Where the extended status keeps the charging bits, by model; some models
// have them only from a given revision of the record (payload byte 0) on.
struct ChargingBitsRule
{
    uint16_t firstModel;
    uint16_t lastModel;
    size_t index;
    uint8_t minimumRevision;
};

// Models in first..last read charging bits from payload byte index once byte 0 reaches
// minimumRevision. Model 5 with revision 9 reads none, and with revision 10 reads byte 36. The
// ranges do not overlap, so at most one rule matches.
constexpr std::array<ChargingBitsRule, 4> ExtendedStatusChargingBits{{
    {5, 5, 36, 10},
    {6, 6, 43, 11},
    {7, 8, 43, 0},
    {9, 13, 42, 0},
}};

// The first model's wear byte: bit 4 left in the ear, bit 0 right in the ear,
// indexed by the byte minus 1; a clear bit reads as 2.
constexpr std::array<uint8_t, 17> LegacyWearLeftTable = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1, 1};
constexpr std::array<uint8_t, 17> LegacyWearRightTable = {1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1};

constexpr uint8_t CaseChargingBit = 0x01;
constexpr uint8_t RightChargingBit = 0x04;
constexpr uint8_t LeftChargingBit = 0x10;
} // namespace

void GalaxyBudsAncWatcher::ProcessResponse(const GalaxyBudsResponseData& response)
{
    const auto& p = response.payload;
    std::optional<uint8_t> value;
    // Extended status keeps the mode at byte 12 and the noise-control report at byte 0; an
    // acknowledgement of 0x78 echoes the sent mode in byte 1.
    if (IsMessage(response, GalaxyBudsMessage::ExtendedStatus))
        value = ByteAt(p, 12);
    else if (IsMessage(response, GalaxyBudsMessage::NoiseControl))
        value = ByteAt(p, 0);
    else if (IsMessage(response, GalaxyBudsMessage::Acknowledgement) && p.size() >= 2 &&
             p[0] == static_cast<uint8_t>(GalaxyBudsMessage::SetNoiseControl))
        value = p[1];

    // Models outside 4 to 13 and values above 3 fire nothing, so the last mode reported stays in
    // place.
    if (!value || !SupportsAnc(static_cast<GalaxyBudsModel>(model)) || *value > 3)
        return;
    ValueReceived.Fire(GalaxyBudsAnc{*value});
}

std::vector<uint8_t> GalaxyBudsAncWatcher::GetSupportedModes(GalaxyBudsModel model)
{
    // Model 9 offers off and noise reduction; 10, 12 and 13 add ambient and adaptive; 4 to 8 and
    // 11 add ambient only; any other model gets an empty list.
    const auto number = static_cast<uint16_t>(model);
    if (number == 9)
        return {0, 1};
    if (number == 10 || number == 12 || number == 13)
        return {0, 2, 3, 1};
    if (ModelIn(number, 4, 8) || number == 11)
        return {0, 2, 1};
    return {};
}

bool GalaxyBudsAncWatcher::SupportsAnc(GalaxyBudsModel model)
{
    return ModelIn(static_cast<uint16_t>(model), 4, 13);
}

void GalaxyBudsBatteryWatcher::ProcessResponse(const GalaxyBudsResponseData& response)
{
    std::vector<DeviceBatteryData> records;
    if (IsMessage(response, GalaxyBudsMessage::ExtendedStatus))
        records = ParseExtendedStatus(response);
    else if (IsMessage(response, GalaxyBudsMessage::Status))
        records = ParseStatus(response);
    // Messages other than 0x60 and 0x61, or payloads shorter than 4 bytes, fire nothing.
    if (!records.empty())
        ValueReceived.Fire(records);
}

std::vector<DeviceBatteryData> GalaxyBudsBatteryWatcher::ParseStatus(const GalaxyBudsResponseData& response) const
{
    const auto& p = response.payload;
    if (!IsMessage(response, GalaxyBudsMessage::Status) || p.size() < 4)
        return {};
    // Status layout: byte 1 is left, byte 2 right, byte 6 the case on models 2 to 13, and byte 7
    // the charging bits on models 5 to 13. A missing byte means no case record or no charging
    // bits.
    const bool hasCase = HasCase(static_cast<GalaxyBudsModel>(model)) && model <= 13;
    const uint8_t caseLevel = hasCase ? ByteAt(p, 6).value_or(NoCase) : NoCase;
    const uint8_t charging = ModelIn(model, 5, 13) ? ByteAt(p, 7).value_or(0) : 0;
    return MakeRecords(p[1], p[2], caseLevel, charging);
}

std::vector<DeviceBatteryData> GalaxyBudsBatteryWatcher::ParseExtendedStatus(
    const GalaxyBudsResponseData& response) const
{
    const auto& p = response.payload;
    if (!IsMessage(response, GalaxyBudsMessage::ExtendedStatus) || p.size() < 4)
        return {};
    const bool hasCase = HasCase(static_cast<GalaxyBudsModel>(model)) && model <= 13;
    // Extended status moves the levels one byte on: byte 2 left, byte 3 right, byte 7 case.
    const uint8_t caseLevel = hasCase ? ByteAt(p, 7).value_or(NoCase) : NoCase;
    uint8_t charging = 0;
    for (const auto& rule : ExtendedStatusChargingBits)
    {
        // p[0] exists given the length check above; a payload too short for the rule's index
        // leaves charging at 0.
        if (ModelIn(model, rule.firstModel, rule.lastModel) && p[0] >= rule.minimumRevision)
            charging = ByteAt(p, rule.index).value_or(0);
    }
    return MakeRecords(p[2], p[3], caseLevel, charging);
}

std::vector<DeviceBatteryData> GalaxyBudsBatteryWatcher::MakeRecords(uint8_t left, uint8_t right, uint8_t caseLevel,
                                                                     uint8_t chargingBits)
{
    auto record = [](DeviceBatteryType type, uint8_t level, bool charging) {
        // Level 0 becomes a disconnected record; levels above 100 are clamped, so 120 reads as
        // 100.
        if (level == 0)
            return DeviceBatteryData(type, 0, charging, DeviceBatteryStatus::Disconnected);
        return DeviceBatteryData(type, std::min<uint8_t>(level, 100), charging, DeviceBatteryStatus::Connected);
    };
    std::vector<DeviceBatteryData> records;
    records.push_back(record(DeviceBatteryType::Left, left, (chargingBits & LeftChargingBit) != 0));
    records.push_back(record(DeviceBatteryType::Right, right, (chargingBits & RightChargingBit) != 0));
    // A case byte of 0xFF from the earbuds equals NoCase and so yields no case record.
    if (caseLevel != NoCase)
        records.push_back(record(DeviceBatteryType::Case, caseLevel, (chargingBits & CaseChargingBit) != 0));
    return records;
}

bool GalaxyBudsBatteryWatcher::HasCase(GalaxyBudsModel model)
{
    return static_cast<uint16_t>(model) > 1;
}

void GalaxyBudsEarDetectionWatcher::ProcessResponse(const GalaxyBudsResponseData& response)
{
    std::optional<uint8_t> wear;
    if (IsMessage(response, GalaxyBudsMessage::ExtendedStatus))
        wear = ByteAt(response.payload, 6);
    else if (IsMessage(response, GalaxyBudsMessage::Status))
        wear = ByteAt(response.payload, 5);
    if (!wear)
        return;
    if (auto state = ParseWearByte(*wear))
        ValueReceived.Fire(*state);
}

std::optional<GalaxyBudsEarDetectionStateArgs> GalaxyBudsEarDetectionWatcher::ParseWearByte(uint8_t wear) const
{
    if (model == 1)
    {
        // Only bits 4 and 0 may be set, so wear - 1 stays within the 17-entry tables. 0x11 gives
        // index 16, both in the ear, and 0x10 gives left 1, right 2.
        if ((wear & 0xEE) != 0)
            return std::nullopt;
        if (wear == 0)
            return GalaxyBudsEarDetectionStateArgs{2, 2};
        return GalaxyBudsEarDetectionStateArgs{LegacyWearLeftTable[wear - 1], LegacyWearRightTable[wear - 1]};
    }
    if (ModelIn(model, 2, 7) || ModelIn(model, 9, 13))
    {
        // Left sits in the high nibble and right in the low, each 0 to 4. 0x14 gives left 1 and
        // right 4, while 0x50 or 0x05 is rejected. Model 8 and models above 13 report nothing.
        if (wear >= 0x50 || (wear & 0x0F) > 4)
            return std::nullopt;
        return GalaxyBudsEarDetectionStateArgs{static_cast<uint8_t>(wear >> 4), static_cast<uint8_t>(wear & 0x0F)};
    }
    return std::nullopt;
}

GalaxyBudsRequest GalaxyBudsSetAnc(uint8_t value)
{
    return GalaxyBudsRequest{{value}, static_cast<uint8_t>(GalaxyBudsMessage::SetNoiseControl)};
}
} // namespace HushwaverCore
