#pragma once

// What the AirPods end-to-end tests share: the service's sandbox (private
// buses, dbusmock's BlueZ, PulseAudio, the Bluetooth stand-in) with one pair
// of AirPods and their simulated earbuds, and a WebSocket client.

#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "rigs/BluezMock.h"
#include "rigs/HeadsetWorld.h"
#include "rigs/OutputCapture.h"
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

// A user interface in front of a connected pair of AirPods (product 0x2014
// unless said otherwise) whose earbuds do not confirm settings, with the
// service logging at Debug: what a report from the earbuds or a
// "SetCapabilities" request leads to, in broadcasts, bytes and log lines.
// Every broadcast that carries a device is read as it comes, so a reply to
// "GetActiveDeviceInfo" is never mistaken for one.
class AirPodsSettingsSession
{
public:
    // What followed a report or a request: the "onCapabilityChanged" messages
    // and the capabilities' own log lines (the "updated" lines, the
    // "::SetFromJson" lines and every error), in order.
    struct Outcome
    {
        std::vector<nlohmann::json> broadcasts;
        std::vector<std::string> lines;
    };

    explicit AirPodsSettingsSession(const std::string& modalias = "bluetooth:v004Cp2014d0A01")
        : world({.modalias = modalias, .configToml = "[hushwaver]\nlogLevel = 10\n"})
    {
        Connect(1);
    }

    // A report from the earbuds, once the service has handled it.
    Outcome Report(const Packet& packet)
    {
        const size_t mark = world.service->Output().size();
        EXPECT_TRUE(world.peer.Send(packet)) << HexText(packet);
        Outcome outcome;
        outcome.broadcasts = Sync();
        outcome.lines = CapabilityLines(mark);
        return outcome;
    }

    // A "SetCapabilities" request for the AirPods; sent receives every
    // packet the earbuds got for it.
    Outcome Request(const nlohmann::json& capabilities, size_t expectedPackets, std::vector<Packet>& sent)
    {
        const size_t mark = world.service->Output().size();
        const int connection = world.peer.ConnectionCount();
        const size_t before = world.peer.ReceivedOn(connection).size();
        SetCapabilities(capabilities);
        // A request of its own behind it: everything the first one sent or
        // logged comes before what this one sends and logs.
        SetCapabilities({{"endCall", {{"selected", 3}}}});
        EXPECT_TRUE(world.peer.WaitForPacketCount(before + expectedPackets + 1, connection))
            << "the earbuds got " << world.peer.ReceivedOn(connection).size() - before << " packets";
        sent = world.peer.ReceivedOn(connection);
        sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_TRUE(!sent.empty() && sent.back() == EndCallMarker) << "the last packet is not the marker's";
        if (!sent.empty())
            sent.pop_back();

        Outcome outcome;
        outcome.broadcasts = Sync();
        outcome.lines = CapabilityLines(mark);
        EXPECT_TRUE(!outcome.lines.empty() && outcome.lines.back() == EndCallMarkerLine)
            << "the last line is not the marker's";
        if (!outcome.lines.empty())
            outcome.lines.pop_back();
        return outcome;
    }

    void SetCapabilities(const nlohmann::json& capabilities)
    {
        const nlohmann::json request = {{"method", "SetCapabilities"},
                                        {"arguments", {{"address", AirPodsAddress}, {"capabilities", capabilities}}}};
        EXPECT_TRUE(world.client->SendText(request.dump()));
    }

    // The capabilities of the active device, as "GetActiveDeviceInfo" has them.
    nlohmann::json Capabilities()
    {
        const nlohmann::json reply = HushwaverRigs::Request(
            *world.client, {{"method", "GetActiveDeviceInfo"}, {"arguments", nlohmann::json::object()}}, "info");
        return reply["info"].value("capabilities", nlohmann::json::object());
    }

    // BlueZ reports the earbuds gone (the client stops and the capabilities
    // forget what they were told), then back.
    void Reconnect()
    {
        const size_t stops = Count("_client stopped from PropertiesChanged");
        world.SetConnected(false);
        EXPECT_TRUE(WaitUntil([&] { return Count("_client stopped from PropertiesChanged") > stops; }));
        EXPECT_TRUE(WaitUntil([&] { return !world.peer.IsConnected(); }));
        Connect(world.peer.ConnectionCount() + 1);
    }

    AirPodsWorld world;

private:
    inline static const Packet EndCallMarker = {0x04, 0x00, 0x04, 0x00, 0x09, 0x00, 0x24, 0x21, 0x22, 0x03, 0x00};
    static constexpr const char* EndCallMarkerLine = "DBG endCall::SetFromJson set option to SinglePress";
    // Logged by the service for each broadcast that carries a device.
    static constexpr const char* CapabilityBroadcast = "INF onCapabilityChanged Broadcast was triggered\n";
    static constexpr const char* ActiveDeviceBroadcast = "INF OnActiveDeviceChanged Broadcast was triggered\n";

    void Connect(int connection)
    {
        world.SetConnected(true);
        ASSERT_TRUE(world.peer.WaitForConnectionCount(connection, 8000ms)) << world.service->Output();
        // Logged once every start packet has gone out.
        ASSERT_TRUE(WaitUntil([&] { return Count("_client started from PropertiesChanged") >= static_cast<size_t>(connection); }, 8000ms))
            << world.service->Output();
        world.peer.SetConfirming(false);
        Sync();
    }

    size_t Count(const std::string& text) { return OutputCapture::Occurrences(world.service->Output(), text); }

    // A firmware report of its own behind everything sent so far: once its
    // broadcast has been logged, every broadcast before it is read. Returns
    // those that came before its own.
    std::vector<nlohmann::json> Sync()
    {
        const std::string name = "sync " + std::to_string(++syncs);
        const std::string line = "firmwareInfo updated: Name: " + name + " Model";
        EXPECT_TRUE(world.peer.Send(AapBytes::FirmwarePacket({name})));
        EXPECT_TRUE(WaitUntil([&] {
            const std::string output = world.service->Output();
            const size_t at = output.find(line);
            return at != std::string::npos && output.find(CapabilityBroadcast, at) != std::string::npos;
        }, 8000ms)) << "no broadcast of " << name;

        std::vector<nlohmann::json> read;
        const size_t logged = Count(CapabilityBroadcast) + Count(ActiveDeviceBroadcast);
        while (broadcastsRead < logged)
        {
            auto message = WaitForJson(*world.client, [](const nlohmann::json& m) { return m.contains("info"); });
            if (!message)
            {
                ADD_FAILURE() << "a broadcast was logged but not received";
                break;
            }
            read.push_back(*message);
            ++broadcastsRead;
        }
        EXPECT_TRUE(!read.empty() && read.back()["info"]["capabilities"]["firmwareInfo"]["name"] == name)
            << "the last broadcast is not " << name;
        if (!read.empty())
            read.pop_back();
        return read;
    }

    // The capabilities' own lines written since the mark (the synchronising
    // firmware reports left out).
    std::vector<std::string> CapabilityLines(size_t mark)
    {
        std::istringstream text(world.service->Output().substr(mark));
        std::vector<std::string> lines;
        for (std::string line; std::getline(text, line);)
        {
            const bool updated = line.rfind("INF ", 0) == 0 && line.find(" updated: ") != std::string::npos &&
                                 line.find("firmwareInfo updated: ") == std::string::npos;
            if (updated || line.rfind("ERR ", 0) == 0 || line.find("::SetFromJson") != std::string::npos)
                lines.push_back(line);
        }
        return lines;
    }

    int syncs = 0;
    size_t broadcastsRead = 0;
};
} // namespace HushwaverRigs
