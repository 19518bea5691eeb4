/*
 * Runs python-dbusmock's bluez5 template on the system bus as the BlueZ the tests talk to, and
 * shapes it from C++. The constructor starts the process, waits for it to own "org.bluez", then
 * installs the Python helpers on the root object under "org.bluez.Mock"; every helper call must
 * therefore follow construction and go to path "/". Each method reaches the mock through a fresh
 * proxy from Mock on the one shared connection. Disconnects run through DropConnection, which
 * first calls the test's link-loss callback for the device's address. Held methods coordinate with
 * the test through marker files in the holds directory.
 */
#include "rigs/BluezMock.h"

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace HushwaverRigs
{
namespace
{
// dbusmock's control interface, present on every mock object: AddObject, AddMethod, AddProperties,
// GetCalls and the like.
constexpr const char* MockInterface = "org.freedesktop.DBus.Mock";
// The interface Start gives the Helpers on the root object; nothing answers it before Start has
// run.
constexpr const char* HelperInterface = "org.bluez.Mock";
constexpr const char* DeviceInterface = "org.bluez.Device1";
constexpr const char* AdapterInterface = "org.bluez.Adapter1";
constexpr const char* BatteryInterface = "org.bluez.Battery1";

using Method = sdbus::Struct<std::string, std::string, std::string, std::string>;

// Signals are emitted from inside the mock so that they come from "org.bluez"
// and carry the very values the mock stores.
const std::vector<std::tuple<std::string, std::string, std::string>> Helpers = {
    {"EmitObjectAdded", "s",
     "self.EmitSignal('org.freedesktop.DBus.ObjectManager', 'InterfacesAdded', 'oa{sa{sv}}', "
     "[dbus.ObjectPath(args[0]), objects[args[0]].props])"},
    {"EmitInterfaceAdded", "ss",
     "self.EmitSignal('org.freedesktop.DBus.ObjectManager', 'InterfacesAdded', 'oa{sa{sv}}', "
     "[dbus.ObjectPath(args[0]), {args[1]: objects[args[0]].props[args[1]]}])"},
    {"EmitAdded", "oa{sa{sv}}",
     "self.EmitSignal('org.freedesktop.DBus.ObjectManager', 'InterfacesAdded', 'oa{sa{sv}}', [args[0], args[1]])"},
    {"EmitRemoved", "oas",
     "self.EmitSignal('org.freedesktop.DBus.ObjectManager', 'InterfacesRemoved', 'oas', [args[0], args[1]])"},
    {"EmitChanged", "osa{sv}as",
     "self.EmitSignalDetailed('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{sv}as', "
     "[args[1], args[2], args[3]], {'path': args[0]})"},
    // "PropertiesChanged" of another form than BlueZ's: two strings.
    {"EmitChangedText", "oss",
     "self.EmitSignalDetailed('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'ss', "
     "[args[1], args[2]], {'path': args[0]})"},
    {"DropInterface", "ss", "objects[args[0]].props.pop(args[1], None)"},
    // A crowd of unpaired devices "<prefix>:HH:LL" (HH:LL the number i), in
    // one call: args adapter, prefix, count, every how many carry
    // manufacturer data (0: none).
    {"AddStrangers", "ssuu",
     "for i in range(args[2]):\n"
     "    address = '%s:%02X:%02X' % (args[1], i >> 8, i & 255)\n"
     "    path = '/org/bluez/' + args[0] + '/dev_' + address.replace(':', '_')\n"
     "    data = {dbus.UInt16(0x0075): dbus.Array([dbus.Byte(0x42), dbus.Byte(i & 255)], signature='y')} "
     "if args[3] and i % args[3] == 0 else {}\n"
     "    self.AddObject(path, 'org.bluez.Device1', {\n"
     "        'Address': dbus.String(address, variant_level=1),\n"
     "        'Adapter': dbus.ObjectPath('/org/bluez/' + args[0], variant_level=1),\n"
     "        'Paired': dbus.Boolean(False, variant_level=1), 'Connected': dbus.Boolean(False, variant_level=1),\n"
     "        'UUIDs': dbus.Array([], signature='s', variant_level=1), 'RSSI': dbus.Int16(-70, variant_level=1),\n"
     "        'ManufacturerData': dbus.Dictionary(data, signature='qv', variant_level=1),\n"
     "        'ServiceData': dbus.Dictionary({}, signature='sv', variant_level=1)}, [])\n"
     "    self.EmitSignal('org.freedesktop.DBus.ObjectManager', 'InterfacesAdded', 'oa{sa{sv}}', "
     "[dbus.ObjectPath(path), objects[path].props])"},
    // The crowd goes while it talks: each object reports, is removed, and
    // reports once more after its removal.
    {"RemoveStrangers", "ssu",
     "for i in range(args[2]):\n"
     "    address = '%s:%02X:%02X' % (args[1], i >> 8, i & 255)\n"
     "    path = '/org/bluez/' + args[0] + '/dev_' + address.replace(':', '_')\n"
     "    changed = {'RSSI': dbus.Int16(-71, variant_level=1)}\n"
     "    self.EmitSignalDetailed('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{sv}as', "
     "['org.bluez.Device1', changed, dbus.Array([], signature='s')], {'path': path})\n"
     "    self.RemoveObject(path)\n"
     "    self.EmitSignal('org.freedesktop.DBus.ObjectManager', 'InterfacesRemoved', 'oas', "
     "[dbus.ObjectPath(path), ['org.bluez.Device1']])\n"
     "    self.EmitSignalDetailed('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{sv}as', "
     "['org.bluez.Device1', changed, dbus.Array([], signature='s')], {'path': path})"},
    // Rounds of reports from the crowd, as discovery gives them: each object
    // its RSSI, and those that carry manufacturer data that too.
    {"ChurnStrangers", "ssuu",
     "for r in range(args[3]):\n"
     "    for i in range(args[2]):\n"
     "        address = '%s:%02X:%02X' % (args[1], i >> 8, i & 255)\n"
     "        path = '/org/bluez/' + args[0] + '/dev_' + address.replace(':', '_')\n"
     "        changed = {'RSSI': dbus.Int16(-60 - (r + i) % 30, variant_level=1)}\n"
     "        if len(objects[path].props['org.bluez.Device1']['ManufacturerData']):\n"
     "            changed['ManufacturerData'] = dbus.Dictionary({dbus.UInt16(0x0075): "
     "dbus.Array([dbus.Byte(0x42), dbus.Byte(r & 255)], signature='y')}, signature='qv', variant_level=1)\n"
     "        self.EmitSignalDetailed('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{sv}as', "
     "['org.bluez.Device1', changed, dbus.Array([], signature='s')], {'path': path})"},
    {"StoreAndEmitChanged", "osa{sv}",
     "objects[args[0]].props.setdefault(args[1], {}).update(args[2])\n"
     "self.EmitSignalDetailed('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{sv}as', "
     "[args[1], args[2], dbus.Array([], signature='s')], {'path': args[0]})"},
};

// Python body for a device's Connect or Disconnect: UpdateProperties stores Connected on the
// called object and emits PropertiesChanged. AddDevice and RestoreMethod both use it, so a
// restored method behaves like the one AddDevice installed.
std::string SetConnectedCode(bool connected)
{
    return std::string("self.UpdateProperties('org.bluez.Device1', {'Connected': dbus.Boolean(") +
           (connected ? "True" : "False") + ", variant_level=1)})";
}
} // namespace

// The connection is made in the initialiser list because Start's NameOwned and Mock already need
// it; the constructor throws when the mock does not come up.
BluezMock::BluezMock() : connection(sdbus::createSystemBusConnection())
{
    Start();
}

BluezMock::~BluezMock()
{
    // The bus connection goes first, then the process object, in this order whatever the members'
    // declaration order.
    connection.reset();
    process.reset();
}

bool BluezMock::NameOwned()
{
    // Asks the bus daemon whether anyone owns "org.bluez"; a failing call leaves owned false, so
    // WaitUntil keeps polling instead of throwing.
    auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    bool owned = false;
    try
    {
        bus->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments(std::string("org.bluez"))
            .storeResultsTo(owned);
    }
    catch (const sdbus::Error&)
    {
    }
    return owned;
}

void BluezMock::Start()
{
    // The mock logs every call and signal it makes; nothing reads that log,
    // and the output pipe, drained only when read, would stall the mock once
    // it filled. Its errors still come through the pipe.
    Process::Options options;
    // Captured output also feeds the error text thrown below when the mock fails to start.
    options.captureOutput = true;
    process = std::make_unique<Process>(
        std::vector<std::string>{SystemPython, "-m", "dbusmock", "--system", "--template", "bluez5", "--logfile",
                                 "/dev/null"},
        options);
    // Polls for up to 15 s; on timeout the exception carries what the process wrote.
    if (!WaitUntil([&] { return NameOwned(); }, std::chrono::seconds(15)))
        throw std::runtime_error("dbusmock's bluez5 did not start: " + process->Output());
    // Each helper becomes a method of "/" with an empty out signature; its Python body runs inside
    // the mock with args bound to the call's arguments.
    auto root = Mock("/");
    for (const auto& [name, signature, code] : Helpers)
        root->callMethod("AddMethod").onInterface(MockInterface)
            .withArguments(std::string(HelperInterface), name, signature, std::string(), code);
}

// Waits for the name to be released too, so a following start or a test of the service sees BlueZ
// gone rather than a dying owner; throws after 15 s.
void BluezMock::Stop()
{
    process->Stop();
    if (!WaitUntil([&] { return !NameOwned(); }, std::chrono::seconds(15)))
        throw std::runtime_error("dbusmock's bluez5 kept its name after it stopped");
}

// A new proxy per call, nothing cached; every proxy shares the one connection.
std::unique_ptr<sdbus::IProxy> BluezMock::Mock(const std::string& path)
{
    return sdbus::createProxy(*connection, "org.bluez", path);
}

// For adapter "hci0" and address "aa:bb:cc:dd:ee:ff" this gives AdapterPath("hci0") +
// "/dev_aa_bb_cc_dd_ee_ff": only colons change, letter case stays as given, and a colon in the
// adapter part is replaced as well.
std::string BluezMock::DevicePath(const std::string& adapter, const std::string& address)
{
    std::string path = AdapterPath(adapter) + "/dev_" + address;
    for (char& c : path)
        if (c == ':')
            c = '_';
    return path;
}

// Every adapter gets the same Address, and its three methods have empty bodies, so they return
// nothing and are only logged. With announce false the object exists for GetManagedObjects and Get
// but no InterfacesAdded is sent.
std::string BluezMock::AddAdapter(const std::string& adapter, bool powered, bool announce)
{
    std::string path = AdapterPath(adapter);
    Properties properties = {
        {"Address", sdbus::Variant(std::string("00:11:22:33:44:55"))},
        {"Name", sdbus::Variant(adapter)},
        {"Powered", sdbus::Variant(powered)},
        {"Discovering", sdbus::Variant(false)},
    };
    std::vector<Method> methods = {
        {"StartDiscovery", "", "", ""},
        {"StopDiscovery", "", "", ""},
        {"SetDiscoveryFilter", "a{sv}", "", ""},
    };
    auto root = Mock("/");
    root->callMethod("AddObject").onInterface(MockInterface)
        .withArguments(path, std::string(AdapterInterface), properties, methods);
    // EmitObjectAdded sends InterfacesAdded with every interface the mock stores for the path.
    if (announce)
        root->callMethod("EmitObjectAdded").onInterface(HelperInterface).withArguments(path);
    return path;
}

// Only the adapter object goes; devices whose Adapter names it stay, and InterfacesRemoved is sent
// explicitly afterwards.
void BluezMock::RemoveAdapter(const std::string& adapter)
{
    std::string path = AdapterPath(adapter);
    auto root = Mock("/");
    root->callMethod("RemoveObject").onInterface(MockInterface).withArguments(path);
    EmitInterfacesRemoved(path, {AdapterInterface});
}

void BluezMock::SetAdapterPowered(const std::string& adapter, bool powered)
{
    const std::string path = AdapterPath(adapter);
    // Powering off first runs DropConnection on each device whose Adapter equals this path, so
    // link-loss callbacks fire and Connected turns false before Powered false is announced;
    // powering on reconnects nothing.
    if (!powered)
    {
        std::map<sdbus::ObjectPath, std::map<std::string, Properties>> objects;
        Mock("/")->callMethod("GetManagedObjects").onInterface("org.freedesktop.DBus.ObjectManager")
            .storeResultsTo(objects);
        for (const auto& [object, interfaces] : objects)
        {
            // Objects without Device1 are skipped, and so are devices without an Adapter property.
            const auto device = interfaces.find(DeviceInterface);
            if (device == interfaces.end())
                continue;
            const auto owner = device->second.find("Adapter");
            if (owner != device->second.end() && owner->second.get<sdbus::ObjectPath>() == path)
                DropConnection(object);
        }
    }
    SetProperties(path, AdapterInterface, {{"Powered", sdbus::Variant(powered)}});
}

// Optional fields are stored only when set, while ManufacturerData and ServiceData are always
// present, possibly empty, as the strangers have them.
std::string BluezMock::AddDevice(const std::string& adapter, const BluezDevice& device, bool announce)
{
    std::string path = DevicePath(adapter, device.address);
    Properties properties = {
        {"Address", sdbus::Variant(device.address)},
        {"Adapter", sdbus::Variant(sdbus::ObjectPath(AdapterPath(adapter)))},
        {"UUIDs", sdbus::Variant(device.uuids)},
        {"Paired", sdbus::Variant(device.paired)},
        {"Connected", sdbus::Variant(device.connected)},
    };
    if (device.name)
        properties["Name"] = sdbus::Variant(*device.name);
    if (device.modalias)
        properties["Modalias"] = sdbus::Variant(*device.modalias);
    if (device.deviceClass)
        properties["Class"] = sdbus::Variant(*device.deviceClass);
    if (device.rssi)
        properties["RSSI"] = sdbus::Variant(*device.rssi);
    // Each value is wrapped in a variant, giving the a{qv} and a{sv} shapes BlueZ uses.
    std::map<uint16_t, sdbus::Variant> manufacturer;
    for (const auto& [company, bytes] : device.manufacturerData)
        manufacturer[company] = sdbus::Variant(bytes);
    properties["ManufacturerData"] = sdbus::Variant(manufacturer);
    std::map<std::string, sdbus::Variant> service;
    for (const auto& [uuid, bytes] : device.serviceData)
        service[uuid] = sdbus::Variant(bytes);
    properties["ServiceData"] = sdbus::Variant(service);

    // Disconnect here only turns Connected false; link-loss callbacks run solely through
    // DropConnection.
    std::vector<Method> methods = {
        {"Connect", "", "", SetConnectedCode(true)},
        {"Disconnect", "", "", SetConnectedCode(false)},
    };
    auto root = Mock("/");
    root->callMethod("AddObject").onInterface(MockInterface)
        .withArguments(path, std::string(DeviceInterface), properties, methods);
    // Battery1 is added before the announcement, so InterfacesAdded carries it along with Device1.
    if (device.battery)
    {
        Properties battery = {{"Percentage", sdbus::Variant(*device.battery)}};
        Mock(path)->callMethod("AddProperties").onInterface(MockInterface)
            .withArguments(std::string(BatteryInterface), battery);
    }
    if (announce)
        root->callMethod("EmitObjectAdded").onInterface(HelperInterface).withArguments(path);
    return path;
}

std::vector<std::string> BluezMock::AddStrangers(const std::string& adapter, const std::string& prefix,
                                                unsigned count, unsigned manufacturerEvery)
{
    // One helper call creates and announces the whole crowd inside the mock; the long timeout
    // covers large counts.
    Mock("/")->callMethod("AddStrangers").onInterface(HelperInterface).withTimeout(std::chrono::seconds(120))
        .withArguments(adapter, prefix, count, manufacturerEvery);
    std::vector<std::string> paths;
    // The paths are rebuilt with the format the helper uses: prefix "AA:BB:CC:DD" and i = 258 give
    // "AA:BB:CC:DD:01:02", so the path ends "dev_AA_BB_CC_DD_01_02".
    for (unsigned i = 0; i < count; ++i)
    {
        char address[32];
        std::snprintf(address, sizeof address, "%s:%02X:%02X", prefix.c_str(), i >> 8, i & 255);
        paths.push_back(DevicePath(adapter, address));
    }
    return paths;
}

void BluezMock::RemoveStrangers(const std::string& adapter, const std::string& prefix, unsigned count)
{
    // Removal happens inside the mock without DropConnection, so no link-loss callback runs; each
    // stranger reports once more after its InterfacesRemoved.
    Mock("/")->callMethod("RemoveStrangers").onInterface(HelperInterface).withTimeout(std::chrono::seconds(120))
        .withArguments(adapter, prefix, count);
}

void BluezMock::ChurnStrangers(const std::string& adapter, const std::string& prefix, unsigned count,
                               unsigned rounds)
{
    // Signals only: the RSSI sent is -60 - (r + i) % 30, for r = 1 and i = 40 that is -71, but the
    // values stored in the mock stay unchanged. count times rounds signals can take long, hence
    // 600 s.
    Mock("/")->callMethod("ChurnStrangers").onInterface(HelperInterface).withTimeout(std::chrono::seconds(600))
        .withArguments(adapter, prefix, count, rounds);
}

void BluezMock::DropConnection(const std::string& path)
{
    // Reads through Properties.Get, so the object must still exist; a missing one makes the call
    // throw.
    const auto property = [&](const char* name) {
        sdbus::Variant value;
        Mock(path)->callMethod("Get").onInterface("org.freedesktop.DBus.Properties")
            .withArguments(std::string(DeviceInterface), std::string(name)).storeResultsTo(value);
        return value;
    };
    // A device not connected is left alone, so its link-loss callback never runs twice for one
    // drop.
    if (!property("Connected").get<bool>())
        return;
    // Callbacks are keyed by the Address string exactly as stored, letter case included.
    const auto loss = linkLosses.find(property("Address").get<std::string>());
    // The links are lost before Connected turns false, so the sockets already fail when the
    // service learns of the disconnect.
    if (loss != linkLosses.end())
        loss->second();
    SetProperties(path, DeviceInterface, {{"Connected", sdbus::Variant(false)}});
}

void BluezMock::RemoveDevice(const std::string& path)
{
    // Must come before RemoveObject, while Get can still read the device.
    DropConnection(path);
    auto root = Mock("/");
    root->callMethod("RemoveObject").onInterface(MockInterface).withArguments(path);
    // Battery1 is listed in InterfacesRemoved whether or not the device had one.
    EmitInterfacesRemoved(path, {DeviceInterface, BatteryInterface});
}

void BluezMock::SetLinkLoss(const std::string& address, std::function<void()> loseLinks)
{
    // One callback per address; a later one replaces the earlier, and an empty function removes
    // it.
    if (loseLinks)
        linkLosses[address] = std::move(loseLinks);
    else
        linkLosses.erase(address);
}

void BluezMock::AddBattery(const std::string& path, uint8_t percentage)
{
    Properties battery = {{"Percentage", sdbus::Variant(percentage)}};
    // AddProperties stores Battery1 silently; EmitInterfaceAdded then announces only that
    // interface with the stored Percentage.
    Mock(path)->callMethod("AddProperties").onInterface(MockInterface)
        .withArguments(std::string(BatteryInterface), battery);
    Mock("/")->callMethod("EmitInterfaceAdded").onInterface(HelperInterface)
        .withArguments(path, std::string(BatteryInterface));
}

void BluezMock::RemoveBattery(const std::string& path)
{
    // DropInterface pops Battery1 from the stored properties without error when absent, and
    // InterfacesRemoved is sent regardless.
    Mock("/")->callMethod("DropInterface").onInterface(HelperInterface)
        .withArguments(path, std::string(BatteryInterface));
    EmitInterfacesRemoved(path, {BatteryInterface});
}

void BluezMock::SetBattery(const std::string& path, uint8_t percentage)
{
    // Goes through SetProperties, so the new percentage is stored as well as announced.
    SetProperties(path, BatteryInterface, {{"Percentage", sdbus::Variant(percentage)}});
}

// setdefault creates the interface's dictionary when missing and update merges the changed values;
// the signal's invalidated list is always empty.
void BluezMock::SetProperties(const std::string& path, const std::string& interface, const Properties& changed)
{
    // dbusmock's own UpdateProperties cannot take dictionaries ("ManufacturerData").
    Mock("/")->callMethod("StoreAndEmitChanged").onInterface(HelperInterface)
        .withArguments(sdbus::ObjectPath(path), interface, changed);
}

void BluezMock::EmitPropertiesChanged(const std::string& path, const std::string& interface,
                                      const Properties& changed, const std::vector<std::string>& invalidated)
{
    // Emits only: the mock's stored values stay as they were, so a later Get disagrees with the
    // signal.
    Mock("/")->callMethod("EmitChanged").onInterface(HelperInterface)
        .withArguments(sdbus::ObjectPath(path), interface, changed, invalidated);
}

void BluezMock::EmitMisshapenPropertiesChanged(const std::string& path, const std::string& interface,
                                               const std::string& text)
{
    // Sends PropertiesChanged with signature "ss" instead of "sa{sv}as".
    Mock("/")->callMethod("EmitChangedText").onInterface(HelperInterface)
        .withArguments(sdbus::ObjectPath(path), interface, text);
}

void BluezMock::EmitInterfacesAdded(const std::string& path, const std::map<std::string, Properties>& interfaces)
{
    // Emits only; nothing is added to the mock, so GetManagedObjects does not show these
    // interfaces.
    Mock("/")->callMethod("EmitAdded").onInterface(HelperInterface)
        .withArguments(sdbus::ObjectPath(path), interfaces);
}

void BluezMock::EmitInterfacesRemoved(const std::string& path, const std::vector<std::string>& interfaces)
{
    Mock("/")->callMethod("EmitRemoved").onInterface(HelperInterface)
        .withArguments(sdbus::ObjectPath(path), interfaces);
}

// Method names from the object's call log, in logged order; the log is per object path.
std::vector<std::string> BluezMock::Calls(const std::string& path)
{
    std::vector<sdbus::Struct<uint64_t, std::string, std::vector<sdbus::Variant>>> log;
    Mock(path)->callMethod("GetCalls").onInterface(MockInterface).storeResultsTo(log);
    std::vector<std::string> names;
    for (const auto& call : log)
        names.push_back(std::get<1>(call));
    return names;
}

bool BluezMock::WaitForCall(const std::string& path, const std::string& method, std::chrono::milliseconds timeout)
{
    // True once any logged call has that name, including calls made before the wait began unless
    // ClearCalls ran.
    return WaitUntil(
        [&] {
            for (const auto& name : Calls(path))
                if (name == method)
                    return true;
            return false;
        },
        timeout);
}

void BluezMock::ClearCalls(const std::string& path)
{
    Mock(path)->callMethod("ClearCalls").onInterface(MockInterface);
}

std::vector<std::vector<sdbus::Variant>> BluezMock::CallArguments(const std::string& path, const std::string& method)
{
    // One entry per logged call of that method, holding its arguments as variants.
    std::vector<sdbus::Struct<uint64_t, std::vector<sdbus::Variant>>> log;
    Mock(path)->callMethod("GetMethodCalls").onInterface(MockInterface).withArguments(method).storeResultsTo(log);
    std::vector<std::vector<sdbus::Variant>> arguments;
    for (const auto& call : log)
        arguments.push_back(std::get<1>(call));
    return arguments;
}

void BluezMock::FailMethod(const std::string& path, const std::string& interface, const std::string& method,
                           const std::string& errorName, const std::string& message)
{
    // AddMethod replaces the method, so its in signature must be given again: SetDiscoveryFilter
    // takes a{sv}, every other method here none.
    std::string in = method == "SetDiscoveryFilter" ? "a{sv}" : "";
    // Python that raises a DBusException, so the caller receives a D-Bus error named errorName
    // carrying message.
    std::string code = "raise dbus.exceptions.DBusException(" + std::string("'") + message + "', name='" +
                       errorName + "')";
    Mock(path)->callMethod("AddMethod").onInterface(MockInterface)
        .withArguments(interface, method, in, std::string(), code);
}

void BluezMock::SetMethodCode(const std::string& path, const std::string& interface, const std::string& method,
                              const std::string& inSignature, const std::string& code)
{
    Mock(path)->callMethod("AddMethod").onInterface(MockInterface)
        .withArguments(interface, method, inSignature, std::string(), code);
}

void BluezMock::HoldMethod(const std::string& path, const std::string& interface, const std::string& method,
                           const std::string& inSignature)
{
    // One holds directory for all held methods, so every held call shares one hold marker and one
    // held marker.
    const std::string held = holds.Path() + "/held";
    const std::string hold = holds.Path() + "/hold";
    // A stale "held" from an earlier hold is removed so WaitForHeldCall reports only a call made
    // after this.
    std::filesystem::remove(held);
    std::ofstream{hold}.close();
    // The held call creates "held", polls every 10 ms while "hold" exists, giving up after 30 s,
    // then deletes "held" before returning.
    SetMethodCode(path, interface, method, inSignature,
                  "open('" + held + "', 'w').close()\n"
                  "until = time.time() + 30\n"
                  "while __import__('os').path.exists('" + hold + "') and time.time() < until:\n"
                  "    time.sleep(0.01)\n"
                  "__import__('os').remove('" + held + "')");
}

bool BluezMock::WaitForHeldCall(std::chrono::milliseconds timeout)
{
    // True once a held call has entered and not yet returned, since the call deletes "held" on its
    // way out.
    return WaitUntil([&] { return std::filesystem::exists(holds.Path() + "/held"); }, timeout);
}

void BluezMock::ReleaseHeldCalls()
{
    // Removing "hold" lets every waiting held call return within about 10 ms.
    std::filesystem::remove(holds.Path() + "/hold");
}

void BluezMock::RestoreMethod(const std::string& path, const std::string& interface, const std::string& method)
{
    std::string in = method == "SetDiscoveryFilter" ? "a{sv}" : "";
    std::string code;
    // Connect and Disconnect regain their Connected updates; any other method gets an empty body,
    // as AddAdapter installs.
    if (method == "Connect")
        code = SetConnectedCode(true);
    else if (method == "Disconnect")
        code = SetConnectedCode(false);
    Mock(path)->callMethod("AddMethod").onInterface(MockInterface)
        .withArguments(interface, method, in, std::string(), code);
}
} // namespace HushwaverRigs
