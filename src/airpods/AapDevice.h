#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <pulse/volume.h>

#include "bluetooth/BleAdvertisingService.h"
#include "core/Event.h"
#include "devices/Device.h"

namespace HushwaverCore
{
class AapRequest;
class DBusBasedBleAdvertisingService;

// The device of AirPods and Beats earbuds, spoken to over AAP on L2CAP PSM 0x1001.
class AapDevice : public Device
{
public:
    // Builds the device with its capabilities in their fixed order, its start
    // packets and its client, and initialises it.
    static std::shared_ptr<AapDevice> Create(const std::shared_ptr<DBusDeviceInfo>& deviceInfo,
                                             const DeviceServices& services);

    void OnDataReceived(const std::vector<uint8_t>& data) override;

    // Queues the command's bytes on the client, connected or not.
    void SendRequest(const AapRequest& request);

    // Lowers the headphones' volume by percent for a source (0 ear detection,
    // anything else conversation awareness) and restores it once no source
    // holds a reduction, or when the service is stopped first; a volume the
    // user changed meanwhile is left alone. Both block while PulseAudio is asked.
    void ReduceHeadphonesVolume(int source, int percent);
    void RestoreHeadphonesVolume(int source);

    Event<const std::vector<uint8_t>&> AapDataReceived;
    Event<const BleAdertisingData&> AdvertisingDataReceived;
    Event<const nlohmann::json&> AnimationTriggered;

private:
    friend class Device; // builds it through Device::MakeShared

    AapDevice(const std::shared_ptr<DBusDeviceInfo>& deviceInfo, const DeviceServices& services);

    // The BLE service uses the registry's BlueZ view: an ended device, which
    // may outlive the registry, neither listens to it nor holds it.
    void LetGoOfServices() override;

    // One mutex over each whole volume operation: they come from the reader
    // thread and the event loop alike.
    std::mutex volumeMutex;
    bool volumeReducedByEarDetection = false;
    bool volumeReducedByConversationAwareness = false;
    bool volumeSaved = false;
    std::string savedSinkName;
    pa_cvolume savedVolume{};
    pa_cvolume reducedVolume{};
    // Held while the volume is lowered: a stop of the service restores it.
    Subscription restoreAtStop;

    // Relays the advertisements into AdvertisingDataReceived; released when
    // the device ends or goes, waiting for one being relayed in BlueZ's work.
    std::shared_ptr<DBusBasedBleAdvertisingService> bleService;
    Subscription advertisements;
};
} // namespace HushwaverCore
