#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "devices/Device.h"

namespace HushwaverCore
{
// Any paired headset that offers the hands-free profile and speaks none of the
// protocols the service knows. No client and no start packets: its battery
// comes from BlueZ, its codec from PulseAudio.
class BhfDevice : public Device
{
public:
    // Builds the device with "battery" and "bluetoothCodec", in that order, then Init.
    static std::shared_ptr<BhfDevice> Create(std::shared_ptr<DBusDeviceInfo> deviceInfo,
                                             std::shared_ptr<PulseAudioClient> pulseAudioClient,
                                             std::shared_ptr<SettingsService> settingsService,
                                             std::shared_ptr<MediaController> mediaController);

    BhfDevice(std::shared_ptr<DBusDeviceInfo> deviceInfo, std::shared_ptr<PulseAudioClient> pulseAudioClient,
              std::shared_ptr<SettingsService> settingsService, std::shared_ptr<MediaController> mediaController);
    ~BhfDevice() override = default;

    // There is no client, so nothing ever arrives here.
    void OnDataReceived(const std::vector<uint8_t>& data) override;
};
} // namespace HushwaverCore
