#include "api/Broadcasts.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
// A listener on an event of a device, released only while the device is
// there: a device that has gone took its events and their listeners along.
template <typename Arg>
Subscription SubscribeWhileAlive(const std::shared_ptr<Device>& device, Event<Arg>& event,
                                 typename Event<Arg>::Listener listener)
{
    const unsigned long id = event.Subscribe(std::move(listener));
    return Subscription([weak = std::weak_ptr<Device>(device), &event, id] {
        if (const auto alive = weak.lock())
            event.Unsubscribe(id);
    });
}

std::string AddressOf(const std::shared_ptr<Device>& device)
{
    const auto info = device->GetDeviceInfo();
    return info ? info->GetAddress() : std::string();
}

// The list of headsets, as after a connection change, built when it is sent.
void PublishDevices(WebSocketApp& app, DevicesInfoFetcher& registry)
{
    Logger::Log(LogLevel::Info, "OnConnectedChanged Broadcast was triggered");
    app.Defer([&app, &registry] { PublishJsonText(app, "OnConnectedChanged", BuildDevicesJson(registry)); });
}

std::vector<Subscription> SubscribeDevice(WebSocketApp& app, DevicesInfoFetcher& registry,
                                          const std::shared_ptr<Device>& device)
{
    const std::weak_ptr<Device> weak = device;
    std::vector<Subscription> subscriptions;

    subscriptions.push_back(SubscribeWhileAlive<const Capability&>(
        device, device->CapabilityChanged, [&app, &registry, weak](unsigned long, const Capability&) {
            const auto changed = weak.lock();
            if (!changed)
                return;
            const auto active = registry.GetActiveDevice();
            if (!active || AddressOf(changed) != AddressOf(active))
                return;
            Logger::Log(LogLevel::Info, "onCapabilityChanged Broadcast was triggered");
            app.Defer(
                [&app, &registry] { PublishJsonText(app, "onCapabilityChanged", BuildActiveDeviceInfoJson(registry)); });
        }));

    subscriptions.push_back(
        SubscribeWhileAlive<bool>(device, device->ConnectedChanged, [&app, &registry, weak](unsigned long, bool) {
            if (!weak.expired())
                PublishDevices(app, registry);
        }));

    if (auto* animationTriggered = device->kind.animationEvent ? device->kind.animationEvent(*device) : nullptr)
    {
        // The event's JSON is copied into the job.
        subscriptions.push_back(SubscribeWhileAlive<const nlohmann::json&>(
            device, *animationTriggered, [&app](unsigned long, const nlohmann::json& animation) {
                Logger::Log(LogLevel::Info, "onAnimationTriggered Broadcast was triggered");
                app.Defer([&app, animation] { PublishJson(app, "onAnimationTriggered", animation); });
            }));
    }
    return subscriptions;
}

// The listeners of each device, hooked once: a device can be announced by the
// registry while the devices found at start are walked. The entries of
// devices that have gone are dropped as others come.
class DeviceListeners
{
public:
    void Hook(WebSocketApp& app, DevicesInfoFetcher& registry, const std::shared_ptr<Device>& device)
    {
        std::lock_guard lock(mutex);
        std::erase_if(devices, [](const auto& entry) { return entry.first.expired(); });
        auto [entry, added] = devices.try_emplace(device);
        if (added)
            entry->second = SubscribeDevice(app, registry, device);
    }

    void Release()
    {
        decltype(devices) released;
        {
            std::lock_guard lock(mutex);
            released.swap(devices);
        }
        // Released here, outside the lock.
    }

private:
    std::mutex mutex;
    std::map<std::weak_ptr<Device>, std::vector<Subscription>, std::owner_less<std::weak_ptr<Device>>> devices;
};

// Everything SubscribeAndHandleBroadcastEvents subscribes. The listener that
// hooks devices joining later goes first, so that none is hooked while the
// devices' listeners are released.
struct BroadcastListeners
{
    Subscription deviceAdded;
    DeviceListeners devices;
    Subscription deviceListChanged;
    Subscription activeDeviceChanged;
    Subscription adapterChanged;
    Subscription settingUpdated;

    void Release()
    {
        deviceAdded.Reset();
        devices.Release();
        deviceListChanged.Reset();
        activeDeviceChanged.Reset();
        adapterChanged.Reset();
        settingUpdated.Reset();
    }
};
} // namespace

Subscription SubscribeAndHandleBroadcastEvents(WebSocketApp& app, DevicesInfoFetcher& registry, SettingsService& settings)
{
    const auto listeners = std::make_shared<BroadcastListeners>();
    DeviceListeners* const devices = &listeners->devices;

    // Devices that join later get the same listeners. The subscription comes
    // first so that no device slips between the walk below and it.
    listeners->deviceAdded = registry.DeviceAdded.SubscribeScoped(
        [&app, &registry, devices](unsigned long, std::shared_ptr<Device> device) {
            if (device)
                devices->Hook(app, registry, device);
        });
    for (const auto& [address, device] : registry.GetDevices())
        devices->Hook(app, registry, device);

    // A headset that joins or leaves the list.
    listeners->deviceListChanged = registry.DeviceListChanged.SubscribeScoped(
        [&app, &registry](unsigned long, std::shared_ptr<Device>) { PublishDevices(app, registry); });

    listeners->activeDeviceChanged =
        registry.ActiveDeviceChanged.SubscribeScoped([&app, &registry](unsigned long, std::shared_ptr<Device>) {
            Logger::Log(LogLevel::Info, "OnActiveDeviceChanged Broadcast was triggered");
            app.Defer(
                [&app, &registry] { PublishJsonText(app, "OnActiveDeviceChanged", BuildActiveDeviceInfoJson(registry)); });
        });

    listeners->adapterChanged = registry.DefaultAdapterEnabledChanged.SubscribeScoped([&app, &registry](unsigned long,
                                                                                                        bool) {
        Logger::Log(LogLevel::Info, "OnDefaultAdapterChangeEnabled Broadcast was triggered");
        app.Defer(
            [&app, &registry] { PublishJsonText(app, "OnDefaultAdapterChangeEnabled", BuildDefaultAdapterJson(registry)); });
    });

    listeners->settingUpdated = settings.SettingUpdated.SubscribeScoped(
        [&app, &settings](unsigned long, const UpdatedSettingNotification& notification) {
            Logger::Log(LogLevel::Info, "OnSettingUpdate Broadcast was triggered");
            // The notification lives only during this call: the job keeps copies.
            app.Defer([&app, &settings, section = std::string(notification.section),
                       key = std::string(notification.key)] {
                PublishJson(app, "OnSettingUpdate", BuildSettingJson(settings, section, key));
            });
        });

    return Subscription([listeners] { listeners->Release(); });
}
