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
#include "rigs/DeviceJson.h"
#include "rigs/EventRecorder.h"
#include "rigs/FakeCards.h"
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
using HushwaverRigs::EventRecorder;
using HushwaverRigs::FakeCards;
using HushwaverRigs::HeadsetCard;
using HushwaverRigs::WaitUntil;

inline const std::string HandsFreeUuid = "0000111e-0000-1000-8000-00805f9b34fb";

// The headset a test sets up: what its BlueZ object holds (AddHeadset).
struct TestHeadset
{
    std::string address = "00:11:22:33:44:55";
    std::string name = "Test Headset";
    std::string modalias = "bluetooth:v004Cp2014d0A01";
    std::vector<std::string> uuids = {HandsFreeUuid};
    bool connected = false;
    std::optional<uint8_t> battery;
};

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

// A capability's value in the device JSON, null while it is not there.
inline nlohmann::json CapabilityJsonOf(Device& device, const std::string& name)
{
    auto json = DeviceJson(device);
    return json["capabilities"].contains(name) ? json["capabilities"][name] : nlohmann::json();
}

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
    std::shared_ptr<DBusDeviceInfo> AddHeadset(const TestHeadset& headset)
    {
        HushwaverRigs::BluezDevice object;
        object.address = headset.address;
        object.name = headset.name;
        object.uuids = headset.uuids;
        object.modalias = headset.modalias;
        object.connected = headset.connected;
        object.battery = headset.battery;
        const std::string path = bluez.AddDevice("hci0", object);
        paths[headset.address] = path;

        DBusDeviceInfo::Interfaces interfaces;
        auto& device = interfaces["org.bluez.Device1"];
        device["Address"] = sdbus::Variant(headset.address);
        device["Name"] = sdbus::Variant(headset.name);
        device["Modalias"] = sdbus::Variant(headset.modalias);
        device["UUIDs"] = sdbus::Variant(headset.uuids);
        device["Connected"] = sdbus::Variant(headset.connected);
        device["Paired"] = sdbus::Variant(true);
        if (headset.battery)
            interfaces["org.bluez.Battery1"]["Percentage"] = sdbus::Variant(*headset.battery);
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
