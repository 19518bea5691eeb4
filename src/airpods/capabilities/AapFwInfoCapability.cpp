/*
 * Keeps the identification texts the earbuds report and writes them as a flat JSON object. The
 * watcher decodes packets passed to OnAapData and hands each AapFwInfo to OnFwInfo, which replaces
 * the stored copy under stateMutex and announces it. Both JSON writers read that copy under the
 * same mutex and walk the shared Fields table, so their keys stay the same.
 */
#include "airpods/capabilities/AapFwInfoCapability.h"

#include <string_view>
#include <utility>

#include "core/JsonWriter.h"
#include "core/Logger.h"

namespace HushwaverCore
{
AapFwInfoCapability::AapFwInfoCapability(AapDevice& device) : AapCapability("firmwareInfo", true, device)
{
    reports = watcher.ValueReceived.SubscribeScoped(
        [this](unsigned long, const AapFwInfo& received) { OnFwInfo(received); });
}

void AapFwInfoCapability::OnFwInfo(const AapFwInfo& received)
{
    {
        std::lock_guard lock(stateMutex);
        // A report equal to the one already shown is dropped, so neither the log line nor Changed
        // repeats.
        if (available && info == received)
            return;
        info = received;
        available = true;
    }
    // Built and logged after the lock is released, from the report itself, so logging never holds
    // stateMutex.
    const std::string text = "Name: " + received.name + " Model number: " + received.modelNumber +
                             " Manufacturer: " + received.manufacturer + " Serial number: " + received.serialNumber +
                             " Version 1: " + received.version1 + " Version 2: " + received.version2 +
                             " Hardware revision: " + received.hardwareRevision +
                             " Updater identifier: " + received.updaterIdentifier +
                             " Left serial number: " + received.leftSerialNumber +
                             " Right serial number: " + received.rightSerialNumber + " Version 3: " + received.version3;
    Logger::Log(LogLevel::Info, "%s updated: %s", name.c_str(), text.c_str());
    Changed.Fire(*this);
}

namespace
{
// The members of the value, in name order.
constexpr std::pair<const char*, std::string AapFwInfo::*> Fields[] = {
    {"hwRev", &AapFwInfo::hardwareRevision},
    {"leftSerial", &AapFwInfo::leftSerialNumber},
    {"manufacturer", &AapFwInfo::manufacturer},
    {"model", &AapFwInfo::modelNumber},
    {"name", &AapFwInfo::name},
    {"rightSerial", &AapFwInfo::rightSerialNumber},
    {"serial", &AapFwInfo::serialNumber},
    {"updaterId", &AapFwInfo::updaterIdentifier},
    {"ver1", &AapFwInfo::version1},
    {"ver2", &AapFwInfo::version2},
    {"ver3", &AapFwInfo::version3},
};
} // namespace

nlohmann::json AapFwInfoCapability::GetValueJson() const
{
    std::lock_guard lock(stateMutex);
    nlohmann::json value = nlohmann::json::object();
    for (const auto& [key, field] : Fields)
        value[key] = info.*field;
    return value;
}

void AapFwInfoCapability::WriteJson(JsonWriter& writer) const
{
    std::lock_guard lock(stateMutex);
    writer.BeginObject();
    bool readonlyWritten = false;
    for (const auto& [key, field] : Fields)
    {
        // Inserts readonly where it falls in name order: it sorts after name and before
        // rightSerial, so it is written just ahead of rightSerial.
        if (!readonlyWritten && std::string_view(key) > "readonly")
        {
            writer.Key("readonly").Bool(readonly);
            readonlyWritten = true;
        }
        writer.Key(key).String(info.*field);
    }
    writer.EndObject();
}

// Firmware information cannot be set; every request is ignored.
void AapFwInfoCapability::SetFromJson(const nlohmann::json&)
{
}

void AapFwInfoCapability::OnAapData(const std::vector<uint8_t>& packet)
{
    watcher.ProcessData(packet);
}
} // namespace HushwaverCore
