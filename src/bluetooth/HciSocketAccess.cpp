/*
 * Gives the system's HCI socket access: a private subclass passes each call straight to
 * libbluetooth or to the HCI_FILTER socket option, and System returns a new shared instance on
 * each call.
 */
#include "bluetooth/HciSocketAccess.h"

#include <sys/socket.h>

#include <bluetooth/hci_lib.h>

namespace HushwaverCore
{
namespace
{
class SystemHciSocketAccess : public HciSocketAccess
{
public:
    int Open(int deviceId) override { return hci_open_dev(deviceId); }

    bool GetFilter(int socket, hci_filter& filter) override
    {
        // getsockopt takes the buffer size in and writes back the size it filled.
        socklen_t length = sizeof(filter);
        return getsockopt(socket, SOL_HCI, HCI_FILTER, &filter, &length) == 0;
    }

    bool SetFilter(int socket, const hci_filter& filter) override
    {
        return setsockopt(socket, SOL_HCI, HCI_FILTER, &filter, sizeof(filter)) == 0;
    }

    void Close(int socket) override { hci_close_dev(socket); }
};
} // namespace

std::shared_ptr<HciSocketAccess> HciSocketAccess::System()
{
    return std::make_shared<SystemHciSocketAccess>();
}
} // namespace HushwaverCore
