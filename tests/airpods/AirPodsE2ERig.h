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
#include "rigs/Process.h"
#include "rigs/ServiceProcess.h"
#include "rigs/ServiceSandbox.h"
#include "rigs/SimulatedAirPods.h"
#include "rigs/WebSocketClient.h"

namespace HushwaverRigs
{
inline constexpr const char* AirPodsAddress = "AA:BB:CC:DD:EE:FF";
inline constexpr const char* AirPodsSection = "AA_BB_CC_DD_EE_FF";

// Reads messages until one satisfies the condition; nothing when the deadline
// passes first. Every message read on the way is handed to seen, if given.
inline std::optional<nlohmann::json> WaitForJson(WebSocketClient& client,
                                                 const std::function<bool(const nlohmann::json&)>& condition,
                                                 std::chrono::milliseconds timeout = 8000ms,
                                                 std::vector<nlohmann::json>* seen = nullptr)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        auto message = client.Receive(left);
        if (!message)
            return std::nullopt;
        auto value = nlohmann::json::parse(message->payload, nullptr, false);
        if (value.is_discarded())
        {
            ADD_FAILURE() << "not JSON: " << message->payload;
            continue;
        }
        if (seen)
            seen->push_back(value);
        if (condition(value))
            return value;
    }
}

// Sends a request and waits for the reply holding the given member.
inline nlohmann::json Request(WebSocketClient& client, const nlohmann::json& request, const std::string& member)
{
    EXPECT_TRUE(client.SendText(request.dump()));
    auto reply = WaitForJson(client, [&](const nlohmann::json& m) { return m.contains(member); });
    EXPECT_TRUE(reply.has_value()) << "no reply to " << request.dump();
    return reply.value_or(nlohmann::json());
}

inline bool IsDeviceInfo(const nlohmann::json& message)
{
    return message.contains("info") && message["info"].is_object() && message["info"].contains("capabilities");
}

inline bool HasCapability(const nlohmann::json& message, const std::string& name)
{
    return IsDeviceInfo(message) && message["info"]["capabilities"].contains(name);
}

// The service's sandbox with one pair of AirPods paired in BlueZ and their
// simulated earbuds behind the Bluetooth stand-in, and a WebSocket client.
struct AirPodsWorld
{
    struct Options
    {
        std::string modalias = "bluetooth:v004Cp2014d0A01";
        std::string configToml = ""; // written before the service starts
        bool connected = false;      // BlueZ's "Connected" at start
    };

    explicit AirPodsWorld(const Options& options) : peer(sandbox.EmulationDir(), AirPodsAddress)
    {
        BluezDevice airpods;
        airpods.address = AirPodsAddress;
        airpods.name = "Test AirPods";
        airpods.modalias = options.modalias;
        airpods.uuids = {"0000111e-0000-1000-8000-00805f9b34fb", "74ec2172-0bad-4d01-8f77-997b2be0722a"};
        airpods.paired = true;
        airpods.connected = options.connected;
        devicePath = sandbox.AddDevice(airpods);
        service = &sandbox.StartService(options.configToml);
        client = std::make_unique<WebSocketClient>();
        // The greeting comes first.
        auto init = client->Receive();
        if (!init || init->payload.find("\"init\"") == std::string::npos)
            throw std::runtime_error("no init message");
    }

    void SetConnected(bool connected)
    {
        sandbox.bluez.SetProperties(devicePath, "org.bluez.Device1", {{"Connected", sdbus::Variant(connected)}});
    }

    std::string Config()
    {
        std::string text;
        RunCommand({"cat", service->ConfigFile()}, &text);
        return text;
    }

    ServiceSandbox sandbox;
    BluezMock& bluez = sandbox.bluez;
    SimulatedAirPods peer;
    std::string devicePath;
    ServiceProcess* service = nullptr;
    std::unique_ptr<WebSocketClient> client;
};
} // namespace HushwaverRigs
