/*
 * Tells which Galaxy Buds model a device is from its service UUIDs and its name, and which RFCOMM
 * UUID each model's message service uses. UUIDs are lower-cased before every exact comparison with
 * the lower-case constants. FindModel prefers the id in a colour UUID, looked up in KnownModelIds.
 * Without one it picks a fixed model when the newer service UUID is present, and otherwise matches
 * the name against NamePatterns. It returns the model together with the four-digit id text when
 * that id decided the model, else an empty string.
 */
#include "galaxybuds/GalaxyBudsHelper.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "core/Hex.h"
#include "core/Logger.h"
#include "bluetooth/ServiceUuids.h"

namespace HushwaverCore::GalaxyBudsHelper
{
namespace
{
struct ModelId
{
    uint16_t id;
    GalaxyBudsModel model;
};

using enum GalaxyBudsModel;

// Model-and-colour ids carried by the colour UUID.
constexpr std::array<ModelId, 50> KnownModelIds{{
    {0x0101, GalaxyBuds}, {0x3800, GalaxyBuds},
    {0x0102, BudsPlus}, {0x0103, BudsPlus}, {0x0104, BudsPlus}, {0x0105, BudsPlus}, {0x0106, BudsPlus},
    {0x0107, BudsPlus}, {0x0108, BudsPlus}, {0x0109, BudsPlus}, {0x010A, BudsPlus},
    {0x0116, BudsLive}, {0x0117, BudsLive}, {0x0118, BudsLive}, {0x0119, BudsLive}, {0x011A, BudsLive},
    {0x011B, BudsLive}, {0x011C, BudsLive},
    {0x012A, BudsPro}, {0x012B, BudsPro}, {0x012C, BudsPro}, {0x012D, BudsPro},
    {0x0139, Buds2}, {0x013A, Buds2}, {0x013B, Buds2}, {0x013C, Buds2}, {0x013D, Buds2}, {0x013E, Buds2},
    {0x013F, Buds2}, {0x0140, Buds2}, {0x0141, Buds2}, {0x3801, Buds2},
    {0x0142, BudsCore}, {0x0143, BudsCore},
    {0x0146, Buds2Pro}, {0x0147, Buds2Pro}, {0x0148, Buds2Pro},
    {0x014A, BudsFe}, {0x014B, BudsFe},
    {0x014D, Buds3}, {0x014E, Buds3},
    {0x0154, Buds3Pro}, {0x0155, Buds3Pro},
    {0x015B, Buds3Fe}, {0x015C, Buds3Fe},
    {0x0163, Buds4}, {0x0164, Buds4},
    {0x0167, Buds4Pro}, {0x0168, Buds4Pro}, {0x0169, Buds4Pro},
}};

struct NamePattern
{
    std::string_view text;
    GalaxyBudsModel model;
};

// Tested in this order; a longer text comes before a shorter one it contains.
constexpr std::array<NamePattern, 13> NamePatterns{{
    {"galaxy buds (", GalaxyBuds},
    {"galaxy buds+ (", BudsPlus},
    {"buds live", BudsLive},
    {"buds pro", BudsPro},
    {"buds2 pro", Buds2Pro},
    {"buds2", Buds2},
    {"buds fe", BudsFe},
    {"buds3 pro", Buds3Pro},
    {"buds3 fe", Buds3Fe},
    {"buds3", Buds3},
    {"buds core", BudsCore},
    {"buds4 pro", Buds4Pro},
    {"buds4", Buds4},
}};

// The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::vector<std::string> Lower(const std::vector<std::string>& texts)
{
    std::vector<std::string> lowered;
    lowered.reserve(texts.size());
    for (const auto& text : texts)
        lowered.push_back(Lower(text));
    return lowered;
}

// Exact, case-sensitive comparison; callers lower-case the list first.
bool Contains(const std::vector<std::string>& list, const std::string& value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Exactly four hex digits; anything else is not an id.
bool ParseId(const std::string& text, uint16_t& id)
{
    // At most four digits, so the value fits in 16 bits. "0147" gives 0x0147, while "01g7" or
    // "147" fails.
    if (text.size() != 4)
        return false;
    unsigned value = 0;
    for (char c : text)
    {
        int digit = HexDigit(c);
        if (digit < 0)
            return false;
        value = value * 16 + static_cast<unsigned>(digit);
    }
    id = static_cast<uint16_t>(value);
    return true;
}
} // namespace

bool HasGalaxyServiceUuid(const std::vector<std::string>& uuids)
{
    // Any one of the three message-service UUIDs is enough here; the model is not examined.
    const auto lowered = Lower(uuids);
    return Contains(lowered, GalaxyBudsServiceUuid) || Contains(lowered, SerialPortServiceUuid) ||
           Contains(lowered, GalaxyBudsLegacyServiceUuid);
}

std::pair<GalaxyBudsModel, std::string> FindModel(const std::vector<std::string>& uuids, const std::string& name)
{
    const auto lowered = Lower(uuids);
    // Without the newer service UUID no colour UUID is looked for, so only the name can tell the
    // model.
    if (!Contains(lowered, GalaxyBudsServiceUuid))
        return {GetModelByNameIfAny(name), {}};

    auto colour = std::find_if(lowered.begin(), lowered.end(), [](const std::string& uuid) {
        return uuid.starts_with(GalaxyBudsColorUuidPrefix);
    });
    if (colour == lowered.end())
    {
        // No colour UUID: the newer models; the name is not consulted.
        if (Contains(lowered, HandsFreeServiceUuid) && Contains(lowered, AudioStreamControlServiceUuid))
            return {Buds2Pro, {}};
        return {Buds2, {}};
    }

    // The prefix is 32 of a UUID's 36 characters, so a full UUID leaves four. For the prefix
    // followed by "0147", rest is "0147", which parses to 0x0147 and is found as Buds2Pro.
    std::string rest = colour->substr(GalaxyBudsColorUuidPrefix.size());
    if (rest.size() != 4)
    {
        Logger::Log(LogLevel::Error, "Unknown model and color %s", rest.c_str());
        return {GetModelByNameIfAny(name), {}};
    }
    uint16_t id = 0;
    // An id that does not parse, or is not in the table, falls back to the name instead of
    // failing.
    if (!ParseId(rest, id) || GetModelById(id) == None)
        return {GetModelByNameIfAny(name), {}};
    return {GetModelById(id), rest};
}

GalaxyBudsModel GetModelById(uint16_t id)
{
    for (const auto& known : KnownModelIds)
    {
        if (known.id == id)
            return known.model;
    }
    return None;
}

// Patterns are tried in table order on the lower-cased name, and the first substring hit wins.
// "Galaxy Buds3 Pro" misses every earlier pattern and matches "buds3 pro", so it gives Buds3Pro,
// not Buds3.
GalaxyBudsModel GetModelByName(const std::string& name)
{
    const std::string lowered = Lower(name);
    for (const auto& pattern : NamePatterns)
    {
        if (lowered.find(pattern.text) != std::string::npos)
            return pattern.model;
    }
    return None;
}

GalaxyBudsModel GetModelByNameIfAny(const std::string& name)
{
    // An empty name gives None without searching.
    return name.empty() ? None : GetModelByName(name);
}

std::string GetRfcommUuid(GalaxyBudsModel model)
{
    // Value 1, values 2 to 4 and values 5 to 13 each map to one service UUID; any other value
    // gives an empty string.
    const auto value = static_cast<uint16_t>(model);
    if (value == 1)
        return GalaxyBudsLegacyServiceUuid;
    if (value >= 2 && value <= 4)
        return SerialPortServiceUuid;
    if (value >= 5 && value <= 13)
        return GalaxyBudsServiceUuid;
    return {};
}
} // namespace HushwaverCore::GalaxyBudsHelper
