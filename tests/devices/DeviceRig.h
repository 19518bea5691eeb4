#pragma once

// What the device tests share: BlueZ device objects from dbusmock's bluez5
// template on a private system bus (BluezMock), the Bluetooth stand-in directory for
// simulated peers, a settings file of their own, a sound server that is not
// there (or cards the test fills in), and a device kind with a client.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "audio/PulseAudioClient.h"
#include "bluetooth/Client.h"
#include "bluetooth/DBusDeviceInfo.h"
#include "core/SettingsService.h"
#include "devices/CmnBluetoothCodecCapability.h"
#include "devices/Device.h"
#include "rigs/BluezMock.h"
#include "rigs/DBusDaemon.h"
#include "rigs/Process.h"
#include "rigs/SimulatedPeer.h"

namespace HushwaverTests
{
using namespace std::chrono_literals;
using HushwaverCore::CardInfo;
using HushwaverCore::CardProfile;
using HushwaverCore::ClientState;
using HushwaverCore::DBusDeviceInfo;
using HushwaverCore::Device;
using HushwaverCore::PulseAudioClient;
using HushwaverCore::SettingsService;
using HushwaverRigs::WaitUntil;

inline const std::string HandsFreeUuid = "0000111e-0000-1000-8000-00805f9b34fb";

struct HeadsetSpec
{
    std::string address = "00:11:22:33:44:55";
    std::string name = "Test Headset";
    std::string modalias = "bluetooth:v004Cp2014d0A01";
    std::vector<std::string> uuids = {HandsFreeUuid};
    bool connected = false;
    std::optional<uint8_t> battery;
};

// A sound server without cards of its own: the test says which cards exist
// and fires their card events; profile changes are recorded and succeed.
class FakeCards : public PulseAudioClient
{
public:
    using PulseAudioClient::GetCardInfo;

    std::optional<CardInfo> GetCardInfo(const std::string& cardName) override
    {
        std::lock_guard lock(mutex);
        ++lookups;
        for (const auto& card : cards)
            if (card.name == cardName)
                return card;
        return std::nullopt;
    }

    bool SetCardProfile(const std::string& cardName, const std::string& profileName) override
    {
        std::lock_guard lock(mutex);
        profileRequests.emplace_back(cardName, profileName);
        return true;
    }

    void SetCards(std::vector<CardInfo> newCards)
    {
        std::lock_guard lock(mutex);
        cards = std::move(newCards);
    }

    std::vector<std::pair<std::string, std::string>> ProfileRequests()
    {
        std::lock_guard lock(mutex);
        return profileRequests;
    }

private:
    std::mutex mutex;
    std::vector<CardInfo> cards;
    std::vector<std::pair<std::string, std::string>> profileRequests;
    int lookups = 0;
};

inline CardInfo HeadsetCard(const std::string& address, const std::string& activeProfile, uint32_t index = 7)
{
    CardInfo card;
    card.index = index;
    card.name = PulseAudioClient::GetBluezCardName(address);
    card.activeProfile = activeProfile;
    card.profiles = {{"a2dp-sink", "High Fidelity Playback (A2DP Sink)"},
                     {"headset-head-unit", "Headset Head Unit (HSP/HFP)"},
                     {"off", "Off"}};
    return card;
}

// The kind of TestDevice: the registry never sees it.
inline const HushwaverCore::DeviceKindDescriptor TestKind{
    .name = "test",
    .identify = [](const HushwaverCore::BluezReport&) -> std::optional<uint16_t> { return std::nullopt; },
};

// A headset kind with an L2CAP client and start packets, recording what the
// device hands it.
class TestDevice : public Device
{
public:
    ~TestDevice() override
    {
        if (destroyed)
            *destroyed = true;
    }

    struct Options
    {
        std::vector<std::vector<uint8_t>> startPackets;
        bool withCodec = false;
        bool skipStartData = false;
        std::shared_ptr<std::atomic<bool>> destroyed;
    };

    static std::shared_ptr<TestDevice> Create(std::shared_ptr<DBusDeviceInfo> info,
                                              std::shared_ptr<PulseAudioClient> pulse,
                                              std::shared_ptr<SettingsService> settings, const Options& options)
    {
        auto device = MakeShared<TestDevice>(info, std::move(pulse), std::move(settings));
        device->destroyed = options.destroyed;
        device->skipStartData = options.skipStartData;
        if (options.withCodec)
            device->capabilities.push_back(std::make_unique<HushwaverCore::CmnBluetoothCodecCapability>(*device));
        device->startData = options.startPackets;
        device->client = std::make_unique<HushwaverCore::Client>(info->GetAddress(), uint16_t{0x1001});
        device->Init();
        return device;
    }

    void OnDataReceived(const std::vector<uint8_t>& data) override
    {
        std::lock_guard lock(receivedMutex);
        received.push_back(data);
        statesAtData.push_back(GetClientState());
        if (onData)
            onData(data);
    }

    bool IsStartDataNoLongerNeeded() override { return skipStartData; }

    std::vector<std::vector<uint8_t>> Received()
    {
        std::lock_guard lock(receivedMutex);
        return received;
    }
    std::vector<ClientState> StatesAtData()
    {
        std::lock_guard lock(receivedMutex);
        return statesAtData;
    }

    int RestartAttempts() const { return restartAttempts; }

    std::function<void(const std::vector<uint8_t>&)> onData; // set before data flows
    std::atomic<bool> skipStartData{false};

private:
    friend class Device; // builds it through Device::MakeShared

    TestDevice(std::shared_ptr<DBusDeviceInfo> info, std::shared_ptr<PulseAudioClient> pulse,
               std::shared_ptr<SettingsService> settings)
        : Device(TestKind, std::move(info),
                 {std::move(pulse), std::move(settings), nullptr, nullptr})
    {
    }

    std::mutex receivedMutex;
    std::vector<std::vector<uint8_t>> received;
    std::vector<ClientState> statesAtData;
    std::shared_ptr<std::atomic<bool>> destroyed;
};

// Records the values an event fired, in order.
template <typename T>
class Recorder
{
public:
    template <typename E>
    void Attach(E& event)
    {
        event.Subscribe([this](unsigned long, T value) {
            std::lock_guard lock(mutex);
            values.push_back(value);
        });
    }
    std::vector<T> Values()
    {
        std::lock_guard lock(mutex);
        return values;
    }
    size_t Count()
    {
        std::lock_guard lock(mutex);
        return values.size();
    }

private:
    std::mutex mutex;
    std::vector<T> values;
};

// Buses, the BlueZ mock, the stand-in directory and the settings file of one test.
class DeviceRig
{
public:
    // No sound server is reachable unless a test starts one (PulseAudioDaemon
    // points PULSE_SERVER at itself while it lives).
    DeviceRig()
        : btEmulation("HUSHWAVER_BT_EMULATION_DIR", dir.Path().c_str()),
          noPulse("PULSE_SERVER", "unix:/nonexistent/hushwaver-test-pulse"),
          settings(std::make_shared<SettingsService>(dir.Path() + "/config/config.toml"))
    {
        bluez.AddAdapter("hci0");
    }

    // The BlueZ object for the headset and the service's view of it.
    std::shared_ptr<DBusDeviceInfo> AddHeadset(const HeadsetSpec& spec)
    {
        HushwaverRigs::BluezDevice object;
        object.address = spec.address;
        object.name = spec.name;
        object.uuids = spec.uuids;
        object.modalias = spec.modalias;
        object.connected = spec.connected;
        object.battery = spec.battery;
        const std::string path = bluez.AddDevice("hci0", object);
        paths[spec.address] = path;

        DBusDeviceInfo::Interfaces interfaces;
        auto& device = interfaces["org.bluez.Device1"];
        device["Address"] = sdbus::Variant(spec.address);
        device["Name"] = sdbus::Variant(spec.name);
        device["Modalias"] = sdbus::Variant(spec.modalias);
        device["UUIDs"] = sdbus::Variant(spec.uuids);
        device["Connected"] = sdbus::Variant(spec.connected);
        device["Paired"] = sdbus::Variant(true);
        if (spec.battery)
            interfaces["org.bluez.Battery1"]["Percentage"] = sdbus::Variant(*spec.battery);
        return std::make_shared<DBusDeviceInfo>(sdbus::ObjectPath(path), interfaces);
    }

    const std::string& PathOf(const std::string& address) const { return paths.at(address); }

    // BlueZ reports "Connected" (every call emits, also when unchanged).
    void SetConnected(const std::string& address, bool connected)
    {
        bluez.SetProperties(paths.at(address), "org.bluez.Device1", {{"Connected", sdbus::Variant(connected)}});
    }

    void SetBattery(const std::string& address, uint8_t percent) { bluez.SetBattery(paths.at(address), percent); }

    const std::string& StandInDir() const { return dir.Path(); }

    HushwaverRigs::PrivateBuses buses;
    HushwaverRigs::TempDir dir;
    HushwaverRigs::ScopedEnv btEmulation;
    HushwaverRigs::ScopedEnv noPulse;
    HushwaverRigs::BluezMock bluez;
    std::shared_ptr<SettingsService> settings;

private:
    std::map<std::string, std::string> paths;
};
} // namespace HushwaverTests
