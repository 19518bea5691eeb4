#include "api/RequestHandler.h"

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "api/SendRules.h"
#include "bluetooth/DBusDeviceInfo.h"
#include "core/Logger.h"
#include "core/SettingsConversion.h"
#include "core/SettingsService.h"
#include "devices/Device.h"
#include "registry/DevicesInfoFetcher.h"

namespace HushwaverCore
{
namespace
{
using json = nlohmann::json;

// Everything one request handler needs.
struct Request
{
    ConnectionId connection;
    const json& body;
    WebSocketOpCode opcode;
    WebSocketApp& app;
    DevicesInfoFetcher& registry;
    SettingsService& settings;

    std::string StringArgument(const char* name) const
    {
        return body.at("arguments").at(name).get<std::string>();
    }

    void Reply(const json& reply) const { SendJson(app, connection, reply, opcode); }
};

// Removes the key material from one section's object.
void DropKeyMaterial(json& section)
{
    if (!section.is_object())
        return;
    section.erase("irk");
    section.erase("enc");
}

// The text of a library error, without the input it had just read: a broken
// message may carry a key, and the log must not.
std::string ErrorText(const std::exception& error)
{
    std::string text = error.what();
    if (dynamic_cast<const json::parse_error*>(&error) != nullptr)
    {
        const auto cut = text.find("; last read:");
        if (cut != std::string::npos)
            text.erase(cut);
    }
    return text;
}

// Sends the devices list to the connection once the loop runs the job; the
// connection may have closed by then, in which case nothing is sent.
std::function<void(const sdbus::Error*)> DeferDevicesReply(const Request& request)
{
    WebSocketApp& app = request.app;
    DevicesInfoFetcher& registry = request.registry;
    const ConnectionId connection = request.connection;
    const WebSocketOpCode opcode = request.opcode;
    return [&app, &registry, connection, opcode](const sdbus::Error*) {
        app.Defer([&app, &registry, connection, opcode] {
            SendJson(app, connection, BuildDevicesJson(registry), opcode);
        });
    };
}

std::function<void(const sdbus::Error*)> DeferAdapterReply(const Request& request)
{
    WebSocketApp& app = request.app;
    DevicesInfoFetcher& registry = request.registry;
    const ConnectionId connection = request.connection;
    const WebSocketOpCode opcode = request.opcode;
    return [&app, &registry, connection, opcode](const sdbus::Error*) {
        app.Defer([&app, &registry, connection, opcode] {
            SendJson(app, connection, BuildDefaultAdapterJson(registry), opcode);
        });
    };
}

bool IsConnected(const std::shared_ptr<Device>& device)
{
    const auto info = device->GetDeviceInfo();
    return info && info->IsConnected();
}

void HandleGetDevicesRequest(const Request& request)
{
    Logger::Log(LogLevel::Info, "HandleGetDevicesRequest");
    request.Reply(BuildDevicesJson(request.registry));
}

void HandleConnectDeviceRequest(const Request& request)
{
    Logger::Log(LogLevel::Info, "HandleConnectDeviceRequest");
    const std::string address = request.StringArgument("address");
    const auto device = request.registry.GetDevice(address);
    if (device && !IsConnected(device))
    {
        device->ConnectAsync(DeferDevicesReply(request));
        return;
    }
    request.Reply(BuildDevicesJson(request.registry));
}

void HandleDisconnectDeviceRequest(const Request& request)
{
    Logger::Log(LogLevel::Info, "HandleDisconnectDeviceRequest");
    const std::string address = request.StringArgument("address");
    const auto device = request.registry.GetDevice(address);
    if (device && IsConnected(device))
    {
        device->DisconnectAsync(DeferDevicesReply(request));
        return;
    }
    request.Reply(BuildDevicesJson(request.registry));
}

void HandleSetAncRequest(const Request& request)
{
    Logger::Log(LogLevel::Info, "HandleSetAncRequest");
    request.registry.SetCapabilities(request.body);
}

void HandleGetDefaultBluetoothAdapterRequest(const Request& request)
{
    Logger::Log(LogLevel::Info, "HandleGetDefaultBluetoothAdapterRequest");
    request.Reply(BuildDefaultAdapterJson(request.registry));
}

void HandleEnableDefaultBluetoothAdapter(const Request& request)
{
    Logger::Log(LogLevel::Info, "HandleEnableDefaultBluetoothAdapter");
    request.registry.EnableDefaultBluetoothAdapter(DeferAdapterReply(request));
}

void HandleDisableDefaultBluetoothAdapter(const Request& request)
{
    Logger::Log(LogLevel::Info, "HandleDisableDefaultBluetoothAdapter");
    request.registry.DisableDefaultBluetoothAdapter(DeferAdapterReply(request));
}

void HandleGetActiveDeviceInfoRequest(const Request& request)
{
    Logger::Log(LogLevel::Info, "HandleGetActiveDeviceInfoRequest");
    request.Reply(BuildActiveDeviceInfoJson(request.registry));
}

void HandleGetAll(const Request& request)
{
    Logger::Log(LogLevel::Info, "HandleGetAll");
    json devices = BuildDevicesJson(request.registry);
    json adapter = BuildDefaultAdapterJson(request.registry);
    json info = BuildActiveDeviceInfoJson(request.registry);
    json reply = json::object();
    reply["headphones"] = std::move(devices["headphones"]);
    reply["defaultbluetooth"] = std::move(adapter["defaultbluetooth"]);
    reply["info"] = std::move(info["info"]);
    request.Reply(reply);
}

void HandleGetSettingsAllRequest(const Request& request)
{
    Logger::Log(LogLevel::Info, "HandleGetSettingsAllRequest");
    request.Reply(BuildAllSettingsJson(request.settings));
}

void HandleGetSettingsRequest(const Request& request)
{
    Logger::Log(LogLevel::Info, "HandleGetSettingsRequest");
    const std::string container = request.StringArgument("container");
    request.Reply(BuildSettingsContainerJson(request.settings, container));
}

void HandleGetSettingRequest(const Request& request)
{
    Logger::Log(LogLevel::Info, "HandleGetSettingRequest");
    const std::string container = request.StringArgument("container");
    const std::string setting = request.StringArgument("setting");
    request.Reply(BuildSettingJson(request.settings, container, setting));
}

void HandleSaveSettingRequest(const Request& request)
{
    Logger::Log(LogLevel::Info, "HandleSaveSettingRequest");
    const std::string container = request.StringArgument("container");
    const std::string setting = request.StringArgument("setting");
    const json& value = request.body.at("arguments").at("value");

    // Refused before any conversion: a hostile depth would overflow the stack,
    // and a table nested deeper than the file parser accepts would be saved
    // and then stop the next start.
    if (JsonDepthExceeds(value, MaxSettingsJsonDepth))
        throw std::invalid_argument("SetSetting value is nested too deeply");

    SettingsService& settings = request.settings;
    switch (value.type())
    {
    case json::value_t::object:
        settings.Set(container, setting, JsonObjectToTomlTable(value));
        break;
    case json::value_t::array:
        settings.Set(container, setting, JsonArrayToTomlArray(value));
        break;
    case json::value_t::string:
        settings.Set(container, setting, value.get_ref<const std::string&>());
        break;
    case json::value_t::boolean:
        settings.Set(container, setting, value.get<bool>());
        break;
    case json::value_t::number_integer:
        settings.Set(container, setting, value.get<int64_t>());
        break;
    case json::value_t::number_unsigned:
        settings.Set(container, setting, static_cast<int64_t>(value.get<uint64_t>()));
        break;
    case json::value_t::number_float:
        settings.Set(container, setting, value.get<double>());
        break;
    case json::value_t::null:
    case json::value_t::binary:
    case json::value_t::discarded:
        break;
    }
}

using Handler = void (*)(const Request&);

const std::map<std::string, Handler, std::less<>>& Handlers()
{
    static const std::map<std::string, Handler, std::less<>> handlers = {
        {"GetDevices", HandleGetDevicesRequest},
        {"ConnectDevice", HandleConnectDeviceRequest},
        {"DisconnectDevice", HandleDisconnectDeviceRequest},
        {"SetCapabilities", HandleSetAncRequest},
        {"GetDefaultBluetoothAdapter", HandleGetDefaultBluetoothAdapterRequest},
        {"EnableDefaultBluetoothAdapter", HandleEnableDefaultBluetoothAdapter},
        {"DisableDefaultBluetoothAdapter", HandleDisableDefaultBluetoothAdapter},
        {"GetActiveDeviceInfo", HandleGetActiveDeviceInfoRequest},
        {"GetAll", HandleGetAll},
        {"GetSettingsAll", HandleGetSettingsAllRequest},
        {"GetSettings", HandleGetSettingsRequest},
        {"GetSetting", HandleGetSettingRequest},
        {"SetSetting", HandleSaveSettingRequest},
    };
    return handlers;
}
} // namespace

bool IsKeyMaterialSetting(std::string_view setting)
{
    return setting == "irk" || setting == "enc";
}

nlohmann::json BuildDevicesJson(DevicesInfoFetcher& registry)
{
    json list = json::array();
    for (const auto& [address, device] : registry.GetDevices())
    {
        json entry = device->GetAsJson();
        entry.erase("capabilities");
        list.push_back(std::move(entry));
    }
    return json{{"headphones", std::move(list)}};
}

nlohmann::json BuildActiveDeviceInfoJson(DevicesInfoFetcher& registry)
{
    const auto device = registry.GetActiveDevice();
    return json{{"info", device ? device->GetAsJson() : json::object()}};
}

nlohmann::json BuildDefaultAdapterJson(DevicesInfoFetcher& registry)
{
    return json{{"defaultbluetooth", {{"enabled", registry.IsDefaultAdapterEnabled()}}}};
}

nlohmann::json BuildSettingsContainerJson(SettingsService& settings, const std::string& container)
{
    const auto section = settings.GetOrCreateSection(container);
    json value = section ? TomlTableToJson(*section) : json::object();
    DropKeyMaterial(value);
    return json{{"settings", {{container, std::move(value)}}}};
}

nlohmann::json BuildSettingJson(SettingsService& settings, const std::string& container, const std::string& setting)
{
    json value = nullptr;
    if (!IsKeyMaterialSetting(setting))
    {
        const auto node = settings.GetNode(container, setting);
        value = TomlNodeToJson(node.get());
    }
    json section = json::object();
    section[setting] = std::move(value);
    return json{{"settings", {{container, std::move(section)}}}};
}

nlohmann::json BuildAllSettingsJson(SettingsService& settings)
{
    json all = TomlTableToJson(settings.GetAllSettings());
    json& document = all["settings"];
    if (document.is_object())
    {
        for (auto& [name, section] : document.items())
            DropKeyMaterial(section);
    }
    return all;
}

void HandleRequest(WebSocketApp& app, ConnectionId connection, std::string_view message, WebSocketOpCode opcode,
                   DevicesInfoFetcher& registry, SettingsService& settings)
{
    try
    {
        const json body = json::parse(message.begin(), message.end());
        const std::string method = body.at("method").get<std::string>();
        const auto& handlers = Handlers();
        const auto handler = handlers.find(method);
        if (handler == handlers.end())
        {
            SendEmptyReply(app, connection, opcode);
            return;
        }
        handler->second(Request{connection, body, opcode, app, registry, settings});
    }
    catch (const std::exception& error)
    {
        Logger::Log(LogLevel::Error, "HandleRequest failed: %s", ErrorText(error).c_str());
        SendEmptyReply(app, connection, opcode);
    }
    catch (...)
    {
        Logger::Log(LogLevel::Error, "HandleRequest failed: %s", "unknown error");
        SendEmptyReply(app, connection, opcode);
    }
}
} // namespace HushwaverCore
