#include "bluetooth/BluetoothSocket.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <bluetooth/bluetooth.h>
#include <bluetooth/l2cap.h>
#include <bluetooth/rfcomm.h>
#include <bluetooth/sdp.h>
#include <bluetooth/sdp_lib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/Logger.h"

namespace HushwaverCore
{
namespace
{
std::string StandInName(const std::string& address)
{
    std::string name = address;
    for (char& c : name)
        c = c == ':' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

// Connects a Unix socket of the given type to the stand-in path; -1 with errno set.
int ConnectStandIn(const std::string& path, int type)
{
    sockaddr_un target{};
    if (path.size() >= sizeof(target.sun_path))
    {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    target.sun_family = AF_UNIX;
    std::memcpy(target.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) < 0)
    {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// The UUID text as 16 bytes, first pair of digits first; '-' is skipped.
void ParseUuid(const std::string& text, uint8_t (&bytes)[16])
{
    std::memset(bytes, 0, sizeof(bytes));
    size_t count = 0;
    size_t i = 0;
    while (i < text.size() && count < sizeof(bytes))
    {
        if (text[i] == '-')
        {
            ++i;
            continue;
        }
        unsigned int value = 0;
        std::string pair = text.substr(i, 2);
        if (std::sscanf(pair.c_str(), "%2x", &value) == 1)
            bytes[count] = static_cast<uint8_t>(value);
        ++count;
        i += 2;
    }
}

// The RFCOMM channel of the service, 0 when SDP finds none.
uint8_t FindRfcommChannel(const std::string& address, const std::string& serviceUuid)
{
    uint8_t uuidBytes[16];
    ParseUuid(serviceUuid, uuidBytes);

    bdaddr_t target{};
    str2ba(address.c_str(), &target);
    bdaddr_t any{};
    sdp_session_t* session = sdp_connect(&any, &target, SDP_RETRY_IF_BUSY);
    if (session == nullptr)
    {
        Logger::Log(LogLevel::Error, "%s SDP can't connect to sdp server!", address.c_str());
        return 0;
    }

    uuid_t uuid;
    sdp_uuid128_create(&uuid, uuidBytes);
    sdp_list_t* searchList = sdp_list_append(nullptr, &uuid);
    uint32_t range = 0x0000ffff;
    sdp_list_t* attributeList = sdp_list_append(nullptr, &range);
    sdp_list_t* responseList = nullptr;
    int result = sdp_service_search_attr_req(session, searchList, SDP_ATTR_REQ_RANGE, attributeList, &responseList);

    uint8_t channel = 0;
    if (result != 0)
    {
        Logger::Log(LogLevel::Error, "%s SDP search failed!", address.c_str());
    }
    else if (responseList == nullptr)
    {
        Logger::Log(LogLevel::Error, "%s SDP no responses!", address.c_str());
    }
    else
    {
        for (sdp_list_t* r = responseList; r != nullptr; r = r->next)
        {
            auto* record = static_cast<sdp_record_t*>(r->data);
            sdp_list_t* protocols = nullptr;
            if (sdp_get_access_protos(record, &protocols) != 0)
            {
                Logger::Log(LogLevel::Error, "%s SDP can't access protocols!", address.c_str());
                channel = 0;
                break;
            }
            for (sdp_list_t* p = protocols; p != nullptr; p = p->next)
            {
                int protocol = 0;
                for (sdp_list_t* sequence = static_cast<sdp_list_t*>(p->data); sequence != nullptr;
                     sequence = sequence->next)
                {
                    for (auto* element = static_cast<sdp_data_t*>(sequence->data); element != nullptr;
                         element = element->next)
                    {
                        switch (element->dtd)
                        {
                        case SDP_UUID16:
                        case SDP_UUID32:
                        case SDP_UUID128:
                            protocol = sdp_uuid_to_proto(&element->val.uuid);
                            break;
                        case SDP_UINT8:
                            if (protocol == RFCOMM_UUID)
                                channel = element->val.uint8;
                            break;
                        default:
                            break;
                        }
                    }
                }
                sdp_list_free(static_cast<sdp_list_t*>(p->data), nullptr);
            }
            sdp_list_free(protocols, nullptr);
        }
    }

    for (sdp_list_t* r = responseList; r != nullptr; r = r->next)
        sdp_record_free(static_cast<sdp_record_t*>(r->data));
    sdp_list_free(responseList, nullptr);
    sdp_list_free(searchList, nullptr);
    sdp_list_free(attributeList, nullptr);
    sdp_close(session);
    return channel;
}
} // namespace

std::string BluetoothEmulationDir()
{
    const char* dir = std::getenv("HUSHWAVER_BT_EMULATION_DIR");
    return dir != nullptr ? std::string(dir) : std::string();
}

int ConnectL2capSocket(const std::string& address, uint16_t psm)
{
    std::string standIn = BluetoothEmulationDir();
    if (!standIn.empty())
    {
        std::string path = standIn + "/" + StandInName(address) + "-l2cap-" + std::to_string(psm);
        int fd = ConnectStandIn(path, SOCK_SEQPACKET);
        if (fd < 0)
            Logger::Log(LogLevel::Error, "%s L2CAP connect failed: %s", address.c_str(), std::strerror(errno));
        return fd;
    }

    int fd = ::socket(AF_BLUETOOTH, SOCK_SEQPACKET | SOCK_CLOEXEC, BTPROTO_L2CAP);
    if (fd < 0)
    {
        Logger::Log(LogLevel::Error, "%s Failed to create L2CAP socket: %s", address.c_str(), std::strerror(errno));
        return -1;
    }
    sockaddr_l2 target{};
    target.l2_family = AF_BLUETOOTH;
    target.l2_psm = htobs(psm);
    str2ba(address.c_str(), &target.l2_bdaddr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) < 0)
    {
        Logger::Log(LogLevel::Error, "%s L2CAP connect failed: %s", address.c_str(), std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}

int ConnectRfcommSocket(const std::string& address, const std::string& serviceUuid, uint16_t& channel)
{
    std::string standIn = BluetoothEmulationDir();
    if (!standIn.empty())
    {
        std::string uuid = serviceUuid;
        std::transform(uuid.begin(), uuid.end(), uuid.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::string path = standIn + "/" + StandInName(address) + "-rfcomm-" + uuid;
        int fd = ConnectStandIn(path, SOCK_STREAM);
        if (fd < 0)
            Logger::Log(LogLevel::Error, "%s RFCOMM connect failed: %s", address.c_str(), std::strerror(errno));
        return fd;
    }

    uint8_t found = FindRfcommChannel(address, serviceUuid);
    if (found == 0)
        return -1;
    channel = found;

    int fd = ::socket(AF_BLUETOOTH, SOCK_STREAM | SOCK_CLOEXEC, BTPROTO_RFCOMM);
    if (fd < 0)
    {
        Logger::Log(LogLevel::Error, "%s Failed to create RFCOMM socket: %s", address.c_str(), std::strerror(errno));
        return -1;
    }
    sockaddr_rc target{};
    target.rc_family = AF_BLUETOOTH;
    str2ba(address.c_str(), &target.rc_bdaddr);
    target.rc_channel = found;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) < 0)
    {
        Logger::Log(LogLevel::Error, "%s RFCOMM connect failed: %s", address.c_str(), std::strerror(errno));
        ::close(fd);
        return -1;
    }
    return fd;
}
} // namespace HushwaverCore
