#pragma once

#include <atomic>

namespace HushwaverCore
{
// Lets the owner of a link give up making it, from any thread, at once and
// for good: every step of making a link that waits on the headset (a connect,
// an SDP search and its answer) waits beside this signal's descriptor
// (Descriptor), never inside a blocking call on the socket, since the kernel's
// shutdown of a Bluetooth socket wakes nobody blocked in it.
class GiveUpSignal
{
public:
    GiveUpSignal();
    ~GiveUpSignal();
    GiveUpSignal(const GiveUpSignal&) = delete;
    GiveUpSignal& operator=(const GiveUpSignal&) = delete;

    // Idempotent; never blocks.
    void GiveUp();
    bool GivenUp() const { return given.load(); }
    // Readable from GiveUp on; -1 when none could be made (then only
    // GivenUp tells, and the waits look at it now and then).
    int Descriptor() const { return descriptor; }

private:
    int descriptor = -1;
    std::atomic<bool> given{false};
};
} // namespace HushwaverCore
