// The sandbox of scripts/demo: the real service among the rigs the tests use
// (private buses, dbusmock's BlueZ, a private PulseAudio daemon), with one
// hands-free headset that reports its battery, one paired keyboard, a pair of
// AirPods with simulated earbuds that pop up once connected and stream their
// microphone when asked, and a pair of Galaxy Buds and a pair of Pixel Buds,
// each with simulated earbuds. Prints the WebSocket address and the service's
// log, and stops everything on Ctrl-C.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "rigs/ServiceSandbox.h"
#include "rigs/SimulatedAirPods.h"

using namespace HushwaverRigs;

namespace
{
std::atomic<bool> stopRequested{false};

void RequestStop(int)
{
    stopRequested = true;
}
} // namespace

int main()
{
    struct sigaction action = {};
    action.sa_handler = RequestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);

    try
    {
        std::printf("Starting the sandbox: private buses, BlueZ (dbusmock), PulseAudio...\n");
        ServiceSandbox sandbox;
        // The virtual microphone's FIFO lives here, away from any real session's.
        TempDir runtime;
        ScopedEnv runtimeEnv("XDG_RUNTIME_DIR", runtime.Path().c_str());
        sandbox.AddDevice(ServiceSandbox::Headset(ServiceSandbox::HeadsetAddress, "Travel Headset", true, 80));
        sandbox.AddDevice(ServiceSandbox::Keyboard());

        // A pair of AirPods Pro 2, connected, with simulated earbuds behind
        // the Bluetooth stand-in: they report batteries, firmware, wear state
        // and their settings on every connection, confirm every change of a
        // setting, hand out their keys, and stream microphone packets (noise,
        // a gap, noise) while their microphone is on.
        // One setting's report: 04 00 04 00 09 00, setting id, value, 00 00 00.
        auto setting = [](uint8_t id, uint8_t value) -> Packet {
            return {0x04, 0x00, 0x04, 0x00, 0x09, 0x00, id, value, 0x00, 0x00, 0x00};
        };
        const auto airpods = sandbox.ConnectedAirPods(
            "AA:BB:CC:DD:EE:FF", "Demo AirPods", {.serial = "DEMO0001", .left = "DEMOL001", .right = "DEMOR001"},
            {setting(0x0d, 0x02), // noise cancellation
             setting(0x28, 0x01), // conversation awareness on
             setting(0x1b, 0x02), // single-earbud noise control off
             setting(0x18, 0x00), // press-and-hold duration: default
             setting(0x17, 0x00), // press speed: default
             setting(0x25, 0x01), // volume swipe on
             setting(0x23, 0x00), // volume swipe length: default
             setting(0x26, 0x01), // personalised volume on
             setting(0x1f, 0x3a), // tone volume 71 of 125
             {0x04, 0x00, 0x04, 0x00, 0x09, 0x00, 0x24, 0x21, 0x22, 0x03, 0x00}, // end call: single
             setting(0x2e, 0x32), // adaptive audio 50
             setting(0x37, 0x01), // hearing protection on
             setting(0x38, 0x52), // its strength, 82
             setting(0x3b, 0x01), // optimised charging on
             setting(0x35, 0x02)}); // sleep detection off
        airpods.earbuds->SetMicrophonePacket(AapBytes::MicrophoneNoiseGapNoise);
        sandbox.AddDevice(airpods.device);

        // A pair of Galaxy Buds3 Pro, connected, with simulated earbuds that
        // report their batteries, wear state and noise control on every
        // connection and confirm a new noise-control mode.
        const auto galaxy = sandbox.ConnectedGalaxyBuds(
            "AA:BB:CC:DD:EE:03", "Demo Galaxy Buds3 Pro",
            {.left = 90, .right = 85, .caseLevel = 60, .wear = 0x11, .noiseControl = 1, .chargingBits = 0x01});
        sandbox.AddDevice(galaxy.device);

        // A pair of Pixel Buds Pro, connected, with simulated earbuds that
        // answer on Maestro channel 23, report their batteries and noise
        // control, and take a new noise-control mode.
        const auto pixel = sandbox.ConnectedPixelBuds("AA:BB:CC:DD:EE:02", "Demo Pixel Buds");
        sandbox.AddDevice(pixel.device);

        ServiceProcess& service = sandbox.StartService();

        // Once the service has learned the earbuds' keys, they advertise
        // themselves (from an address made with their identity key) with the
        // popup flag set, and every client receives "onAnimationTriggered".
        auto keysStored = [&] {
            std::ifstream config(service.ConfigFile());
            const std::string text((std::istreambuf_iterator<char>(config)), std::istreambuf_iterator<char>());
            return text.find("enc = ") != std::string::npos;
        };
        if (WaitUntil(keysStored, 10000ms))
        {
            BluezDevice advertiser;
            advertiser.address = "4B:12:34:2F:91:AC";
            advertiser.paired = false;
            advertiser.rssi = -55;
            advertiser.manufacturerData = {
                {0x004c, {0x07, 0x19, 0x01, 0x14, 0x20, 0x75, 0xaa, 0xb7, 0x01, 0x00, 0x00, 0xfc, 0x5e, 0x18,
                          0x2d, 0x75, 0x02, 0xec, 0x13, 0x73, 0x32, 0x92, 0xd9, 0x33, 0x06, 0x1b, 0x3c}}};
            sandbox.AddDevice(advertiser);
        }

        std::printf("\nhushwavercore is running: ws://127.0.0.1:2020\n"
                    "Connect any WebSocket client to it and send {\"method\":\"GetAll\"}.\n"
                    "The AirPods' high-resolution microphone is switched on with\n"
                    "  {\"method\":\"SetCapabilities\",\"arguments\":{\"address\":\"%s\",\n"
                    "   \"capabilities\":{\"highResolutionMicrophone\":{\"selected\":true}}}}\n"
                    "and recorded from the sandbox's sound server with\n"
                    "  PULSE_SERVER=%s parec -d HushwaverVirtualMic --rate=64000 --channels=1 > mic.raw\n"
                    "Press Ctrl-C to stop everything.\n\n",
                    airpods.device.address.c_str(), sandbox.pulse.Server().c_str());
        std::fflush(stdout);

        size_t shown = 0;
        while (!stopRequested && service.Running())
        {
            const std::string output = service.Output();
            if (output.size() > shown)
            {
                std::fwrite(output.data() + shown, 1, output.size() - shown, stdout);
                std::fflush(stdout);
                shown = output.size();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!stopRequested)
            std::printf("\nThe service ended by itself; stopping the sandbox.\n");
        else
            std::printf("\nStopping the sandbox...\n");
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "demo: %s\n", error.what());
        return 1;
    }
    return 0;
}
