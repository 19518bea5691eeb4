#include "rigs/ServiceSandbox.h"

#include <stdexcept>

namespace HushwaverRigs
{
namespace
{
const std::string HandsFreeUuid = "0000111e-0000-1000-8000-00805f9b34fb";
const std::string AudioSinkUuid = "0000110b-0000-1000-8000-00805f9b34fb";
const std::string HidUuid = "00001124-0000-1000-8000-00805f9b34fb";
} // namespace

BluezDevice ServiceSandbox::Headset(const std::string& address, const std::string& name, bool connected,
                                    std::optional<uint8_t> battery)
{
    BluezDevice device;
    device.address = address;
    device.name = name;
    device.uuids = {AudioSinkUuid, HandsFreeUuid};
    device.modalias = "bluetooth:v0A12p0001d0100";
    device.deviceClass = 0x240404;
    device.paired = true;
    device.connected = connected;
    device.battery = battery;
    return device;
}

BluezDevice ServiceSandbox::Keyboard()
{
    BluezDevice device;
    device.address = KeyboardAddress;
    device.name = "Keyboard";
    device.uuids = {HidUuid};
    device.modalias = "usb:v046Dp0001d0100";
    device.deviceClass = 0x002540;
    device.paired = true;
    return device;
}

ServiceSandbox::ServiceSandbox()
    : pulse({"module-null-sink sink_name=speakers"}), emulationEnv("HUSHWAVER_BT_EMULATION_DIR", emulationDir.Path().c_str())
{
    bluez.AddAdapter(Adapter, true);
}

ServiceSandbox::~ServiceSandbox()
{
    // The service first, while everything it talks to still runs.
    service.reset();
}

ServiceProcess& ServiceSandbox::StartService(const std::string& configToml)
{
    ServiceProcess::Options options;
    options.configToml = configToml;
    service = std::make_unique<ServiceProcess>(options);
    if (!service->Ready())
        throw std::runtime_error("the service did not start:\n" + service->Output());
    return *service;
}
} // namespace HushwaverRigs
