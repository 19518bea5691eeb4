/*
 * Turns each WebSocket message into a reply. ParseRequest parses the JSON once and keeps an error
 * text fit for the log. HandleRequest looks up "method" in a fixed table and runs its handler with
 * a Request bundling the connection, body, opcode and services. Read-only handlers reply at once;
 * connect, disconnect and adapter switches reply from a completion callback that defers the reply
 * to the loop. The settings builders convert TOML to JSON and drop the irk and enc entries of
 * sections.
 */
#include "api/RequestHandler.h"

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "api/SendRules.h"
#include "bluetooth/DBusDeviceInfo.h"
#include "core/JsonWriter.h"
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
    // body refers to the JSON held by the ParsedRequest, so a Request is valid only during the
    // handler call; deferred replies copy what they need instead.
    const json& body;
    WebSocketOpCode opcode;
    WebSocketApp& app;
    DevicesInfoFetcher& registry;
    SettingsService& settings;

    std::string StringArgument(const char* name) const
    {
        // A missing "arguments" object or name throws from at(), and a value that is not a string
        // throws from get; HandleRequest turns either into an empty reply.
        return body.at("arguments").at(name).get<std::string>();
    }

    // Replies go back to the requesting connection with the opcode the request came in with.
    void Reply(const json& reply) const { SendJson(app, connection, reply, opcode); }
    void ReplyText(std::string_view text) const { SendJsonText(app, connection, text, opcode); }
};

// Removes the key material from one section's object.
void DropKeyMaterial(json& section)
{
    // A section that is not an object has no entries to remove, and erasing an absent key changes
    // nothing.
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
    // Only parse errors are cut, from "; last read:" onward, which is where the library's message
    // quotes the input; other errors keep their whole text.
    if (dynamic_cast<const json::parse_error*>(&error) != nullptr)
    {
        const auto cut = text.find("; last read:");
        if (cut != std::string::npos)
            text.erase(cut);
    }
    return text;
}

// [device without "capabilities", ...] in address order.
void WriteDevices(JsonWriter& writer, DevicesInfoFetcher& registry)
{
    writer.BeginArray();
    for (const auto& [address, device] : registry.GetDevices())
        device->WriteJson(writer, false);
    writer.EndArray();
}

// The active device with "capabilities", or {}.
void WriteActiveDevice(JsonWriter& writer, DevicesInfoFetcher& registry)
{
    if (const auto device = registry.GetActiveDevice())
        device->WriteJson(writer, true);
    else
        writer.BeginObject().EndObject();
}

void WriteDefaultAdapter(JsonWriter& writer, DevicesInfoFetcher& registry)
{
    writer.BeginObject().Key("enabled").Bool(registry.IsDefaultAdapterEnabled()).EndObject();
}

// {name: what write writes}.
std::string WriteWrapped(std::string_view name, void (*write)(JsonWriter&, DevicesInfoFetcher&),
                         DevicesInfoFetcher& registry)
{
    // The writer appends straight into text, and Key(name) returns the writer, so the value
    // follows the key. With name "info" and no active device, the result is an object whose "info"
    // is {}.
    std::string text;
    JsonWriter writer(text);
    writer.BeginObject();
    write(writer.Key(name), registry);
    writer.EndObject();
    return text;
}

// Sends the devices list to the connection once the loop runs the job; the
// connection may have closed by then, in which case nothing is sent.
std::function<void(const sdbus::Error*)> DeferDevicesReply(const Request& request)
{
    // Only the app, registry, connection id and opcode are captured, never the Request, whose body
    // is gone by then. The sdbus error is ignored, so the current list is sent whether or not the
    // call succeeded.
    WebSocketApp& app = request.app;
    DevicesInfoFetcher& registry = request.registry;
    const ConnectionId connection = request.connection;
    const WebSocketOpCode opcode = request.opcode;
    return [&app, &registry, connection, opcode](const sdbus::Error*) {
        // The list is built when the loop runs the job, so it shows the state after the call
        // ended.
        app.Defer([&app, &registry, connection, opcode] {
            SendJsonText(app, connection, BuildDevicesJson(registry), opcode);
        });
    };
}

// Same pattern as DeferDevicesReply, but the reply carries the adapter state.
std::function<void(const sdbus::Error*)> DeferAdapterReply(const Request& request)
{
    WebSocketApp& app = request.app;
    DevicesInfoFetcher& registry = request.registry;
    const ConnectionId connection = request.connection;
    const WebSocketOpCode opcode = request.opcode;
    return [&app, &registry, connection, opcode](const sdbus::Error*) {
        app.Defer([&app, &registry, connection, opcode] {
            SendJsonText(app, connection, BuildDefaultAdapterJson(registry), opcode);
        });
    };
}

// A device without info counts as disconnected.
bool IsConnected(const std::shared_ptr<Device>& device)
{
    const auto info = device->GetDeviceInfo();
    return info && info->IsConnected();
}

void HandleGetDevicesRequest(const Request& request)
{
    Logger::Log(LogLevel::Info, "HandleGetDevicesRequest");
    request.ReplyText(BuildDevicesJson(request.registry));
}

void HandleConnectDeviceRequest(const Request& request)
{
    Logger::Log(LogLevel::Info, "HandleConnectDeviceRequest");
    const std::string address = request.StringArgument("address");
    const auto device = request.registry.GetDevice(address);
    // Only a known, disconnected device gets ConnectAsync and a later reply. An unknown address or
    // an already connected device gets the current list at once.
    if (device && !IsConnected(device))
    {
        device->ConnectAsync(DeferDevicesReply(request));
        return;
    }
    request.ReplyText(BuildDevicesJson(request.registry));
}

void HandleDisconnectDeviceRequest(const Request& request)
{
    Logger::Log(LogLevel::Info, "HandleDisconnectDeviceRequest");
    const std::string address = request.StringArgument("address");
    const auto device = request.registry.GetDevice(address);
    // Mirrors the connect case: only a known, connected device is disconnected asynchronously;
    // anything else gets the list at once.
    if (device && IsConnected(device))
    {
        device->DisconnectAsync(DeferDevicesReply(request));
        return;
    }
    request.ReplyText(BuildDevicesJson(request.registry));
}

void HandleSetAncRequest(const Request& request)
{
    Logger::Log(LogLevel::Info, "HandleSetAncRequest");
    // The whole body goes to the registry, which reads the capabilities from it; no reply is sent
    // from here.
    request.registry.SetCapabilities(request.body);
}

void HandleGetDefaultBluetoothAdapterRequest(const Request& request)
{
    Logger::Log(LogLevel::Info, "HandleGetDefaultBluetoothAdapterRequest");
    request.ReplyText(BuildDefaultAdapterJson(request.registry));
}

void HandleEnableDefaultBluetoothAdapter(const Request& request)
{
    Logger::Log(LogLevel::Info, "HandleEnableDefaultBluetoothAdapter");
    // The reply comes only through the completion callback, once the loop runs it.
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
    request.ReplyText(BuildActiveDeviceInfoJson(request.registry));
}

void HandleGetAll(const Request& request)
{
    Logger::Log(LogLevel::Info, "HandleGetAll");
    // One pass writes all three states, under the same keys the single-topic builders use.
    std::string text;
    JsonWriter writer(text);
    writer.BeginObject();
    WriteDefaultAdapter(writer.Key("defaultbluetooth"), request.registry);
    WriteDevices(writer.Key("headphones"), request.registry);
    WriteActiveDevice(writer.Key("info"), request.registry);
    writer.EndObject();
    request.ReplyText(text);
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
    // A missing "value" throws like a missing argument and gets the empty reply.
    const json& value = request.body.at("arguments").at("value");

    // Refused before any conversion: a hostile depth would overflow the stack,
    // and a table nested deeper than the file parser accepts would be saved
    // and then stop the next start.
    if (JsonDepthExceeds(value, MaxSettingsJsonDepth))
        throw std::invalid_argument("SetSetting value is nested too deeply");

    SettingsService& settings = request.settings;
    // Each JSON type maps to a TOML value, and an unsigned number is stored as int64_t. Null,
    // binary and discarded values fall through, so nothing is saved; no reply is sent in any case.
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
    // Built on the first call and shared afterwards; method names must match exactly, letter case
    // included.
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
    // These are the names under which AppAnimationCapability stores its key material; the settings
    // builders use this test to keep them out of replies.
    return setting == "irk" || setting == "enc";
}

std::string BuildDevicesJson(DevicesInfoFetcher& registry)
{
    // The device and adapter builders return text written directly by JsonWriter, while the
    // settings builders return json values.
    return WriteWrapped("headphones", WriteDevices, registry);
}

std::string BuildActiveDeviceInfoJson(DevicesInfoFetcher& registry)
{
    return WriteWrapped("info", WriteActiveDevice, registry);
}

std::string BuildDefaultAdapterJson(DevicesInfoFetcher& registry)
{
    return WriteWrapped("defaultbluetooth", WriteDefaultAdapter, registry);
}

nlohmann::json BuildSettingsContainerJson(SettingsService& settings, const std::string& container)
{
    const auto section = settings.GetOrCreateSection(container);
    // A null section gives an empty object, and the key entries are removed before it is wrapped.
    json value = section ? TomlTableToJson(*section) : json::object();
    DropKeyMaterial(value);
    return json{{"settings", {{container, std::move(value)}}}};
}

nlohmann::json BuildSettingJson(SettingsService& settings, const std::string& container, const std::string& setting)
{
    json value = nullptr;
    // A key setting always reads as null: setting "irk" of container "X" gives
    // {"settings":{"X":{"irk":null}}}, the same as a setting that does not exist.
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
    // If the table has no "settings" entry, indexing adds one as null, and the loop is skipped
    // because it is not an object.
    json& document = all["settings"];
    if (document.is_object())
    {
        for (auto& [name, section] : document.items())
            DropKeyMaterial(section);
    }
    return all;
}

ParsedRequest ParseRequest(std::string_view message)
{
    ParsedRequest parsed;
    try
    {
        // The whole message must be one JSON value; trailing text counts as a parse error.
        parsed.body = json::parse(message.begin(), message.end());
    }
    // Whatever the parser throws (a number too large for a double is an
    // out_of_range, not a parse_error) makes a request that fails with its
    // empty reply, never a message left unanswered.
    catch (const std::exception& error)
    {
        parsed.body = json(json::value_t::discarded);
        parsed.error = ErrorText(error);
    }
    catch (...)
    {
        parsed.body = json(json::value_t::discarded);
        parsed.error = "unknown error";
    }
    return parsed;
}

void HandleRequest(WebSocketApp& app, ConnectionId connection, const ParsedRequest& request, WebSocketOpCode opcode,
                   DevicesInfoFetcher& registry, SettingsService& settings)
{
    // A parse error, a missing or non-string method, or any exception from a handler logs the
    // error and sends an empty reply. An unknown method gets the empty reply without a log.
    auto fail = [&](const std::string& error) {
        Logger::Log(LogLevel::Error, "HandleRequest failed: %s", error.c_str());
        SendEmptyReply(app, connection, opcode);
    };
    if (request.error)
        return fail(*request.error);
    try
    {
        const std::string method = request.body.at("method").get<std::string>();
        const auto& handlers = Handlers();
        const auto handler = handlers.find(method);
        if (handler == handlers.end())
        {
            SendEmptyReply(app, connection, opcode);
            return;
        }
        // Handlers that reply later return at once, so nothing further is sent here for them.
        handler->second(Request{connection, request.body, opcode, app, registry, settings});
    }
    catch (const std::exception& error)
    {
        fail(ErrorText(error));
    }
    catch (...)
    {
        fail("unknown error");
    }
}
} // namespace HushwaverCore
