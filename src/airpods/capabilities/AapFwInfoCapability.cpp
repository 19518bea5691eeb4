#include "airpods/capabilities/AapFwInfoCapability.h"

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
        if (available && info == received)
            return;
        info = received;
        available = true;
    }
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

nlohmann::json AapFwInfoCapability::GetValueJson() const
{
    std::lock_guard lock(stateMutex);
    return {
        {"name", info.name},
        {"model", info.modelNumber},
        {"manufacturer", info.manufacturer},
        {"serial", info.serialNumber},
        {"ver1", info.version1},
        {"ver2", info.version2},
        {"hwRev", info.hardwareRevision},
        {"updaterId", info.updaterIdentifier},
        {"leftSerial", info.leftSerialNumber},
        {"rightSerial", info.rightSerialNumber},
        {"ver3", info.version3},
    };
}

void AapFwInfoCapability::SetFromJson(const nlohmann::json&)
{
}

void AapFwInfoCapability::OnAapData(const std::vector<uint8_t>& packet)
{
    watcher.ProcessData(packet);
}
} // namespace HushwaverCore
