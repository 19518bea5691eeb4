#include "bluetooth/GiveUpSignal.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace HushwaverCore
{
GiveUpSignal::GiveUpSignal() : descriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

GiveUpSignal::~GiveUpSignal()
{
    if (descriptor >= 0)
        ::close(descriptor);
}

void GiveUpSignal::GiveUp()
{
    if (given.exchange(true))
        return;
    // Never read: the descriptor stays readable for good.
    if (descriptor >= 0)
    {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(descriptor, &one, sizeof(one));
    }
    std::lock_guard lock(mutex);
    if (exchange >= 0)
        ::shutdown(exchange, SHUT_RDWR);
}

GiveUpSignal::Exchange::Exchange(GiveUpSignal& signal, int socket) : signal(signal)
{
    std::lock_guard lock(signal.mutex);
    signal.exchange = socket;
    if (signal.given)
        ::shutdown(socket, SHUT_RDWR);
}

GiveUpSignal::Exchange::~Exchange()
{
    std::lock_guard lock(signal.mutex);
    signal.exchange = -1;
}
} // namespace HushwaverCore
