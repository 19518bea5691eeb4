/*
 * Turns Maestro answers into battery records and noise-control modes, and builds the request that
 * writes the mode. Each watcher's ProcessPacket filters a packet by service, method and type
 * through IsAnswer. It then decodes the nested protobuf payload with ParseProtoFields and
 * FindProtoField, and fires ValueReceived only when parsing yields something. The watchers keep no
 * state between packets beyond their product id, so packets may arrive in any order.
 */
#include "pixelbuds/PixelBudsWatchers.h"

#include <initializer_list>

#include "pixelbuds/Maestro.h"
#include "pixelbuds/PixelBudsHelper.h"

namespace HushwaverCore
{
namespace
{
// Field numbers at two nesting levels reuse small numbers, so 1 means the case inside the battery
// message but the level inside a part.
enum : uint32_t
{
    BatteryMessageField = 6,
    CaseField = 1,
    LeftField = 2,
    RightField = 3,
    LevelField = 1,
    ChargingField = 2,
    SettingMessageField = 4,
    AncSettingField = 13,
};

constexpr uint64_t Charging = 2;

// True only for a Maestro packet of that method whose type is one of those listed; an empty list
// matches nothing.
bool IsAnswer(const PwRpcPacket& packet, uint32_t methodId, std::initializer_list<PwRpcPacketType> types)
{
    if (packet.serviceId != MaestroServiceId || packet.methodId != methodId)
        return false;
    for (auto type : types)
    {
        if (packet.type == static_cast<uint8_t>(type))
            return true;
    }
    return false;
}
} // namespace

void PixelBudsBatteryWatcher::ProcessPacket(const PwRpcPacket& packet)
{
    if (!IsAnswer(packet, MaestroMethod::BatteryState, {PwRpcPacketType::ServerStream, PwRpcPacketType::Response}))
        return;
    const auto records = Parse(packet);
    if (!records.empty())
        ValueReceived.Fire(records);
}

std::vector<DeviceBatteryData> PixelBudsBatteryWatcher::Parse(const PwRpcPacket& packet)
{
    const auto fields = ParseProtoFields(packet.payload);
    if (!fields)
        return {};
    const ProtoField* message = FindProtoField(*fields, BatteryMessageField, ProtoWireType::LengthDelimited);
    if (message == nullptr)
        return {};
    const auto parts = ParseProtoFields(message->bytes);
    if (!parts)
        return {};
    // Once the battery message parses there are always three records, in left, right, case order;
    // a part absent from the message still yields a Disconnected record instead of being left out.
    return {
        ParsePart(FindProtoField(*parts, LeftField, ProtoWireType::LengthDelimited), DeviceBatteryType::Left),
        ParsePart(FindProtoField(*parts, RightField, ProtoWireType::LengthDelimited), DeviceBatteryType::Right),
        ParsePart(FindProtoField(*parts, CaseField, ProtoWireType::LengthDelimited), DeviceBatteryType::Case),
    };
}

DeviceBatteryData PixelBudsBatteryWatcher::ParsePart(const ProtoField* part, DeviceBatteryType type)
{
    const DeviceBatteryData missing(type, 0, false, DeviceBatteryStatus::Disconnected);
    if (part == nullptr)
        return missing;
    const auto fields = ParseProtoFields(part->bytes);
    if (!fields)
        return missing;
    const ProtoField* level = FindProtoField(*fields, LevelField, ProtoWireType::Varint);
    if (level == nullptr)
        return missing;
    // Charging is true only for the value 2; an absent field means not charging.
    const ProtoField* charging = FindProtoField(*fields, ChargingField, ProtoWireType::Varint);
    // The level is the low 16 bits as a signed number; the record clamps it into 0..100.
    return DeviceBatteryData(type, static_cast<int16_t>(level->varint & 0xffff),
                             charging != nullptr && charging->varint == Charging, DeviceBatteryStatus::Connected);
}

void PixelBudsAncWatcher::ProcessPacket(const PwRpcPacket& packet)
{
    if (!IsAnswer(packet, MaestroMethod::ReadSetting, {PwRpcPacketType::Response}) &&
        !IsAnswer(packet, MaestroMethod::SettingUpdates, {PwRpcPacketType::Response, PwRpcPacketType::ServerStream}))
        return;
    if (const auto state = Parse(packet.payload))
        ValueReceived.Fire(*state);
}

std::optional<PixelBudsAncState> PixelBudsAncWatcher::Parse(const std::vector<uint8_t>& payload) const
{
    if (!PixelBudsHelper::SupportsAnc(productId))
        return std::nullopt;
    const auto fields = ParseProtoFields(payload);
    if (!fields)
        return std::nullopt;
    const ProtoField* setting = FindProtoField(*fields, SettingMessageField, ProtoWireType::LengthDelimited);
    if (setting == nullptr)
        return std::nullopt;
    const auto inner = ParseProtoFields(setting->bytes);
    if (!inner)
        return std::nullopt;
    const ProtoField* mode = FindProtoField(*inner, AncSettingField, ProtoWireType::Varint);
    if (mode == nullptr)
        return std::nullopt;
    // Only 1 to 4 become a state; 0 or 5, for example, give nothing.
    const auto value = static_cast<uint8_t>(mode->varint);
    if (value < static_cast<uint8_t>(PixelBudsAncState::Off) || value > static_cast<uint8_t>(PixelBudsAncState::Adaptive))
        return std::nullopt;
    return static_cast<PixelBudsAncState>(value);
}

// Mode 2 gives the inner {13: 2} as 0x68 0x02 (13 << 3 | 0 = 0x68), wrapped as field 4 bytes: 0x22
// 0x02 0x68 0x02.
PixelBudsSetAnc::PixelBudsSetAnc(uint8_t mode) : methodId(MaestroMethod::WriteSetting)
{
    std::vector<uint8_t> setting;
    AppendVarintField(setting, AncSettingField, mode);
    AppendBytesField(payload, SettingMessageField, setting);
}
} // namespace HushwaverCore
