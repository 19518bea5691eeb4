#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sdbus
{
class IConnection;
class IProxy;
} // namespace sdbus

namespace HushwaverCore
{
// Pauses the desktop's MPRIS media players and later resumes exactly those it
// paused. Speaks to the session bus synchronously on the caller's thread; a
// pause and a resume never overlap.
class MediaController
{
public:
    MediaController();
    ~MediaController();
    MediaController(const MediaController&) = delete;
    MediaController& operator=(const MediaController&) = delete;

    // Pauses every player that is playing now and remembers it.
    void PausePlayers();
    // Plays again every remembered player that is still paused, then forgets them all.
    void ResumePlayers();

private:
    bool Connect();
    std::vector<std::string> ListPlayers();
    std::string PlaybackStatus(sdbus::IProxy& player);

    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<sdbus::IProxy> busProxy;
    std::vector<std::string> pausedPlayers;
    std::mutex mutex;
};
} // namespace HushwaverCore
