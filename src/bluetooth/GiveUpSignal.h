#pragma once

#include <atomic>
#include <mutex>

namespace HushwaverCore
{
// Lets the owner of a link give up making it, from any thread, at once and
// for good: every step of making a link that waits on the headset waits
// beside this signal's descriptor (Descriptor), and a blocking exchange in
// progress (Exchange) has its socket shut down.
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
    // GivenUp and Exchange tell).
    int Descriptor() const { return descriptor; }

    // While it lives, GiveUp shuts the socket down, which ends a blocking
    // exchange on it (a request and its answer); a socket given up on before
    // is shut down at once.
    class Exchange
    {
    public:
        Exchange(GiveUpSignal& signal, int socket);
        ~Exchange();
        Exchange(const Exchange&) = delete;
        Exchange& operator=(const Exchange&) = delete;

    private:
        GiveUpSignal& signal;
    };

private:
    int descriptor = -1;
    std::atomic<bool> given{false};
    std::mutex mutex;    // guards exchange
    int exchange = -1;   // the socket of the exchange in progress
};
} // namespace HushwaverCore
