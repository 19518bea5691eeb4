// MediaController against dbusmock players on a private session bus.
#include <gtest/gtest.h>

#include "audio/MediaController.h"
#include "rigs/DBusDaemon.h"
#include "rigs/MprisMock.h"
#include "rigs/OutputCapture.h"

using namespace HushwaverCore;
using namespace HushwaverRigs;
using Calls = std::vector<std::string>;

// Pauses and resumes MPRIS players run by dbusmock on private buses, checking both the calls each
// player received and the log lines. PausePlayers pauses players whose status is exactly Playing
// and remembers them. ResumePlayers plays those still exactly Paused and then forgets the whole
// list. PausePlayingPlayers instead hands its list back and leaves the remembered list alone; that
// list is resumed with ResumePlayers(list). A failure on one player is logged as a warning and
// does not stop the others.
class MediaControllerTest : public ::testing::Test
{
protected:
    // Declared first, the private buses exist before the controller is built and are destroyed
    // after it.
    PrivateBuses buses;
    MediaController controller;
    HushwaverRigs::OutputCapture log;
};

TEST_F(MediaControllerTest, PausesPlayingPlayersAndResumesOnlyThose)
{
    MprisMock vlc("vlc", "Playing");
    MprisMock music("music", "Paused");
    MprisMock idle("idle", "Stopped");

    controller.PausePlayers();
    EXPECT_EQ(vlc.PlaybackStatus(), "Paused");
    // Only the Playing player gets a call; the Paused and Stopped ones are not touched at all.
    EXPECT_EQ(vlc.Calls(), Calls{"Pause"});
    EXPECT_EQ(music.Calls(), Calls{});
    EXPECT_EQ(idle.Calls(), Calls{});
    EXPECT_TRUE(log.Contains("DBG Media player paused: org.mpris.MediaPlayer2.vlc\n"));

    controller.ResumePlayers();
    EXPECT_EQ(vlc.PlaybackStatus(), "Playing");
    EXPECT_EQ(vlc.Calls(), (Calls{"Pause", "Play"}));
    EXPECT_EQ(music.Calls(), Calls{}); // it was paused before: never started
    EXPECT_EQ(music.PlaybackStatus(), "Paused");
    EXPECT_TRUE(log.Contains("DBG Media player resumed: org.mpris.MediaPlayer2.vlc\n"));

    // Everything was forgotten: a second resume touches nothing.
    vlc.SetPlaybackStatus("Paused");
    // The previous resume emptied the list, so pausing vlc by hand and resuming again sends no
    // second Play.
    controller.ResumePlayers();
    EXPECT_EQ(vlc.Calls(), (Calls{"Pause", "Play"}));
}

TEST_F(MediaControllerTest, TwoPausesRememberThePlayerOnce)
{
    MprisMock vlc("vlc", "Playing");
    controller.PausePlayers();
    vlc.SetPlaybackStatus("Playing"); // the user started it again
    controller.PausePlayers();
    // Both pauses send Pause, yet the single Play below shows the player is kept only once in the
    // list.
    EXPECT_EQ(vlc.Calls(), (Calls{"Pause", "Pause"}));
    controller.ResumePlayers();
    EXPECT_EQ(vlc.Calls(), (Calls{"Pause", "Pause", "Play"}));
}

TEST_F(MediaControllerTest, PlayerResumedByTheUserIsLeftAlone)
{
    MprisMock vlc("vlc", "Playing");
    controller.PausePlayers();
    vlc.SetPlaybackStatus("Playing");
    controller.ResumePlayers();
    // vlc was Playing again at resume time, so it gets no Play; the next resume shows it was
    // dropped from the list anyway.
    EXPECT_EQ(vlc.Calls(), Calls{"Pause"});
    vlc.SetPlaybackStatus("Paused");
    controller.ResumePlayers(); // forgotten
    EXPECT_EQ(vlc.Calls(), Calls{"Pause"});
}

TEST_F(MediaControllerTest, StatusMustMatchExactly)
{
    MprisMock lower("lower", "playing");
    MprisMock longer("longer", "Playing ");
    // Statuses that differ only in case, or by a trailing space, do not count as Playing.
    controller.PausePlayers();
    EXPECT_EQ(lower.Calls(), Calls{});
    EXPECT_EQ(longer.Calls(), Calls{});

    MprisMock vlc("vlc", "Playing");
    controller.PausePlayers();
    vlc.SetPlaybackStatus("paused");
    // Resume likewise needs exactly Paused, so lowercase paused gets no Play.
    controller.ResumePlayers();
    EXPECT_EQ(vlc.Calls(), Calls{"Pause"});
}

TEST_F(MediaControllerTest, PlayerThatLeftTheBusIsWarnedAboutAndForgotten)
{
    MprisMock vlc("vlc", "Playing");
    MprisMock other("other", "Playing");
    controller.PausePlayers();
    vlc.Stop();
    controller.ResumePlayers();
    // The stopped player's failed resume gives one warning, and the player is then forgotten. A
    // new player under the same name, though Paused, therefore gets no Play and causes no second
    // warning.
    EXPECT_EQ(log.Count("WRN Failed to resume media player org.mpris.MediaPlayer2.vlc: "), 1u);
    EXPECT_EQ(other.Calls(), (Calls{"Pause", "Play"})); // the others are still handled

    MprisMock again("vlc", "Paused");
    controller.ResumePlayers();
    EXPECT_EQ(again.Calls(), Calls{});
    EXPECT_EQ(log.Count("Failed to resume media player"), 1u);
}

TEST_F(MediaControllerTest, FailingPlayerIsWarnedAboutAndOthersArePaused)
{
    MprisMock odd("odd", "Playing");
    // A status that is not a string makes reading it fail: the player gets a warning and no Pause,
    // while vlc is still paused.
    odd.SetRawPlaybackStatus(sdbus::Variant(int32_t{1}));
    MprisMock vlc("vlc", "Playing");
    controller.PausePlayers();
    EXPECT_TRUE(log.Contains("WRN Failed to pause media player org.mpris.MediaPlayer2.odd: "));
    EXPECT_EQ(odd.Calls(), Calls{});
    EXPECT_EQ(vlc.Calls(), Calls{"Pause"});
}

TEST_F(MediaControllerTest, OtherBusNamesAreIgnored)
{
    // A service that is not a player, on the same object path and interface.
    Process notifications({SystemPython, "-m", "dbusmock", "--session", "org.freedesktop.Notifications",
                           "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Player"});
    auto connection = sdbus::createSessionBusConnection();
    auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    // Waits up to ten seconds until the other service owns its name, so it is on the bus before
    // PausePlayers lists the players.
    ASSERT_TRUE(WaitUntil([&] {
        bool owned = false;
        bus->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus")
            .withArguments(std::string("org.freedesktop.Notifications")).storeResultsTo(owned);
        return owned;
    }, 10000ms));
    MprisMock vlc("vlc", "Playing");
    controller.PausePlayers();
    EXPECT_EQ(vlc.Calls(), Calls{"Pause"});
    // A service on the same path and interface but under another bus name is not paused and causes
    // no failure line.
    EXPECT_FALSE(log.Contains("Failed"));
    EXPECT_EQ(log.Count("Media player paused: "), 1u);
}

TEST_F(MediaControllerTest, HandedOverPauseResumesOnlyItsOwnPlayers)
{
    // Ear detection paused one player and remembers it.
    MprisMock earPaused("earpaused", "Playing");
    controller.PausePlayers();
    MprisMock music("music", "Playing");
    MprisMock idle("idle", "Paused");

    // A pause that hands its players over takes only what plays now...
    const std::vector<std::string> paused = controller.PausePlayingPlayers();
    EXPECT_EQ(paused, std::vector<std::string>{"org.mpris.MediaPlayer2.music"});
    // ...and its resume plays only those, not ear detection's nor anyone else's.
    controller.ResumePlayers(paused);
    EXPECT_EQ(music.Calls(), (Calls{"Pause", "Play"}));
    EXPECT_EQ(earPaused.Calls(), Calls{"Pause"});
    EXPECT_EQ(earPaused.PlaybackStatus(), "Paused");
    EXPECT_EQ(idle.Calls(), Calls{});

    // Ear detection's own list was not touched by either.
    controller.ResumePlayers();
    EXPECT_EQ(earPaused.Calls(), (Calls{"Pause", "Play"}));
    EXPECT_EQ(music.Calls(), (Calls{"Pause", "Play"}));

    // Nothing playing: an empty list, and its resume touches no player.
    music.SetPlaybackStatus("Paused");
    earPaused.SetPlaybackStatus("Paused");
    const std::vector<std::string> none = controller.PausePlayingPlayers();
    EXPECT_TRUE(none.empty());
    controller.ResumePlayers(none);
    EXPECT_EQ(music.Calls(), (Calls{"Pause", "Play"}));
    EXPECT_EQ(earPaused.Calls(), (Calls{"Pause", "Play"}));
    EXPECT_EQ(idle.Calls(), Calls{});
}

TEST(MediaControllerWithoutBus, LogsAndKeepsItsPlayers)
{
    // buses and vlc are held in unique_ptrs so they can be torn down mid-test while controller
    // lives on.
    auto buses = std::make_unique<PrivateBuses>();
    MediaController controller;
    auto vlc = std::make_unique<MprisMock>("vlc", "Playing");
    controller.PausePlayers();
    ASSERT_EQ(vlc->Calls(), Calls{"Pause"});
    vlc.reset();
    buses.reset();

    // A fresh controller sees no bus at all.
    HushwaverRigs::OutputCapture log;
    {
        // Points the session bus address at a path with no socket, for this scope only, so a fresh
        // controller cannot connect.
        ScopedEnv nowhere("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
        MediaController lonely;
        lonely.PausePlayers();
        lonely.ResumePlayers();
        // Two connect errors appear, one per call, so each call reports its own failure to
        // connect.
        EXPECT_EQ(log.Count("ERR Failed to connect to the session D-Bus: "), 2u);
    }

    // The connected controller's bus went away: the calls fail and are logged.
    controller.ResumePlayers();
    EXPECT_TRUE(log.Contains("WRN Failed to resume media player org.mpris.MediaPlayer2.vlc: "));
    controller.PausePlayers();
    EXPECT_TRUE(log.Contains("ERR Failed to get media players: "));
}
