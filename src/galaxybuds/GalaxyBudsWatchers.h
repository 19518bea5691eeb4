#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/Event.h"
#include "devices/DeviceBatteryState.h"
#include "galaxybuds/GalaxyBudsHelper.h"
#include "galaxybuds/GalaxyBudsPacket.h"

namespace HushwaverCore
{
// The headset's raw noise-control value: 0 off, 1 noise reduction, 2 ambient
// sound, 3 adaptive.
struct GalaxyBudsAnc
{
    uint8_t value;
};

// The wear state of each earbud as the headset reports it; 1 is in the ear.
struct GalaxyBudsEarDetectionStateArgs
{
    uint8_t left;
    uint8_t right;

    bool operator==(const GalaxyBudsEarDetectionStateArgs&) const = default;
};

// The shape every Galaxy Buds watcher shares: the model it reads for, and the
// event its ProcessResponse fires on every message that carries a value
// (changed or not). The owning capability hands it every received message on
// the client's reader thread; every byte read is checked against the payload's
// length first, and nothing throws.
template <typename Value>
class GalaxyBudsWatcher
{
public:
    explicit GalaxyBudsWatcher(uint16_t model) : model(model) {}
    GalaxyBudsWatcher(const GalaxyBudsWatcher&) = delete;
    GalaxyBudsWatcher& operator=(const GalaxyBudsWatcher&) = delete;

    const uint16_t model;
    Event<Value> ValueReceived;
};

// Noise control, from the extended status (0x61), the noise-control report
// (0x77) and the acknowledgement of a set-noise-control request (0x42).
class GalaxyBudsAncWatcher : public GalaxyBudsWatcher<GalaxyBudsAnc>
{
public:
    using GalaxyBudsWatcher::GalaxyBudsWatcher;

    void ProcessResponse(const GalaxyBudsResponseData& response);

    // The raw values the model offers, in the order of its settings screen.
    static std::vector<uint8_t> GetSupportedModes(GalaxyBudsModel model);
    // Models 4 to 13 report noise control.
    static bool SupportsAnc(GalaxyBudsModel model);
};

// Batteries of both earbuds and the case, from the status (0x60) and the
// extended status (0x61).
class GalaxyBudsBatteryWatcher : public GalaxyBudsWatcher<const std::vector<DeviceBatteryData>&>
{
public:
    using GalaxyBudsWatcher::GalaxyBudsWatcher;

    void ProcessResponse(const GalaxyBudsResponseData& response);

    // Records of a 0x60 or 0x61 message; empty for other messages and for
    // payloads shorter than 4 bytes.
    std::vector<DeviceBatteryData> ParseStatus(const GalaxyBudsResponseData& response) const;
    std::vector<DeviceBatteryData> ParseExtendedStatus(const GalaxyBudsResponseData& response) const;

    // Left, right and (unless the case byte is NoCase) case records. Charging
    // bits: 4 left, 2 right, 0 case. A level of 0 is a disconnected part.
    static constexpr uint8_t NoCase = 0xFF;
    static std::vector<DeviceBatteryData> MakeRecords(uint8_t left, uint8_t right, uint8_t caseLevel,
                                                      uint8_t chargingBits);
    // Every model but the first has a case that reports its battery.
    static bool HasCase(GalaxyBudsModel model);
};

// Wear state of both earbuds, from the status (0x60) and the extended status
// (0x61).
class GalaxyBudsEarDetectionWatcher : public GalaxyBudsWatcher<GalaxyBudsEarDetectionStateArgs>
{
public:
    using GalaxyBudsWatcher::GalaxyBudsWatcher;

    void ProcessResponse(const GalaxyBudsResponseData& response);

    // The state a wear byte gives on this watcher's model, if any.
    std::optional<GalaxyBudsEarDetectionStateArgs> ParseWearByte(uint8_t wear) const;
};

// The set-noise-control request for a raw value; no range check.
GalaxyBudsRequest GalaxyBudsSetAnc(uint8_t value);
} // namespace HushwaverCore
