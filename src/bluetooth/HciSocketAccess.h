#pragma once

#include <memory>

#include <bluetooth/bluetooth.h>
#include <bluetooth/hci.h>

namespace HushwaverCore
{
// How the passive HCI advertisement service opens, filters and closes its raw
// HCI socket. The system's access goes through libbluetooth; another one can
// hand the service any descriptor that delivers one HCI event per read.
class HciSocketAccess
{
public:
    virtual ~HciSocketAccess() = default;
    // The socket of HCI device deviceId (0 for hci0), or -1 with errno set.
    virtual int Open(int deviceId) = 0;
    // Both return false with errno set on failure.
    virtual bool GetFilter(int socket, hci_filter& filter) = 0;
    virtual bool SetFilter(int socket, const hci_filter& filter) = 0;
    virtual void Close(int socket) = 0;

    // hci_open_dev, getsockopt and setsockopt of (SOL_HCI, HCI_FILTER), hci_close_dev.
    static std::shared_ptr<HciSocketAccess> System();
};
} // namespace HushwaverCore
