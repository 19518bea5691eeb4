#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/Event.h"
#include "devices/DeviceBatteryState.h"
#include "pixelbuds/Protobuf.h"
#include "pixelbuds/PwRpcPacket.h"

namespace HushwaverCore
{
// The earbuds' noise-control mode as they report and accept it.
enum class PixelBudsAncState : uint8_t
{
    Off = 1,
    Active = 2,   // noise cancellation
    Aware = 3,    // transparency
    Adaptive = 4,
};

// Parsers of the Maestro answers. Each capability owns one, feeds it every
// packet its device receives (on the client's reader thread) and listens to
// ValueReceived. A packet of another service, method or type is ignored
// silently; a malformed one gives no event. Nothing is logged or thrown.

// Battery answers (BatteryState, type 1 or 7): payload field 6 holds the case
// (1), the left (2) and the right (3) earbud, each {1: level, 2: 2 when charging}.
class PixelBudsBatteryWatcher
{
public:
    explicit PixelBudsBatteryWatcher(uint16_t productId) : productId(productId) {}
    PixelBudsBatteryWatcher(const PixelBudsBatteryWatcher&) = delete;
    PixelBudsBatteryWatcher& operator=(const PixelBudsBatteryWatcher&) = delete;

    void ProcessPacket(const PwRpcPacket& packet);

    // Left, right and case, or none when the payload holds no battery message.
    static std::vector<DeviceBatteryData> Parse(const PwRpcPacket& packet);
    // A missing or malformed part is Disconnected at level 0.
    static DeviceBatteryData ParsePart(const ProtoField* part, DeviceBatteryType type);

    const uint16_t productId;
    Event<const std::vector<DeviceBatteryData>&> ValueReceived;
};

// Noise-control answers (ReadSetting type 1, SettingUpdates type 1 or 7):
// payload field 4 holds the setting message, whose field 13 is the mode.
// Products without noise control never fire.
class PixelBudsAncWatcher
{
public:
    explicit PixelBudsAncWatcher(uint16_t productId) : productId(productId) {}
    PixelBudsAncWatcher(const PixelBudsAncWatcher&) = delete;
    PixelBudsAncWatcher& operator=(const PixelBudsAncWatcher&) = delete;

    // Fires every valid report, also when it repeats the last one.
    void ProcessPacket(const PwRpcPacket& packet);
    std::optional<PixelBudsAncState> Parse(const std::vector<uint8_t>& payload) const;

    const uint16_t productId;
    Event<const PixelBudsAncState&> ValueReceived;
};

// The request that writes the noise-control mode: WriteSetting with payload
// {4: {13: mode}}. The mode is written as given.
struct PixelBudsSetAnc
{
    explicit PixelBudsSetAnc(uint8_t mode);

    uint32_t methodId;
    std::vector<uint8_t> payload;
};
} // namespace HushwaverCore
