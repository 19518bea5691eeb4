#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace HushwaverCore
{
// Service UUIDs of Galaxy Buds, in lower case as BlueZ reports them (older
// models talk over the standard Serial Port service).

// RFCOMM message service of newer Galaxy Buds models.
inline const std::string GalaxyBudsServiceUuid = "2e73a4ad-332d-41fc-90e2-16bef06523f2";
// Message service of the first Galaxy Buds model; it really ends "fd", not "fb".
inline const std::string GalaxyBudsLegacyServiceUuid = "00001102-0000-1000-8000-00805f9b34fd";
// 32 characters; a service UUID that begins with it carries a Galaxy Buds model
// and colour id in its last four hex digits.
inline const std::string GalaxyBudsColorUuidPrefix = "d908aab5-7a90-4cbe-8641-86a553db";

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
