#include "api/Broadcasts.h"

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "api/RequestHandler.h"
#include "api/SendRules.h"
#include "bluetooth/DBusDeviceInfo.h"
#include "core/Logger.h"
#include "core/SettingsService.h"
#include "devices/Capability.h"
#include "devices/Device.h"
#include "registry/DevicesInfoFetcher.h"

using namespace HushwaverCore;

namespace
{
// The devices that already carry the broadcast listeners. A device can be
// announced by the registry while the devices found at start are walked; this
// makes sure it is hooked once.
class HookedDevices
{
public:
    bool Claim(const std::shared_ptr<Device>& device)
    {
        std::lock_guard lock(mutex);
        return devices.insert(device).second;
    }

private:
    std::mutex mutex;
    std::set<std::weak_ptr<Device>, std::owner_less<std::weak_ptr<Device>>> devices;
};

std::string AddressOf(const std::shared_ptr<Device>& device)
{
    const auto info = device->GetDeviceInfo();
    return info ? info->GetAddress() : std::string();
}

void SubscribeDevice(WebSocketApp& app, DevicesInfoFetcher& registry, const std::shared_ptr<Device>& device)
{
    const std::weak_ptr<Device> weak = device;

    device->CapabilityChanged.Subscribe([&app, &registry, weak](unsigned long, const Capability&) {
        const auto changed = weak.lock();
        if (!changed)
            return;
        const auto active = registry.GetActiveDevice();
        if (!active || AddressOf(changed) != AddressOf(active))
            return;
        Logger::Log(LogLevel::Info, "onCapabilityChanged Broadcast was triggered");
        app.Defer([&app, &registry] { PublishJsonText(app, "onCapabilityChanged", BuildActiveDeviceInfoJson(registry)); });
    });

    device->ConnectedChanged.Subscribe([&app, &registry, weak](unsigned long, bool) {
        if (weak.expired())
            return;
        Logger::Log(LogLevel::Info, "OnConnectedChanged Broadcast was triggered");
        app.Defer([&app, &registry] { PublishJsonText(app, "OnConnectedChanged", BuildDevicesJson(registry)); });
    });

    if (auto* animationTriggered = device->kind.animationEvent ? device->kind.animationEvent(*device) : nullptr)
    {
        // The event's JSON is copied into the job.
        animationTriggered->Subscribe([&app](unsigned long, const nlohmann::json& animation) {
            Logger::Log(LogLevel::Info, "onAnimationTriggered Broadcast was triggered");
            app.Defer([&app, animation] { PublishJson(app, "onAnimationTriggered", animation); });
        });
    }
}
} // namespace

void SubscribeAndHandleBroadcastEvents(WebSocketApp& app, DevicesInfoFetcher& registry, SettingsService& settings)
{
    const auto hooked = std::make_shared<HookedDevices>();

    // Devices that join later get the same listeners. The subscription comes
    // first so that no device slips between the walk below and it.
    registry.DeviceAdded.Subscribe([&app, &registry, hooked](unsigned long, std::shared_ptr<Device> device) {
        if (device && hooked->Claim(device))
            SubscribeDevice(app, registry, device);
    });
    for (const auto& [address, device] : registry.GetDevices())
    {
        if (hooked->Claim(device))
            SubscribeDevice(app, registry, device);
    }

    registry.ActiveDeviceChanged.Subscribe([&app, &registry](unsigned long, std::shared_ptr<Device>) {
        Logger::Log(LogLevel::Info, "OnActiveDeviceChanged Broadcast was triggered");
        app.Defer([&app, &registry] { PublishJsonText(app, "OnActiveDeviceChanged", BuildActiveDeviceInfoJson(registry)); });
    });

    registry.DefaultAdapterEnabledChanged.Subscribe([&app, &registry](unsigned long, bool) {
        Logger::Log(LogLevel::Info, "OnDefaultAdapterChangeEnabled Broadcast was triggered");
        app.Defer(
            [&app, &registry] { PublishJsonText(app, "OnDefaultAdapterChangeEnabled", BuildDefaultAdapterJson(registry)); });
    });

    settings.SettingUpdated.Subscribe([&app, &settings](unsigned long, const UpdatedSettingNotification& notification) {
        Logger::Log(LogLevel::Info, "OnSettingUpdate Broadcast was triggered");
        // The notification lives only during this call: the job keeps copies.
        app.Defer([&app, &settings, section = std::string(notification.section),
                   key = std::string(notification.key)] {
            PublishJson(app, "OnSettingUpdate", BuildSettingJson(settings, section, key));
        });
    });
}
