/*
 * Builds a headset that is known only through BlueZ and PulseAudio. Create owns it through a
 * shared pointer before any capability is made, because the codec capability calls weak_from_this
 * in its constructor. It then adds the capabilities and calls Init only once they exist.
 */
#include "devices/BhfDevice.h"

#include "devices/BhfBatteryCapability.h"
#include "devices/CmnBluetoothCodecCapability.h"

namespace HushwaverCore
{
std::shared_ptr<BhfDevice> BhfDevice::Create(std::shared_ptr<DBusDeviceInfo> deviceInfo,
                                             std::shared_ptr<PulseAudioClient> pulseAudioClient,
                                             std::shared_ptr<SettingsService> settingsService,
                                             std::shared_ptr<MediaController> mediaController)
{
    auto device = MakeShared<BhfDevice>(std::move(deviceInfo), std::move(pulseAudioClient),
                                        std::move(settingsService), std::move(mediaController));
    // Each capability gets a plain reference to the device, which owns it through the list.
    device->capabilities.push_back(std::make_unique<BhfBatteryCapability>(*device));
    device->capabilities.push_back(std::make_unique<CmnBluetoothCodecCapability>(*device));
    device->Init();
    return device;
}

BhfDevice::BhfDevice(std::shared_ptr<DBusDeviceInfo> deviceInfo, std::shared_ptr<PulseAudioClient> pulseAudioClient,
                     std::shared_ptr<SettingsService> settingsService,
                     std::shared_ptr<MediaController> mediaController)
    : Device(std::move(deviceInfo), std::move(pulseAudioClient), std::move(settingsService),
             std::move(mediaController))
{
}

// Empty on purpose: this kind of device has no client to deliver data.
void BhfDevice::OnDataReceived(const std::vector<uint8_t>&)
{
}
} // namespace HushwaverCore
