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
//
// A link lost without a disconnect (the earbuds out of range, the adapter
// off, BlueZ dropping the connection) is told to the stand-in by a loss
// note: the stand-in binds each socket it connects to an abstract name,
// "<dir>/link-<pid>-<n>", which the earbuds' side reads with getpeername,
// and the note "<that name>.lost" holds the error the kernel gives the link
// and when it goes: at once (the earbuds then close their end), or at the
// service's next send on it. A socket without such a name (the service's own
// Unix stand-in) knows no loss but the end of the stream.

#include <sys/socket.h>
#include <sys/un.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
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

// The largest packet an L2CAP link takes: the earbuds here configure the
// largest MTU there is, and the kernel refuses a longer packet with EMSGSIZE.
inline constexpr size_t L2capOutgoingMtu = 65535;

enum class Loss
{
    Now,
    AtNextSend,
};

struct LossNote
{
    int error = 0;
    Loss when = Loss::Now;
};

inline std::string LinkName(const std::string& dir, long pid, unsigned number)
{
    return dir + "/link-" + std::to_string(pid) + "-" + std::to_string(number);
}

inline std::string LossNotePath(const std::string& linkName)
{
    return linkName + ".lost";
}

// The name of the service's socket at the far end of an accepted one, empty
// when it has none.
inline std::string PeerLinkName(int acceptedFd)
{
    sockaddr_un peer{};
    socklen_t length = sizeof(peer);
    if (::getpeername(acceptedFd, reinterpret_cast<sockaddr*>(&peer), &length) < 0 ||
        length <= offsetof(sockaddr_un, sun_path) + 1 || peer.sun_path[0] != '\0')
        return {};
    return std::string(peer.sun_path + 1, length - offsetof(sockaddr_un, sun_path) - 1);
}

// Leaves the note for the service's socket at the far end of acceptedFd;
// false when that socket has no name (nobody reads notes there).
inline bool LeaveLossNote(int acceptedFd, const LossNote& note)
{
    const std::string name = PeerLinkName(acceptedFd);
    if (name.empty())
        return false;
    const std::string path = LossNotePath(name);
    const std::string written = path + ".new";
    {
        std::ofstream out(written);
        out << note.error << ' ' << (note.when == Loss::Now ? "now" : "send") << '\n';
        if (!out.flush())
            return false;
    }
    // Whole or not at all for a reader.
    return std::rename(written.c_str(), path.c_str()) == 0;
}

inline std::optional<LossNote> ReadLossNote(const std::string& linkName)
{
    std::ifstream in(LossNotePath(linkName));
    LossNote note;
    std::string when;
    if (!(in >> note.error >> when))
        return std::nullopt;
    note.when = when == "now" ? Loss::Now : Loss::AtNextSend;
    return note;
}
} // namespace HushwaverRigs::BluetoothKernel
