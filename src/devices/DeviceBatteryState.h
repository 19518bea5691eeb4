#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Event.h"

namespace HushwaverCore
{
class JsonWriter;

enum class DeviceBatteryType : uint8_t
{
    Single = 1,
    Right = 2,
    Left = 4,
    Case = 8,
};

enum class DeviceBatteryStatus : uint8_t
{
    NotAvailable = 0,
    Disconnected = 1,
    Connected = 2,
    Cached = 3,
};

// "Single", "Right", "Left", "Case", else "Unknown value".
const char* DeviceBatteryTypeToText(uint8_t type);
// "NotAvailable", "Disconnected", "Connected", "Cached", else "Unknown value".
const char* DeviceBatteryStatusToText(uint8_t status);

// One battery report of one part. The level is clamped into 0..100 when the
// record is built.
struct DeviceBatteryData
{
    DeviceBatteryData(DeviceBatteryType type, int level, bool charging, DeviceBatteryStatus status);

    uint8_t type;     // a DeviceBatteryType
    uint8_t charging; // non-zero while charging
    uint8_t status;   // a DeviceBatteryStatus
    int16_t level;    // percent

    bool operator==(const DeviceBatteryData&) const = default;
};

// The batteries of one headset: Single, Right, Left and Case, in that order.
// Update may run on a reader thread while GetAsJson runs on the event loop:
// the entries are guarded by a mutex that is never held while the event fires.
class DeviceBatteryState
{
public:
    explicit DeviceBatteryState(bool cacheWhenDisconnected);
    DeviceBatteryState(const DeviceBatteryState&) = delete;
    DeviceBatteryState& operator=(const DeviceBatteryState&) = delete;

    // Applies the records in order; logs and fires BatteryChanged (with a copy
    // of all four entries) when any entry changed.
    void Update(const std::vector<DeviceBatteryData>& records);
    // Every entry back to NotAvailable, level 0, not charging; fires nothing.
    void Reset();
    // {"case": {...}, "left": {...}, "right": {...}, "single": {...}}, each
    // {"battery": level, "charging": bool, "status": number}; WriteJson writes
    // it as text, with "readonly" among the members when given.
    nlohmann::json GetAsJson() const;
    void WriteJson(JsonWriter& writer, std::optional<bool> readonly = std::nullopt) const;
    std::vector<DeviceBatteryData> GetEntries() const;

    // "single:80% charging Connected right:0% NotAvailable ..." (ends with a blank).
    static std::string ToString(const std::vector<DeviceBatteryData>& records);

    Event<const std::vector<DeviceBatteryData>&> BatteryChanged;
    const bool cacheWhenDisconnected;

private:
    bool UpdateOne(const DeviceBatteryData& record);

    mutable std::mutex mutex;
    std::vector<DeviceBatteryData> entries;
};
} // namespace HushwaverCore
