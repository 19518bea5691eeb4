#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <memory>
#include <string>
#include <vector>

#include "rigs/Process.h"

namespace HushwaverRigs
{
// One MPRIS media player on the session bus (DBUS_SESSION_BUS_ADDRESS, e.g. a
// PrivateBuses session bus): a dbusmock object "/org/mpris/MediaPlayer2" under
// the name "org.mpris.MediaPlayer2.<suffix>" with the property
// "PlaybackStatus" and the methods "Pause" and "Play", which set it to
// "Paused" and "Playing". Every call of Pause and Play is in the call log.
class MprisMock
{
public:
    MprisMock(const std::string& suffix, const std::string& status);
    ~MprisMock();
    MprisMock(const MprisMock&) = delete;
    MprisMock& operator=(const MprisMock&) = delete;

    const std::string& BusName() const { return busName; }

    std::string PlaybackStatus();
    void SetPlaybackStatus(const std::string& status);
    // Replaces the status with a value of any type (e.g. a number).
    void SetRawPlaybackStatus(const sdbus::Variant& value);

    // Names of the player methods called so far, in order ("Pause", "Play").
    std::vector<std::string> Calls();

    // The player leaves the bus.
    void Stop();

    // A player that stops answering (SIGSTOP) and comes back (SIGCONT).
    void Freeze() { process->Freeze(); }
    void Thaw() { process->Thaw(); }

private:
    std::unique_ptr<sdbus::IProxy> MockProxy(const char* interface);

    std::string busName;
    std::unique_ptr<Process> process;
    std::unique_ptr<sdbus::IConnection> connection;
};
} // namespace HushwaverRigs
