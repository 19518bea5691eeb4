#pragma once

#include <memory>
#include <string>

#include "rigs/BluezMock.h"
#include "rigs/DBusDaemon.h"
#include "rigs/Process.h"
#include "rigs/PulseAudioDaemon.h"
#include "rigs/ServiceProcess.h"

namespace HushwaverRigs
{
// Everything the service meets on a desktop, private to one test (or to
// scripts/demo): a system and a session bus, BlueZ played by dbusmock with
// one powered adapter "hci0", a PulseAudio daemon with a null sink, and a
// directory for the Bluetooth socket stand-in. All of it is exported to the
// environment while the sandbox lives, so the service started by StartService
// (and any other child) finds it; everything stops with the sandbox.
class ServiceSandbox
{
public:
    static constexpr const char* Adapter = "hci0";

    // Two kinds of paired device the service meets everywhere.
    static constexpr const char* HeadsetAddress = "00:1A:7D:DA:71:13";
    static constexpr const char* SecondHeadsetAddress = "00:1A:7D:DA:71:14";
    static constexpr const char* KeyboardAddress = "00:1A:7D:DA:71:15";

    // A hands-free headset (vendor 0x0A12, product 1) with the given name.
    static BluezDevice Headset(const std::string& address, const std::string& name, bool connected,
                               std::optional<uint8_t> battery);
    // A paired keyboard: not a headset, so it never becomes a device.
    static BluezDevice Keyboard();

    ServiceSandbox();
    ~ServiceSandbox();
    ServiceSandbox(const ServiceSandbox&) = delete;
    ServiceSandbox& operator=(const ServiceSandbox&) = delete;

    std::string AddDevice(const BluezDevice& device) { return bluez.AddDevice(Adapter, device); }

    // Starts the service; its configuration directory is fresh unless
    // configToml is given, which becomes its config.toml.
    ServiceProcess& StartService(const std::string& configToml = "");
    ServiceProcess& Service() { return *service; }
    bool HasService() const { return service != nullptr; }

    const std::string& EmulationDir() const { return emulationDir.Path(); }

    PrivateBuses buses;
    BluezMock bluez;
    PulseAudioDaemon pulse;

private:
    TempDir emulationDir;
    ScopedEnv emulationEnv;
    std::unique_ptr<ServiceProcess> service;
};
} // namespace HushwaverRigs
