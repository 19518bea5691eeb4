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
// paused. Speaks to the session bus synchronously on the caller's thread,
// waiting at most 3 s for each answer; a pause and a resume never overlap.
//
// Two ways to use it: PausePlayers and ResumePlayers() share one remembered
// list (several pauses, one resume), while PausePlayingPlayers hands its
// caller the players it paused, for ResumePlayers(players) to resume exactly
// those and nothing that someone else paused.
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

    // Pauses every player that is playing now and returns their names,
    // without adding them to the remembered list.
    std::vector<std::string> PausePlayingPlayers();
    // Plays again those of the given players that are still paused; the
    // remembered list is left alone.
    void ResumePlayers(const std::vector<std::string>& players);

private:
    bool Connect();
    std::vector<std::string> ListPlayers();
    std::string PlaybackStatus(sdbus::IProxy& player);
    // The two steps of both ways, under mutex. ResumeLocked is false when
    // the session bus cannot be reached (nothing was tried).
    std::vector<std::string> PauseLocked();
    bool ResumeLocked(const std::vector<std::string>& players);

    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<sdbus::IProxy> busProxy;
    std::vector<std::string> pausedPlayers;
    std::mutex mutex;
};
} // namespace HushwaverCore
