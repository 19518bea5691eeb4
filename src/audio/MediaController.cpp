/*
 * Pauses and resumes desktop media players over the D-Bus session bus, through the MPRIS player
 * interface. Every public method takes the one mutex and works through PauseLocked or
 * ResumeLocked. Those connect lazily, list the bus names, and call Pause or Play on each player
 * whose PlaybackStatus matches. The connection and the bus-daemon proxy are kept between calls and
 * rebuilt when either is missing.
 */
#include "audio/MediaController.h"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <chrono>

#include "core/Logger.h"

namespace HushwaverCore
{
namespace
{
// Bus names of MPRIS players begin with this prefix, and every player exports its object at
// PlayerPath.
constexpr const char* PlayerPrefix = "org.mpris.MediaPlayer2.";
constexpr const char* PlayerPath = "/org/mpris/MediaPlayer2";
constexpr const char* PlayerInterface = "org.mpris.MediaPlayer2.Player";
// How long a player may take to answer one call. Pauses and resumes run on
// a headset's reader thread, so a player that hangs costs this and a log line.
constexpr std::chrono::seconds PlayerCallTimeout{3};
} // namespace

MediaController::MediaController() = default;

MediaController::~MediaController()
{
    // The proxy is made on the connection, so it goes first.
    busProxy.reset();
    connection.reset();
}

bool MediaController::Connect()
{
    // Once both exist they are reused. A failure below leaves both null, so the next call tries
    // again.
    if (connection && busProxy)
        return true;
    try
    {
        // The proxy is dropped before the connection is replaced, since it was made on the old
        // connection.
        busProxy.reset();
        connection = sdbus::createSessionBusConnection();
        busProxy = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        return true;
    }
    catch (const sdbus::Error& error)
    {
        busProxy.reset();
        connection.reset();
        Logger::Log(LogLevel::Error, "Failed to connect to the session D-Bus: %s", error.getMessage().c_str());
        return false;
    }
}

std::vector<std::string> MediaController::ListPlayers()
{
    std::vector<std::string> names;
    // Asks the bus daemon for every name on the bus. A failure throws sdbus::Error, which
    // PauseLocked catches.
    busProxy->callMethod("ListNames")
        .onInterface("org.freedesktop.DBus")
        .withTimeout(PlayerCallTimeout)
        .storeResultsTo(names);
    std::vector<std::string> players;
    const std::string prefix = PlayerPrefix;
    for (std::string& name : names)
    {
        // Keeps only names that begin with the MPRIS prefix. The strings are moved out of names,
        // which is discarded afterwards.
        if (name.size() > 22 && name.compare(0, prefix.size(), prefix) == 0)
            players.push_back(std::move(name));
    }
    return players;
}

std::string MediaController::PlaybackStatus(sdbus::IProxy& player)
{
    sdbus::Variant status;
    player.callMethod("Get")
        .onInterface("org.freedesktop.DBus.Properties")
        .withTimeout(PlayerCallTimeout)
        .withArguments(std::string(PlayerInterface), std::string("PlaybackStatus"))
        .storeResultsTo(status);
    // A status that is not a string throws sdbus::Error here.
    return status.get<std::string>();
}

void MediaController::PausePlayers()
{
    std::lock_guard lock(mutex);
    // Names already remembered are not added again, so pausing twice and resuming once resumes
    // each player once.
    for (std::string& name : PauseLocked())
    {
        if (std::find(pausedPlayers.begin(), pausedPlayers.end(), name) == pausedPlayers.end())
            pausedPlayers.push_back(std::move(name));
    }
}

void MediaController::ResumePlayers()
{
    std::lock_guard lock(mutex);
    // The list is kept when the bus cannot be reached, so a later ResumePlayers can still resume
    // those players.
    if (ResumeLocked(pausedPlayers))
        pausedPlayers.clear();
}

std::vector<std::string> MediaController::PausePlayingPlayers()
{
    std::lock_guard lock(mutex);
    return PauseLocked();
}

void MediaController::ResumePlayers(const std::vector<std::string>& players)
{
    std::lock_guard lock(mutex);
    ResumeLocked(players);
}

std::vector<std::string> MediaController::PauseLocked()
{
    std::vector<std::string> paused;
    if (!Connect())
        return paused;
    std::vector<std::string> players;
    try
    {
        players = ListPlayers();
    }
    catch (const sdbus::Error& error)
    {
        Logger::Log(LogLevel::Error, "Failed to get media players: %s", error.getMessage().c_str());
        return paused;
    }
    for (const std::string& name : players)
    {
        try
        {
            auto player = sdbus::createProxy(*connection, name, PlayerPath);
            // Only players that report Playing are paused. A player the user had already paused is
            // therefore not remembered and is not resumed later.
            if (PlaybackStatus(*player) != "Playing")
                continue;
            player->callMethod("Pause").onInterface(PlayerInterface).withTimeout(PlayerCallTimeout);
            // A player is recorded only after its Pause call has returned without throwing.
            paused.push_back(name);
            Logger::Log(LogLevel::Debug, "Media player paused: %s", name.c_str());
        }
        catch (const sdbus::Error& error)
        {
            Logger::Log(LogLevel::Warning, "Failed to pause media player %s: %s", name.c_str(),
                        error.getMessage().c_str());
        }
    }
    return paused;
}

bool MediaController::ResumeLocked(const std::vector<std::string>& players)
{
    if (!Connect())
        return false;
    for (const std::string& name : players)
    {
        try
        {
            auto player = sdbus::createProxy(*connection, name, PlayerPath);
            // A player that the user has since started again, or stopped, is left as it is.
            if (PlaybackStatus(*player) != "Paused")
                continue;
            player->callMethod("Play").onInterface(PlayerInterface).withTimeout(PlayerCallTimeout);
            Logger::Log(LogLevel::Debug, "Media player resumed: %s", name.c_str());
        }
        catch (const sdbus::Error& error)
        {
            Logger::Log(LogLevel::Warning, "Failed to resume media player %s: %s", name.c_str(),
                        error.getMessage().c_str());
        }
    }
    // Returns true once the bus was reached, even if every player failed; each failure is logged
    // on its own.
    return true;
}
} // namespace HushwaverCore
