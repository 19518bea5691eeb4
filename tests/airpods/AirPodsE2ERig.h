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
#include "rigs/HexBytes.h"
#include "rigs/OutputCapture.h"
#include "rigs/Process.h"
#include "rigs/ServiceProcess.h"
#include "rigs/ServiceSandbox.h"
#include "rigs/SimulatedAirPods.h"
#include "rigs/WebSocketClient.h"

namespace HushwaverRigs
{
using HushwaverTests::Hex;
using Lines = std::vector<std::string>;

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
        return ServiceSandbox::AirPods(AirPodsAddress, "Test AirPods", options.connected, options.modalias);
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
    // What followed a report, a request or a connection: the messages that
    // carry the device ("onCapabilityChanged", "OnActiveDeviceChanged"), the
    // "OnSettingUpdate" messages, and the capabilities' own log lines (the
    // "updated" lines, the "::SetFromJson" lines and every error), in order.
    struct Outcome
    {
        std::vector<nlohmann::json> broadcasts;
        std::vector<std::string> lines;
        std::vector<nlohmann::json> settingUpdates;
    };

    // deviceSettings: the lines of the AirPods' own table in the settings file.
    explicit AirPodsSettingsSession(const std::string& modalias = "bluetooth:v004Cp2014d0A01",
                                    const std::string& deviceSettings = "")
        : world({.modalias = modalias,
                 .configToml = "[hushwaver]\nlogLevel = 10\n[" + std::string(AirPodsSection) + "]\n" + deviceSettings})
    {
        connection = Connect(1);
    }

    // What the first connection led to.
    Outcome connection;

    // A report from the earbuds, once the service has handled it.
    Outcome Report(const Packet& packet)
    {
        const size_t mark = world.service->Output().size();
        EXPECT_TRUE(world.peer.Send(packet)) << HexText(packet);
        return Settle(mark);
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

        Outcome outcome = Settle(mark);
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
    // forget what they were told), then back: what the new connection led to.
    Outcome Reconnect()
    {
        const size_t stops = Count("_client stopped from PropertiesChanged");
        world.SetConnected(false);
        EXPECT_TRUE(WaitUntil([&] { return Count("_client stopped from PropertiesChanged") > stops; }));
        EXPECT_TRUE(WaitUntil([&] { return !world.peer.IsConnected(); }));
        return Connect(world.peer.ConnectionCount() + 1);
    }

    // What the earbuds received on the current connection apart from the
    // start packets and the requests that only mark a point in time, once a
    // request sent now has arrived.
    std::vector<Packet> ConnectionPackets()
    {
        const int current = world.peer.ConnectionCount();
        const size_t before = world.peer.ReceivedOn(current).size();
        SetCapabilities({{"endCall", {{"selected", 3}}}});
        EXPECT_TRUE(world.peer.WaitForPacketCount(before + 1, current));
        std::vector<Packet> packets;
        for (const Packet& packet : world.peer.ReceivedOn(current))
            if (packet != EndCallMarker && packet != AapBytes::Init && packet != AapBytes::NotificationsEf &&
                packet != AapBytes::NotificationsFf && packet != AapBytes::InitExt && packet != AapBytes::PrivateKeys)
                packets.push_back(packet);
        return packets;
    }

    AirPodsWorld world;

private:
    inline static const Packet EndCallMarker = {0x04, 0x00, 0x04, 0x00, 0x09, 0x00, 0x24, 0x21, 0x22, 0x03, 0x00};
    static constexpr const char* EndCallMarkerLine = "DBG endCall::SetFromJson set option to SinglePress";
    // Logged by the service for each broadcast that carries a device.
    static constexpr const char* CapabilityBroadcast = "INF onCapabilityChanged Broadcast was triggered\n";
    static constexpr const char* ActiveDeviceBroadcast = "INF OnActiveDeviceChanged Broadcast was triggered\n";

    Outcome Connect(int count)
    {
        const size_t mark = world.service->Output().size();
        world.SetConnected(true);
        EXPECT_TRUE(world.peer.WaitForConnectionCount(count, 8000ms)) << world.service->Output();
        // Logged once every start packet has gone out.
        EXPECT_TRUE(WaitUntil([&] { return Count("_client started from PropertiesChanged") >= static_cast<size_t>(count); }, 8000ms))
            << world.service->Output();
        world.peer.SetConfirming(false);
        return Settle(mark);
    }

    // Everything since the mark, once a report of its own behind it has come through.
    Outcome Settle(size_t mark)
    {
        Outcome outcome;
        outcome.broadcasts = Sync(outcome.settingUpdates);
        outcome.lines = CapabilityLines(mark);
        return outcome;
    }

    size_t Count(const std::string& text) { return OutputCapture::Occurrences(world.service->Output(), text); }

    // A firmware report of its own behind everything sent so far: once its
    // broadcast has been logged, every broadcast before it is read. Returns
    // those that came before its own; the "OnSettingUpdate" messages read on
    // the way go to settingUpdates.
    std::vector<nlohmann::json> Sync(std::vector<nlohmann::json>& settingUpdates)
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
            std::vector<nlohmann::json> seen;
            auto message = WaitForJson(*world.client, [](const nlohmann::json& m) { return m.contains("info"); },
                                       8000ms, &seen);
            for (const auto& other : seen)
                if (other.contains("settings"))
                    settingUpdates.push_back(other);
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

// A report and what the user interface sees of it: the capability's JSON in
// the broadcast and in "GetActiveDeviceInfo" with its "updated" line, or
// (shown null) nothing at all.
struct ReportCase
{
    const char* name;
    const char* packet;
    const char* key;
    nlohmann::json shown;
    Lines lines;
};

// A request and what follows: the packets the earbuds receive, the log lines,
// the capability's JSON afterwards (null: not shown), the number of
// broadcasts (-1: one with each Info line) and, where settingKey is given,
// the value written to the file under it and announced in "OnSettingUpdate"
// (null: nothing written at all).
struct RequestCase
{
    std::string name;
    nlohmann::json capabilities;
    std::vector<const char*> sent;
    Lines lines;
    const char* key;
    nlohmann::json shown;
    int broadcasts = -1;
    const char* settingKey = nullptr;
    nlohmann::json stored = nullptr;
};

inline void CheckReports(AirPodsSettingsSession& session, const std::vector<ReportCase>& cases)
{
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.name) + ": " + c.packet);
        const auto outcome = session.Report(Hex(c.packet));
        EXPECT_EQ(outcome.lines, c.lines);
        if (c.shown.is_null())
        {
            EXPECT_TRUE(outcome.broadcasts.empty()) << outcome.broadcasts.front().dump();
            continue;
        }
        ASSERT_EQ(outcome.broadcasts.size(), 1u);
        EXPECT_EQ(outcome.broadcasts[0]["info"]["capabilities"][c.key], c.shown) << outcome.broadcasts[0].dump();
        EXPECT_EQ(session.Capabilities()[c.key], c.shown);
    }
}

inline void CheckRequests(AirPodsSettingsSession& session, const std::vector<RequestCase>& cases)
{
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name + ": " + c.capabilities.dump());
        std::vector<Packet> expected;
        for (const char* packet : c.sent)
            expected.push_back(Hex(packet));
        std::vector<Packet> sent;
        const auto outcome = session.Request(c.capabilities, expected.size(), sent);
        EXPECT_EQ(sent, expected);
        EXPECT_EQ(outcome.lines, c.lines);
        size_t broadcasts = 0;
        for (const auto& line : c.lines)
            broadcasts += line.rfind("INF ", 0) == 0;
        if (c.broadcasts >= 0)
            broadcasts = static_cast<size_t>(c.broadcasts);
        EXPECT_EQ(outcome.broadcasts.size(), broadcasts);
        const nlohmann::json capabilities = session.Capabilities();
        if (c.shown.is_null())
            EXPECT_FALSE(capabilities.contains(c.key)) << capabilities.dump();
        else
            EXPECT_EQ(capabilities[c.key], c.shown);
        if (c.settingKey == nullptr)
            continue;
        if (c.stored.is_null())
        {
            EXPECT_TRUE(outcome.settingUpdates.empty()) << outcome.settingUpdates.front().dump();
            continue;
        }
        const nlohmann::json update = {{"settings", {{AirPodsSection, {{c.settingKey, c.stored}}}}}};
        EXPECT_EQ(outcome.settingUpdates, std::vector<nlohmann::json>{update});
        const std::string config = session.world.Config();
        EXPECT_NE(config.find(std::string(c.settingKey) + " = " + c.stored.dump()), std::string::npos) << config;
    }
}

// The capabilities' log lines, by the name each logs under.
inline Lines Updated(const std::string& name, const std::string& text)
{
    return {"INF " + name + " updated: " + text};
}

inline Lines SetOption(const std::string& name, const std::string& text)
{
    return {"DBG " + name + "::SetFromJson set option to " + text};
}

// A request that changes what is shown: "updated", then what was set.
inline Lines UpdatedAndSet(const std::string& name, const std::string& text)
{
    return {Updated(name, text).front(), SetOption(name, text).front()};
}

inline Lines Unexpected(const std::string& name, const std::string& number)
{
    return {"ERR Error: " + name + "::SetFromJson got unexpected option: " + number};
}

inline Lines NotAnInteger(const std::string& name)
{
    return {"ERR Error: " + name + "::SetFromJson got no value or value is not an integer"};
}

// The two families of switches word it differently.
inline Lines NotABoolean(const std::string& name)
{
    return {"ERR Error: " + name + "::SetFromJson got no value or value is not a boolean"};
}

inline Lines NotAnBoolean(const std::string& name)
{
    return {"ERR Error: " + name + "::SetFromJson got no value or value is not an boolean"};
}

inline Lines NoSelectedObject(const std::string& name)
{
    return {"ERR Error: " + name + "::SetFromJson got no selected object"};
}

// What an integer setting refuses, however it holds the value it would
// accept: beyond 32 bits (never wrapped into range), as a floating-point
// number, as text, a boolean, a value without "selected", no "selected".
// Nothing is sent and the capability still shows what it showed.
inline std::vector<RequestCase> RefusedIntegers(const char* key, const std::string& name, int accepted,
                                                const nlohmann::json& shown)
{
    const std::string number = std::to_string(accepted);
    const long long beyond = accepted + (1LL << 32);
    auto request = [key](const nlohmann::json& selected) {
        return nlohmann::json{{key, {{"selected", selected}}}};
    };
    return {
        {number + " beyond 32 bits", request(beyond), {}, Unexpected(name, std::to_string(beyond)), key, shown},
        {number + ".0", request(static_cast<double>(accepted)), {}, NotAnInteger(name), key, shown},
        {"text", request(number), {}, NotAnInteger(name), key, shown},
        {"boolean", request(true), {}, NotAnInteger(name), key, shown},
        {"not an object", {{key, accepted}}, {}, NotAnInteger(name), key, shown},
        {"no selected", {{key, nlohmann::json::object()}}, {}, NotAnInteger(name), key, shown},
    };
}

// What a switch refuses: a number, a value without "selected", no "selected".
inline std::vector<RequestCase> RefusedBooleans(const char* key, const Lines& refused, const nlohmann::json& shown)
{
    return {
        {"1", {{key, {{"selected", 1}}}}, {}, refused, key, shown},
        {"not an object", {{key, true}}, {}, refused, key, shown},
        {"no selected", {{key, nlohmann::json::object()}}, {}, refused, key, shown},
    };
}

// Requests not meant for the given capabilities: nothing is sent or logged.
inline std::vector<RequestCase> Silent(const char* key, const nlohmann::json& shown)
{
    return {
        {"names none of them", {{"unknown", {{"selected", 1}}}}, {}, {}, key, shown},
        {"no object", "text", {}, {}, key, shown},
    };
}

inline nlohmann::json Selected(const nlohmann::json& value, bool readonly = false)
{
    return {{"selected", value}, {"readonly", readonly}};
}
} // namespace HushwaverRigs
