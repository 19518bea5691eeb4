#include "rigs/ServiceSandbox.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "rigs/BluetoothKernelPaths.h"

namespace HushwaverRigs
{
namespace
{
// Service UUIDs placed in the device records below and offered over SDP.
const std::string HandsFreeUuid = "0000111e-0000-1000-8000-00805f9b34fb";
const std::string AudioSinkUuid = "0000110b-0000-1000-8000-00805f9b34fb";
const std::string HidUuid = "00001124-0000-1000-8000-00805f9b34fb";
const std::string AapUuid = "74ec2172-0bad-4d01-8f77-997b2be0722a";
const std::string GalaxyBudsUuid = "2e73a4ad-332d-41fc-90e2-16bef06523f2";
const std::string GalaxyBudsColorUuid = "d908aab5-7a90-4cbe-8641-86a553db0154";
const std::string PixelBudsUuid = "25e97ff7-24ce-4c4c-8951-f764a708f7b5";

// A paired device of the adapter.
BluezDevice Paired(const std::string& address, const std::string& name, bool connected, const std::string& modalias,
                   const std::vector<std::string>& uuids)
{
    // Only the common fields are set; deviceClass and battery keep their defaults unless a builder
    // sets them.
    BluezDevice device;
    device.address = address;
    device.name = name;
    device.modalias = modalias;
    device.uuids = uuids;
    device.paired = true;
    device.connected = connected;
    return device;
}

// The kernel's stand-in preloaded into the service.
void PreloadKernelLibrary(std::map<std::string, std::string>& environment)
{
    // The loader splits LD_PRELOAD at spaces as well as colons, so the library
    // goes in by its file name, found along LD_LIBRARY_PATH, which is split at
    // colons and semicolons only: a checkout whose path has a space works.
    const std::filesystem::path library = HUSHWAVER_BT_KERNEL_LIBRARY;
    const std::string folder = library.parent_path().string();
    // For example, a folder "/home/a:b/build" would be searched as "/home/a" and "b/build".
    if (folder.find_first_of(":;") != std::string::npos)
        throw std::runtime_error("the kernel's stand-in cannot be preloaded into the service from " + folder +
                                 ": the loader splits its library path at ':' and ';'; build in a folder "
                                 "whose path has neither");
    const char* libraryPath = std::getenv("LD_LIBRARY_PATH");
    environment["LD_LIBRARY_PATH"] = folder + (libraryPath && *libraryPath ? ":" + std::string(libraryPath) : "");
    environment["LD_PRELOAD"] = library.filename().string();
}
} // namespace

BluezDevice ServiceSandbox::Headset(const std::string& address, const std::string& name, bool connected,
                                    std::optional<uint8_t> battery)
{
    // Headset is the only builder that sets a battery level.
    BluezDevice device =
        Paired(address, name, connected, "bluetooth:v0A12p0001d0100", {AudioSinkUuid, HandsFreeUuid});
    device.deviceClass = 0x240404;
    device.battery = battery;
    return device;
}

BluezDevice ServiceSandbox::Keyboard()
{
    BluezDevice device = Paired(KeyboardAddress, "Keyboard", false, "usb:v046Dp0001d0100", {HidUuid});
    device.deviceClass = 0x002540;
    return device;
}

BluezDevice ServiceSandbox::AirPods(const std::string& address, const std::string& name, bool connected,
                                    const std::string& modalias)
{
    // Unlike the other kinds, this builder takes its modalias from the caller.
    return Paired(address, name, connected, modalias, {HandsFreeUuid, AapUuid});
}

BluezDevice ServiceSandbox::GalaxyBuds(const std::string& address, const std::string& name, bool connected)
{
    return Paired(address, name, connected, "bluetooth:v0075p0100d0001",
                   {HandsFreeUuid, GalaxyBudsUuid, GalaxyBudsColorUuid});
}

BluezDevice ServiceSandbox::PixelBuds(const std::string& address, const std::string& name, bool connected)
{
    return Paired(address, name, connected, "bluetooth:v00E0p3005d0001", {HandsFreeUuid, PixelBudsUuid});
}

// emulationDir.Path() is read here, so emulationDir must be constructed before emulationEnv and
// kernelEnv. One of the two variables gets the directory and the other is given null, depending on
// the socket mode.
ServiceSandbox::ServiceSandbox(BluetoothSockets sockets)
    : pulse({"module-null-sink sink_name=speakers"}), sockets(sockets),
      emulationEnv("HUSHWAVER_BT_EMULATION_DIR",
                   sockets == BluetoothSockets::StandIn ? emulationDir.Path().c_str() : nullptr),
      kernelEnv(BluetoothKernel::DirVariable, sockets == BluetoothSockets::Kernel ? emulationDir.Path().c_str() : nullptr)
{
    // The adapter is registered here, so it already exists when StartService runs.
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
    // Only Kernel mode needs the preload; StandIn mode reaches the service through the variable
    // set in the constructor.
    if (sockets == BluetoothSockets::Kernel)
        PreloadKernelLibrary(options.environment);
    service = std::make_unique<ServiceProcess>(options);
    // If the ready line does not appear within the 15 s default, the error message includes the
    // service's output so far.
    if (!service->Ready())
        throw std::runtime_error("the service did not start:\n" + service->Output());
    return *service;
}

SimulatedHeadset<SimulatedAirPods> ServiceSandbox::ConnectedAirPods(const std::string& address,
                                                                    const std::string& name,
                                                                    const AirPodsSerials& serials,
                                                                    const std::vector<Packet>& more)
{
    // The L2CAP stand-in and the kernel's L2CAP lead to the same listener.
    SimulatedHeadset<SimulatedAirPods> headset{AirPods(address, name, true),
                                               std::make_unique<SimulatedAirPods>(EmulationDir(), address), nullptr,
                                               nullptr};
    // The greeting is battery, firmware packet and in-ear state, in that order, followed by the
    // caller's extra packets; the caller's serials fill the serial slots of the firmware packet.
    std::vector<Packet> greeting = {
        AapBytes::Battery,
        AapBytes::FirmwarePacket({name, "A2931", "Apple Inc.", serials.serial, "6F21", "6F21", "1.0.0",
                                  "com.apple.accessory.updater", serials.left, serials.right, "7A"}),
        AapBytes::EarsInEar};
    greeting.insert(greeting.end(), more.begin(), more.end());
    headset.earbuds->SetGreeting(greeting);
    // Links are attached only after the greeting is set.
    headset.links = LoseLinksWithTheConnection(address, *headset.earbuds);
    return headset;
}

SimulatedHeadset<SimulatedGalaxyBuds> ServiceSandbox::ConnectedGalaxyBuds(const std::string& address,
                                                                          const std::string& name,
                                                                          const GalaxyBudsStatus& status)
{
    // Model 10: the Galaxy Buds3 Pro.
    auto earbuds = std::make_unique<SimulatedGalaxyBuds>(EmulationDir(), 10, address);
    auto sdp = SdpFor(address, GalaxyBudsUuid, earbuds->SocketPath());
    SimulatedHeadset<SimulatedGalaxyBuds> headset{GalaxyBuds(address, name, true), std::move(earbuds), std::move(sdp),
                                                 nullptr};
    // The greeting is a single extended status frame built from the caller's status.
    headset.earbuds->SetGreeting({headset.earbuds->ExtendedStatusFrame(status)});
    headset.links = LoseLinksWithTheConnection(address, *headset.earbuds);
    return headset;
}

SimulatedHeadset<SimulatedPixelBuds> ServiceSandbox::ConnectedPixelBuds(const std::string& address,
                                                                        const std::string& name)
{
    auto earbuds = std::make_unique<SimulatedPixelBuds>(EmulationDir(), address);
    auto sdp = SdpFor(address, PixelBudsUuid, earbuds->SocketPath());
    SimulatedHeadset<SimulatedPixelBuds> headset{PixelBuds(address, name, true), std::move(earbuds), std::move(sdp),
                                                nullptr};
    // Unlike the other two kinds, no greeting is set here.
    headset.earbuds->AnswerProbesOn(23);
    headset.links = LoseLinksWithTheConnection(address, *headset.earbuds);
    return headset;
}
std::unique_ptr<SimulatedSdpServer> ServiceSandbox::SdpFor(const std::string& address, const std::string& serviceUuid,
                                                           const std::string& listenerPath) const
{
    // In StandIn mode the headset's sdp member stays null.
    if (sockets != BluetoothSockets::Kernel)
        return nullptr;
    auto sdp = std::make_unique<SimulatedSdpServer>(EmulationDir(), address);
    // A channel of the earbuds' own choosing, as any other would do.
    sdp->Offer(serviceUuid, 12, listenerPath);
    return sdp;
}
} // namespace HushwaverRigs
