#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace HushwaverCore
{
// Galaxy Buds model number; it is also the device's product id.
enum class GalaxyBudsModel : uint16_t
{
    None = 0,
    GalaxyBuds = 1, // legacy frame format
    BudsPlus = 2,
    BudsLive = 3,
    BudsPro = 4,
    Buds2 = 5,
    Buds2Pro = 6,
    BudsFe = 7,
    BudsCore = 8,
    Buds3 = 9,
    Buds3Pro = 10,
    Buds3Fe = 11,
    Buds4 = 12,
    Buds4Pro = 13,
};

// Tells from a paired device's service UUIDs and name whether it is a pair of
// Galaxy Buds, which model, and which RFCOMM service to connect to. Stateless;
// never throws.
namespace GalaxyBudsHelper
{
// True when the list, lower-cased, holds the Galaxy Buds, Serial Port or legacy
// Galaxy Buds service UUID.
bool HasGalaxyServiceUuid(const std::vector<std::string>& uuids);

// The model, and the four lower-case hex digits of the colour UUID when the
// model came from one (else empty). None when nothing identifies the model.
std::pair<GalaxyBudsModel, std::string> FindModel(const std::vector<std::string>& uuids, const std::string& name);

// Model of a model-and-colour id; None for an unknown id.
GalaxyBudsModel GetModelById(uint16_t id);

// Model of the first name pattern found in the lower-cased name; None if none.
GalaxyBudsModel GetModelByName(const std::string& name);

// None for an empty name, else GetModelByName.
GalaxyBudsModel GetModelByNameIfAny(const std::string& name);

// The RFCOMM service UUID of the model; empty for None and unknown values.
std::string GetRfcommUuid(GalaxyBudsModel model);
} // namespace GalaxyBudsHelper
} // namespace HushwaverCore
