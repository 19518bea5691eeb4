#pragma once

#include <cstdint>
#include <string>

namespace HushwaverCore
{
class GiveUpSignal;

// Opens and connects the socket of a Client. Both return the connected
// (blocking) descriptor, or -1 after logging why, with errno other than
// ECANCELED. Every step that waits on the headset (the connect, the SDP
// search) ends at once when giveUp is given: then -1 with errno ECANCELED, and
// no line, since nothing failed. When HUSHWAVER_BT_EMULATION_DIR is set
// and not empty, a Unix socket in that directory stands in for the Bluetooth
// one: "<ADDRESS with _>-l2cap-<psm>" (SOCK_SEQPACKET) or
// "<ADDRESS with _>-rfcomm-<uuid in lower case>" (SOCK_STREAM, standing for the
// SDP search and the channel).
int ConnectL2capSocket(const std::string& address, uint16_t psm, GiveUpSignal& giveUp);
// Fills channel with the RFCOMM channel that SDP found (real sockets only).
int ConnectRfcommSocket(const std::string& address, const std::string& serviceUuid, uint16_t& channel,
                        GiveUpSignal& giveUp);

// The stand-in directory, empty when real Bluetooth sockets are used.
std::string BluetoothEmulationDir();
} // namespace HushwaverCore
