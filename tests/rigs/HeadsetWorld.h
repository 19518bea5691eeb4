#pragma once

// What the end-to-end tests of every kind of headset share: the service's
// sandbox with one paired headset and its simulated earbuds, a WebSocket
// client, and waits for the service's JSON messages.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rigs/BluezMock.h"
#include "rigs/ServiceProcess.h"
#include "rigs/ServiceSandbox.h"
#include "rigs/WebSocketClient.h"

namespace HushwaverRigs
{
using namespace std::chrono_literals;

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

// The service's sandbox with one headset paired in BlueZ, its simulated
// earbuds (a Peer built from the stand-in directory and the headset's
// address) behind the Bluetooth stand-in, the running service, and a
// WebSocket client that has had its greeting.
template <typename Peer>
struct HeadsetWorld
{
    HeadsetWorld(const BluezDevice& headset, const std::string& configToml)
        : peer(sandbox.EmulationDir(), headset.address)
    {
        devicePath = sandbox.AddDevice(headset);
        bluez.SetLinkLoss(headset.address, [this] { peer.LoseLink(); });
        address = headset.address;
        service = &sandbox.StartService(configToml);
        client = std::make_unique<WebSocketClient>();
        // The greeting comes first.
        auto init = client->Receive();
        if (!init || init->payload.find("\"init\"") == std::string::npos)
            throw std::runtime_error("no init message");
    }

    ~HeadsetWorld() { bluez.SetLinkLoss(address, nullptr); }
    HeadsetWorld(const HeadsetWorld&) = delete;
    HeadsetWorld& operator=(const HeadsetWorld&) = delete;

    // BlueZ reports the headset connected or not.
    void SetConnected(bool connected)
    {
        sandbox.bluez.SetProperties(devicePath, "org.bluez.Device1", {{"Connected", sdbus::Variant(connected)}});
    }

    nlohmann::json ActiveDevice()
    {
        return Request(*client, {{"method", "GetActiveDeviceInfo"}, {"arguments", nlohmann::json::object()}}, "info");
    }

    ServiceSandbox sandbox;
    BluezMock& bluez = sandbox.bluez;
    Peer peer;
    std::string address;
    std::string devicePath;
    ServiceProcess* service = nullptr;
    std::unique_ptr<WebSocketClient> client;
};
} // namespace HushwaverRigs
