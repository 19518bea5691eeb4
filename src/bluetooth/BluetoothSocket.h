#pragma once

#include <cstdint>
#include <string>

namespace HushwaverCore
{
// Opens and connects the socket of a Client. Both return the connected
// descriptor, or -1 after logging why. When HUSHWAVER_BT_EMULATION_DIR is set
// and not empty, a Unix socket in that directory stands in for the Bluetooth
// one: "<ADDRESS with _>-l2cap-<psm>" (SOCK_SEQPACKET) or
// "<ADDRESS with _>-rfcomm-<uuid in lower case>" (SOCK_STREAM, standing for the
// SDP search and the channel).
int ConnectL2capSocket(const std::string& address, uint16_t psm);
// Fills channel with the RFCOMM channel that SDP found (real sockets only).
int ConnectRfcommSocket(const std::string& address, const std::string& serviceUuid, uint16_t& channel);

// The stand-in directory, empty when real Bluetooth sockets are used.
std::string BluetoothEmulationDir();
} // namespace HushwaverCore
