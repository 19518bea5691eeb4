/*
 * Backs the give-up signal with a nonblocking eventfd counter, and the first GiveUp writes to it
 * once so that every poll on the descriptor wakes.
 */
#include "bluetooth/GiveUpSignal.h"

#include <sys/eventfd.h>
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
    // exchange lets only the first caller write, and every later call returns at once.
    if (given.exchange(true))
        return;
    // Never read: the descriptor stays readable for good.
    if (descriptor >= 0)
    {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(descriptor, &one, sizeof(one));
    }
}
} // namespace HushwaverCore
