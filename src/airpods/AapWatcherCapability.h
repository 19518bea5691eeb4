#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "airpods/AapCapability.h"
#include "core/Event.h"

namespace HushwaverCore
{
template <typename Arg>
struct EventArgument;

template <typename Arg>
struct EventArgument<Event<Arg>>
{
    using Type = Arg;
};

// An AirPods capability fed by one watcher of its own: every packet of the
// device goes to the watcher, and every value the watcher fires to
// OnReport, on the client's reader thread. Base is AapCapability or a class
// derived from it, built with the arguments given.
template <typename Watcher, typename Base = AapCapability>
class AapWatcherCapability : public Base
{
public:
    using Report = typename EventArgument<decltype(Watcher::ValueReceived)>::Type;

    void OnAapData(const std::vector<uint8_t>& packet) final { watcher.ProcessData(packet); }

protected:
    template <typename... Arguments>
    explicit AapWatcherCapability(Arguments&&... arguments) : Base(std::forward<Arguments>(arguments)...)
    {
        reports = watcher.ValueReceived.SubscribeScoped([this](unsigned long, Report value) { OnReport(value); });
    }

    virtual void OnReport(Report value) = 0;

private:
    Watcher watcher;
    Subscription reports; // after the watcher whose event it releases
};
} // namespace HushwaverCore
