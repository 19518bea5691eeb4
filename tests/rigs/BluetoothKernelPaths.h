#pragma once

// Where the kernel stand-in of the tests (tests/rigs/kernel) takes a
// Bluetooth connect: a Unix socket in the directory that
// HUSHWAVER_BT_KERNEL_DIR names, SOCK_SEQPACKET for L2CAP, SOCK_STREAM for
// RFCOMM, named after the headset's address and the PSM or channel. An L2CAP
// path is the one the socket stand-in of the service uses too, so a simulated
// headset listening there is reached either way.
//
// A file "<path>.busy" makes the next connect to the path answer EBUSY, once,
// as the kernel does while the link to the headset is being set up.

#include <cctype>
#include <cstdint>
#include <string>

namespace HushwaverRigs::BluetoothKernel
{
inline constexpr const char* DirVariable = "HUSHWAVER_BT_KERNEL_DIR";
// The PSM of the SDP server every headset runs.
inline constexpr uint16_t SdpPsm = 1;

// "AA_BB_CC_DD_EE_FF" for "aa:bb:cc:dd:ee:ff".
inline std::string FileName(const std::string& address)
{
    std::string name = address;
    for (char& c : name)
        c = c == ':' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

inline std::string L2capPath(const std::string& dir, const std::string& address, uint16_t psm)
{
    return dir + "/" + FileName(address) + "-l2cap-" + std::to_string(psm);
}

inline std::string RfcommPath(const std::string& dir, const std::string& address, uint8_t channel)
{
    return dir + "/" + FileName(address) + "-rfcomm-channel-" + std::to_string(channel);
}

inline std::string BusyMark(const std::string& path)
{
    return path + ".busy";
}
} // namespace HushwaverRigs::BluetoothKernel
