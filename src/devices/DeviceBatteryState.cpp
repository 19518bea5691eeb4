/*
 * Keeps the battery state of a headset's four parts and turns it into log text and JSON. Entries
 * are built only by EmptyEntries, one per type, and Update changes them in place under the mutex.
 * Only when some entry changed does Update copy the list, release the lock, log the copy and fire
 * BatteryChanged with it. JsonKey gives the lower-case member names that WriteJson and ToString
 * share. WriteJson and GetEntries take the same mutex, so they see either a whole update or none
 * of it.
 */
#include "devices/DeviceBatteryState.h"

#include <algorithm>

#include "core/JsonWriter.h"
#include "core/Logger.h"

namespace HushwaverCore
{
namespace
{
// Lower-case JSON member name of a battery type; null for any other value. WriteJson never passes
// such a value, and ToString checks for null.
const char* JsonKey(uint8_t type)
{
    switch (static_cast<DeviceBatteryType>(type))
    {
    case DeviceBatteryType::Single: return "single";
    case DeviceBatteryType::Right: return "right";
    case DeviceBatteryType::Left: return "left";
    case DeviceBatteryType::Case: return "case";
    }
    return nullptr;
}

// One entry per type, in Single, Right, Left, Case order, each at level 0, not charging and
// NotAvailable. The constructor and Reset both start from this list.
std::vector<DeviceBatteryData> EmptyEntries()
{
    std::vector<DeviceBatteryData> entries;
    for (auto type : {DeviceBatteryType::Single, DeviceBatteryType::Right, DeviceBatteryType::Left,
                      DeviceBatteryType::Case})
        entries.emplace_back(type, 0, false, DeviceBatteryStatus::NotAvailable);
    return entries;
}
} // namespace

const char* DeviceBatteryTypeToText(uint8_t type)
{
    switch (static_cast<DeviceBatteryType>(type))
    {
    case DeviceBatteryType::Single: return "Single";
    case DeviceBatteryType::Right: return "Right";
    case DeviceBatteryType::Left: return "Left";
    case DeviceBatteryType::Case: return "Case";
    }
    return "Unknown value";
}

const char* DeviceBatteryStatusToText(uint8_t status)
{
    switch (static_cast<DeviceBatteryStatus>(status))
    {
    case DeviceBatteryStatus::NotAvailable: return "NotAvailable";
    case DeviceBatteryStatus::Disconnected: return "Disconnected";
    case DeviceBatteryStatus::Connected: return "Connected";
    case DeviceBatteryStatus::Cached: return "Cached";
    }
    return "Unknown value";
}

// The level is clamped before it is narrowed to int16_t, so 150 is stored as 100 and -5 as 0.
DeviceBatteryData::DeviceBatteryData(DeviceBatteryType type, int level, bool charging, DeviceBatteryStatus status)
    : type(static_cast<uint8_t>(type)),
      charging(charging ? 1 : 0),
      status(static_cast<uint8_t>(status)),
      level(static_cast<int16_t>(std::clamp(level, 0, 100)))
{
}

DeviceBatteryState::DeviceBatteryState(bool cacheWhenDisconnected)
    : cacheWhenDisconnected(cacheWhenDisconnected), entries(EmptyEntries())
{
}

// Merges one record into the entry of the same type and reports whether that entry changed. A type
// without an entry is ignored. The caller holds the mutex.
bool DeviceBatteryState::UpdateOne(const DeviceBatteryData& record)
{
    auto entry = std::find_if(entries.begin(), entries.end(),
                              [&](const DeviceBatteryData& e) { return e.type == record.type; });
    if (entry == entries.end())
        return false;

    // With caching on, a Disconnected report does not wipe a known level. Left 80% Connected
    // followed by Left 0% Disconnected becomes Left 80% Cached and returns true, and a second such
    // report returns false. An entry at level 0 takes the Disconnected record as it is.
    if (cacheWhenDisconnected && entry->level > 0 &&
        record.status == static_cast<uint8_t>(DeviceBatteryStatus::Disconnected))
    {
        if (entry->status == static_cast<uint8_t>(DeviceBatteryStatus::Cached))
            return false;
        entry->status = static_cast<uint8_t>(DeviceBatteryStatus::Cached);
        Logger::Log(LogLevel::Info, "%s changed to cache", DeviceBatteryTypeToText(entry->type));
        return true;
    }

    bool changed = entry->level != record.level || entry->charging != record.charging ||
                   entry->status != record.status;
    entry->level = record.level;
    entry->charging = record.charging;
    entry->status = record.status;
    return changed;
}

void DeviceBatteryState::Update(const std::vector<DeviceBatteryData>& records)
{
    if (records.empty())
        return;
    std::vector<DeviceBatteryData> snapshot;
    {
        std::lock_guard lock(mutex);
        bool changed = false;
        for (const auto& record : records)
            changed = UpdateOne(record) || changed;
        if (!changed)
            return;
        // The copy is taken under the lock so that the log and the handlers, which run unlocked,
        // see one consistent state.
        snapshot = entries;
    }
    Logger::Log(LogLevel::Info, "Battery updated: %s", ToString(snapshot).c_str());
    BatteryChanged.Fire(snapshot);
}

void DeviceBatteryState::Reset()
{
    std::lock_guard lock(mutex);
    entries = EmptyEntries();
}

std::vector<DeviceBatteryData> DeviceBatteryState::GetEntries() const
{
    std::lock_guard lock(mutex);
    return entries;
}

nlohmann::json DeviceBatteryState::GetAsJson() const
{
    // Writes the JSON as text through WriteJson, with no readonly member, and parses it back, so
    // both outputs share one layout.
    std::string text;
    JsonWriter writer(text);
    WriteJson(writer);
    return nlohmann::json::parse(text);
}

void DeviceBatteryState::WriteJson(JsonWriter& writer, std::optional<bool> readonly) const
{
    // In name order, "readonly" between "left" and "right".
    constexpr DeviceBatteryType order[] = {DeviceBatteryType::Case, DeviceBatteryType::Left, DeviceBatteryType::Right,
                                           DeviceBatteryType::Single};
    std::lock_guard lock(mutex);
    writer.BeginObject();
    for (const auto type : order)
    {
        if (type == DeviceBatteryType::Right && readonly)
            writer.Key("readonly").Bool(*readonly);
        // Entries hold one item per type, so searching from the back still finds the only match.
        const auto entry = std::find_if(entries.rbegin(), entries.rend(), [&](const DeviceBatteryData& e) {
            return e.type == static_cast<uint8_t>(type);
        });
        if (entry == entries.rend())
            continue;
        writer.Key(JsonKey(entry->type)).BeginObject();
        writer.Key("battery").Int(entry->level).Key("charging").Bool(entry->charging != 0);
        // The status goes out as its number, not as DeviceBatteryStatusToText's text.
        writer.Key("status").Unsigned(entry->status).EndObject();
    }
    writer.EndObject();
}

std::string DeviceBatteryState::ToString(const std::vector<DeviceBatteryData>& records)
{
    std::string text;
    for (const auto& record : records)
    {
        // A record whose type has no key gets no "key:" prefix. For example, level 50, charging
        // and Connected gives "50% charging Connected ".
        if (const char* key = JsonKey(record.type))
        {
            text += key;
            text += ':';
        }
        text += std::to_string(record.level);
        text += "% ";
        if (record.charging != 0)
            text += "charging ";
        text += DeviceBatteryStatusToText(record.status);
        text += ' ';
    }
    return text;
}
} // namespace HushwaverCore
