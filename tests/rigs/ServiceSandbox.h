#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rigs/BluezMock.h"
#include "rigs/DBusDaemon.h"
#include "rigs/Process.h"
#include "rigs/PulseAudioDaemon.h"
#include "rigs/ServiceProcess.h"
#include "rigs/SimulatedAirPods.h"
#include "rigs/SimulatedGalaxyBuds.h"
#include "rigs/SimulatedPixelBuds.h"
#include "rigs/SimulatedSdpServer.h"

namespace HushwaverRigs
{
// Earbuds in the sandbox: what BlueZ tells of them (for AddDevice), the
// simulated earbuds behind the Bluetooth stand-in or the kernel's sockets, and
// on the latter their SDP server when they speak RFCOMM; kept while the
// service runs. While they are kept, BlueZ's dropping of the headset's
// connection (its removal, the adapter off) loses their links, as the kernel
// does.
template <typename Earbuds>
struct SimulatedHeadset
{
    BluezDevice device;
    std::unique_ptr<Earbuds> earbuds;
    std::unique_ptr<SimulatedSdpServer> sdp;
    // Goes first: BlueZ lets go of the earbuds' links before they go.
    std::shared_ptr<void> links;
};

// How the service's Bluetooth sockets reach the simulated earbuds: through
// the service's own stand-in (HUSHWAVER_BT_EMULATION_DIR), or along the path
// taken on a machine with Bluetooth, with only the kernel's socket calls
// stood in for (the library of rigs/kernel preloaded into the service).
enum class BluetoothSockets
{
    StandIn,
    Kernel,
};

// The serial numbers in the firmware information of AirPods.
struct AirPodsSerials
{
    std::string serial;
    std::string left;
    std::string right;
};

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
    // Paired earbuds with the services each kind announces: AirPods (Pro 2
    // unless the modalias says otherwise), Galaxy Buds3 Pro, Pixel Buds Pro.
    static BluezDevice AirPods(const std::string& address, const std::string& name, bool connected,
                               const std::string& modalias = "bluetooth:v004Cp2014d0A01");
    static BluezDevice GalaxyBuds(const std::string& address, const std::string& name, bool connected);
    static BluezDevice PixelBuds(const std::string& address, const std::string& name, bool connected);

    explicit ServiceSandbox(BluetoothSockets sockets = BluetoothSockets::StandIn);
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

    // Connected earbuds of each kind, with simulated earbuds that report on
    // every connection. AirPods Pro 2: their batteries (AapBytes::Battery),
    // their firmware (the name, model A2931, the serial numbers), both earbuds
    // in the ear, then the packets of more.
    SimulatedHeadset<SimulatedAirPods> ConnectedAirPods(const std::string& address, const std::string& name,
                                                        const AirPodsSerials& serials,
                                                        const std::vector<Packet>& more = {});
    // Galaxy Buds3 Pro: the status given, in an extended-status frame.
    SimulatedHeadset<SimulatedGalaxyBuds> ConnectedGalaxyBuds(const std::string& address, const std::string& name,
                                                              const GalaxyBudsStatus& status);
    // Pixel Buds Pro: they answer on Maestro channel 23 and report their
    // batteries and noise control when asked.
    SimulatedHeadset<SimulatedPixelBuds> ConnectedPixelBuds(const std::string& address, const std::string& name);

    PrivateBuses buses;
    BluezMock bluez;
    PulseAudioDaemon pulse;

private:
    // Has BlueZ's dropping of the headset's connection (its removal, the
    // adapter off) lose the earbuds' links, for as long as the token lives.
    template <typename Earbuds>
    std::shared_ptr<void> LoseLinksWithTheConnection(const std::string& address, Earbuds& earbuds)
    {
        bluez.SetLinkLoss(address, [&earbuds] { earbuds.LoseLink(); });
        return std::shared_ptr<void>(nullptr, [this, address](void*) { bluez.SetLinkLoss(address, nullptr); });
    }

    // On the kernel's sockets: an SDP server at the address that leads to the
    // earbuds' listener.
    std::unique_ptr<SimulatedSdpServer> SdpFor(const std::string& address, const std::string& serviceUuid,
                                               const std::string& listenerPath) const;

    BluetoothSockets sockets;
    TempDir emulationDir;
    ScopedEnv emulationEnv;
    ScopedEnv kernelEnv;
    std::unique_ptr<ServiceProcess> service;
};
} // namespace HushwaverRigs
