#pragma once

// What the AirPods end-to-end tests share: the service's sandbox (private
// buses, dbusmock's BlueZ, PulseAudio, the Bluetooth stand-in) with one pair
// of AirPods and their simulated earbuds, and a WebSocket client.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rigs/BluezMock.h"
#include "rigs/HeadsetWorld.h"
#include "rigs/Process.h"
#include "rigs/ServiceProcess.h"
#include "rigs/ServiceSandbox.h"
#include "rigs/SimulatedAirPods.h"
#include "rigs/WebSocketClient.h"

namespace HushwaverRigs
{
inline constexpr const char* AirPodsAddress = "AA:BB:CC:DD:EE:FF";
inline constexpr const char* AirPodsSection = "AA_BB_CC_DD_EE_FF";

// The service's sandbox with one pair of AirPods paired in BlueZ and their
// simulated earbuds behind the Bluetooth stand-in, and a WebSocket client.
struct AirPodsWorld : HeadsetWorld<SimulatedAirPods>
{
    struct Options
    {
        std::string modalias = "bluetooth:v004Cp2014d0A01";
        std::string configToml = ""; // written before the service starts
        bool connected = false;      // BlueZ's "Connected" at start
    };

    explicit AirPodsWorld(const Options& options) : HeadsetWorld(AirPods(options), options.configToml) {}

    static BluezDevice AirPods(const Options& options)
    {
        BluezDevice airpods;
        airpods.address = AirPodsAddress;
        airpods.name = "Test AirPods";
        airpods.modalias = options.modalias;
        airpods.uuids = {"0000111e-0000-1000-8000-00805f9b34fb", "74ec2172-0bad-4d01-8f77-997b2be0722a"};
        airpods.paired = true;
        airpods.connected = options.connected;
        return airpods;
    }

    std::string Config()
    {
        std::string text;
        RunCommand({"cat", service->ConfigFile()}, &text);
        return text;
    }
};
} // namespace HushwaverRigs
