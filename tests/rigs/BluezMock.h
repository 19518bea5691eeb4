#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "rigs/Process.h"

namespace HushwaverRigs
{
// BlueZ on the private system bus: python-dbusmock's bluez5 template, driven
// from the test over D-Bus.
//
//   PrivateBuses buses;                 // first: exports DBUS_SYSTEM_BUS_ADDRESS
//   BluezMock bluez;                    // starts the mock, waits for "org.bluez"
//   bluez.AddAdapter("hci0");           // powered; AddAdapter("hci0", false) for off
//   BluezDevice airpods;
//   airpods.address = "AA:BB:CC:DD:EE:FF";
//   airpods.modalias = "bluetooth:v004Cp2014d0A01";
//   std::string path = bluez.AddDevice("hci0", airpods);   // emits InterfacesAdded
//   bluez.SetProperties(path, "org.bluez.Device1", {{"Connected", sdbus::Variant(true)}});
//   ASSERT_TRUE(bluez.WaitForCall(path, "Connect"));
//   bluez.FailMethod(path, "org.bluez.Device1", "Connect", "org.bluez.Error.Failed", "out of range");
//   bluez.Freeze(); ... bluez.Thaw();  // no answer at all meanwhile (time-outs)
//   bluez.Stop(); ... bluez.Start();   // bluetoothd gone without its shutdown
//                                      // (crashed, killed) and back: "org.bluez"
//                                      // changes owner, the new one knows no
//                                      // objects, and the old one's links stayed up
//
// Every object the mock publishes carries exactly the properties given here;
// each change is a real "PropertiesChanged" / "InterfacesAdded" /
// "InterfacesRemoved" signal from "org.bluez". Every wait has a deadline.
struct BluezDevice
{
    std::string address;                // "AA:BB:CC:DD:EE:FF"
    std::optional<std::string> name;    // no "Name" when empty
    std::vector<std::string> uuids;
    std::optional<std::string> modalias;
    std::optional<uint32_t> deviceClass;
    bool paired = true;
    bool connected = false;
    std::map<uint16_t, std::vector<uint8_t>> manufacturerData;
    std::map<std::string, std::vector<uint8_t>> serviceData;
    std::optional<int16_t> rssi;
    std::optional<uint8_t> battery;     // adds "org.bluez.Battery1" with "Percentage"
};

class BluezMock
{
public:
    using Properties = std::map<std::string, sdbus::Variant>;

    BluezMock();
    ~BluezMock();
    BluezMock(const BluezMock&) = delete;
    BluezMock& operator=(const BluezMock&) = delete;

    static std::string AdapterPath(const std::string& adapter) { return "/org/bluez/" + adapter; }
    static std::string DevicePath(const std::string& adapter, const std::string& address);

    // Adapters: "org.bluez.Adapter1" with "Address", "Name", "Powered" and
    // "Discovering"; StartDiscovery, StopDiscovery and SetDiscoveryFilter
    // succeed and are logged.
    // announce false: no "InterfacesAdded"; only "GetManagedObjects" shows it.
    std::string AddAdapter(const std::string& adapter = "hci0", bool powered = true, bool announce = true);
    void RemoveAdapter(const std::string& adapter);
    // Powered off, the adapter loses the links of its connected headsets
    // first (see SetLinkLoss), then reports each disconnected, then itself
    // off, as the kernel tears the links down before bluetoothd hears of it.
    void SetAdapterPowered(const std::string& adapter, bool powered);

    // Devices: "org.bluez.Device1" with Connect and Disconnect (which change
    // and report "Connected").
    std::string AddDevice(const std::string& adapter, const BluezDevice& device, bool announce = true);
    // BlueZ forgets the headset (Adapter1.RemoveDevice): one that is
    // connected is disconnected first, as BlueZ does: its links are lost,
    // then it reports "Connected" false, then the object goes.
    void RemoveDevice(const std::string& path);
    // How the headset's links end when BlueZ drops its connection: lost
    // without a disconnect of the earbuds', as the kernel tears them down
    // (an L2CAP or RFCOMM channel closed with an error), before bluetoothd
    // has heard of it and reports "Connected" false. Set by whoever
    // simulates its earbuds (nothing: no link to end). Cleared with an empty
    // function.
    void SetLinkLoss(const std::string& address, std::function<void()> loseLinks);
    // A crowd of count unpaired device objects with the addresses
    // "<prefix>:HH:LL" (prefix of four bytes, HH:LL counting from 00:00),
    // made and announced in one call; every manufacturerEvery-th carries
    // manufacturer data (company 0x0075; 0 for none). Returns their paths.
    std::vector<std::string> AddStrangers(const std::string& adapter, const std::string& prefix, unsigned count,
                                          unsigned manufacturerEvery);
    // Each one reports its RSSI, goes, and reports once more after it went.
    void RemoveStrangers(const std::string& adapter, const std::string& prefix, unsigned count);
    // rounds of reports, one "PropertiesChanged" per object and round: its
    // RSSI, with new manufacturer data for those that carry it.
    void ChurnStrangers(const std::string& adapter, const std::string& prefix, unsigned count, unsigned rounds);
    void AddBattery(const std::string& path, uint8_t percentage);
    void RemoveBattery(const std::string& path);
    void SetBattery(const std::string& path, uint8_t percentage);

    // Stores the values and emits "PropertiesChanged" with them.
    void SetProperties(const std::string& path, const std::string& interface, const Properties& changed);
    // Emits "PropertiesChanged" only (any types, for malformed reports).
    void EmitPropertiesChanged(const std::string& path, const std::string& interface, const Properties& changed,
                               const std::vector<std::string>& invalidated = {});
    // Emits "PropertiesChanged" of another form than BlueZ's: the interface
    // and a text, no changed members.
    void EmitMisshapenPropertiesChanged(const std::string& path, const std::string& interface,
                                        const std::string& text);
    // Emits "InterfacesAdded" for an object with the given interfaces, without
    // creating anything in the mock (for paths and types the mock cannot hold).
    void EmitInterfacesAdded(const std::string& path,
                             const std::map<std::string, Properties>& interfaces);
    void EmitInterfacesRemoved(const std::string& path, const std::vector<std::string>& interfaces);

    // Method names called on the object since the last ClearCalls, in order.
    std::vector<std::string> Calls(const std::string& path);
    bool WaitForCall(const std::string& path, const std::string& method,
                     std::chrono::milliseconds timeout = Patience);
    void ClearCalls(const std::string& path);
    // Arguments of the calls of one method (as variants), in order.
    std::vector<std::vector<sdbus::Variant>> CallArguments(const std::string& path, const std::string& method);

    // From now on the method answers with this D-Bus error.
    void FailMethod(const std::string& path, const std::string& interface, const std::string& method,
                    const std::string& errorName, const std::string& message);
    // From now on the method runs this Python code in the mock ("self", "args",
    // "objects", "dbus" and "time" are at hand; "ret" is the answer).
    void SetMethodCode(const std::string& path, const std::string& interface, const std::string& method,
                       const std::string& inSignature, const std::string& code);
    // Gives the method its usual behaviour back.
    void RestoreMethod(const std::string& path, const std::string& interface, const std::string& method);
    // From now on a call of the method is held in the mock, which answers
    // nothing else meanwhile (as if frozen, but from the moment the call
    // comes), until ReleaseHeldCalls; then it answers as a method without
    // code. WaitForHeldCall tells when a call is held. A hold ends by itself
    // after 30 s, so that a test that fails leaves no mock stuck.
    void HoldMethod(const std::string& path, const std::string& interface, const std::string& method,
                    const std::string& inSignature);
    bool WaitForHeldCall(std::chrono::milliseconds timeout = Patience);
    void ReleaseHeldCalls();
    // Stops / resumes the mock process: calls made meanwhile get no answer.
    void Freeze() { process->Freeze(); }
    void Thaw() { process->Thaw(); }
    // Ends the mock process and waits until "org.bluez" has no owner: its
    // objects go with no word of a disconnect, and the headsets' links stay
    // up, as when bluetoothd crashes or is killed. Start runs a new one on the
    // same bus and waits for it to own the name.
    void Stop();
    void Start();

private:
    std::unique_ptr<sdbus::IProxy> Mock(const std::string& path);
    bool NameOwned();

    std::unique_ptr<Process> process;
    std::unique_ptr<sdbus::IConnection> connection;
    TempDir holds; // "held" while a held call waits, "hold" until the release
    // Loses the links of the connected device at path, then reports it
    // disconnected; nothing for one that is not connected.
    void DropConnection(const std::string& path);

    std::map<std::string, std::function<void()>> linkLosses; // by address
};
} // namespace HushwaverRigs
