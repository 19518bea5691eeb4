#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Event.h"

namespace HushwaverCore
{
class DBusBasedBleAdvertisingService;
class DBusDeviceInfo;
class Device;
class MediaController;
class PulseAudioClient;
class SettingsService;

// The services the registry shares with every device it makes.
struct DeviceServices
{
    std::shared_ptr<PulseAudioClient> pulseAudioClient;
    std::shared_ptr<SettingsService> settingsService;
    std::shared_ptr<MediaController> mediaController;
    std::shared_ptr<DBusBasedBleAdvertisingService> bleAdvertisingService;
};

// What BlueZ reports about a paired device, as a kind identifies it.
struct BluezReport
{
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    const std::vector<std::string>& uuids;
    const std::string& name;
};

// One kind of headset, as the registry sees it. Each kind folder defines one
// (a constant named after the kind in its <Kind>Kind.h); the registry walks
// its ordered table of them and never names a kind otherwise. A new kind is a
// folder with its device, its capabilities and its descriptor, plus a row in
// the registry's table.
struct DeviceKindDescriptor
{
    // As the logs name it ("AirPods", "Galaxy Buds", ...).
    const char* name;

    // The model (product id or model number) when the report is of this kind,
    // else nothing. Pure; never throws.
    std::optional<uint16_t> (*identify)(const BluezReport& report);

    // Makes and initialises the device. Null while this build makes no
    // devices of the kind: such a headset then gets no device at all.
    std::shared_ptr<Device> (*create)(const std::shared_ptr<DBusDeviceInfo>& deviceInfo,
                                      const DeviceServices& services) = nullptr;

    // The kind listens to BLE advertisements: the registry keeps the BLE scan
    // running (with the "animation" setting on) while one such device exists.
    bool usesAdvertisements = false;

    // The event a device of the kind fires with the popup animation's JSON;
    // null for kinds without one. Called only with devices of this kind.
    Event<const nlohmann::json&>* (*animationEvent)(Device& device) = nullptr;
};
} // namespace HushwaverCore
