/*
 * Runs a dbusmock process as an MPRIS player and drives it over the session bus. The constructor
 * starts the process and waits until a bus connection opens and the player's name has an owner. It
 * then adds the PlaybackStatus property and the Pause and Play methods through the mock interface.
 * Every later call goes through a fresh proxy on the player's name and object path over that one
 * connection. The destructor drops the connection before the process, while Stop ends the process
 * but keeps the connection so it can watch the name go.
 */
#include "rigs/MprisMock.h"

#include <stdexcept>
#include <tuple>

namespace HushwaverRigs
{
namespace
{
constexpr const char* PlayerPath = "/org/mpris/MediaPlayer2";
constexpr const char* PlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr const char* MockInterface = "org.freedesktop.DBus.Mock";
} // namespace

MprisMock::MprisMock(const std::string& suffix, const std::string& status)
    : busName("org.mpris.MediaPlayer2." + suffix)
{
    process = std::make_unique<Process>(
        std::vector<std::string>{SystemPython, "-m", "dbusmock", "--session", busName, PlayerPath, PlayerInterface});
    // A bus daemon that has just created its socket may not accept yet.
    WaitUntil(
        [&] {
            try
            {
                // A failed attempt throws sdbus::Error and leaves the connection null, so the wait
                // tries again on each poll until one succeeds or 10 s pass.
                connection = sdbus::createSessionBusConnection();
            }
            catch (const sdbus::Error&)
            {
            }
            return connection != nullptr;
        },
        10000ms);
    if (!connection)
        throw std::runtime_error("no session bus for the dbusmock player " + busName);
    auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    const bool owned = WaitUntil(
        [&] {
            bool hasOwner = false;
            // A process that exits before taking the name also ends the wait, so a dbusmock that
            // cannot start fails at once rather than after the full 10 s.
            bus->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments(busName)
                .storeResultsTo(hasOwner);
            return hasOwner || !process->Running();
        },
        10000ms);
    if (!owned || !process->Running())
        throw std::runtime_error("dbusmock player " + busName + " did not start");

    auto mock = MockProxy(MockInterface);
    // The property starts at the status passed to the constructor.
    mock->callMethod("AddProperty").onInterface(MockInterface)
        .withArguments(std::string(PlayerInterface), std::string("PlaybackStatus"), sdbus::Variant(status));
    const std::string setStatus = "self.Set('org.mpris.MediaPlayer2.Player', 'PlaybackStatus', '%s')";
    // Each method body is Python run by dbusmock, with the placeholder replaced by the new status,
    // so Pause sets PlaybackStatus to 'Paused' and Play sets it to 'Playing'. The two empty
    // strings declare no input and no output signature.
    for (auto [method, newStatus] : {std::pair{"Pause", "Paused"}, std::pair{"Play", "Playing"}})
    {
        std::string code = setStatus;
        code.replace(code.find("%s"), 2, newStatus);
        mock->callMethod("AddMethod").onInterface(MockInterface)
            .withArguments(std::string(PlayerInterface), std::string(method), std::string(""), std::string(""), code);
    }
}

MprisMock::~MprisMock()
{
    // The connection goes before the process it talks to.
    connection.reset();
    process.reset();
}

std::unique_ptr<sdbus::IProxy> MprisMock::MockProxy(const char*)
{
    return sdbus::createProxy(*connection, busName, PlayerPath);
}

std::string MprisMock::PlaybackStatus()
{
    sdbus::Variant value;
    MockProxy(PlayerInterface)->callMethod("Get").onInterface("org.freedesktop.DBus.Properties")
        .withArguments(std::string(PlayerInterface), std::string("PlaybackStatus")).storeResultsTo(value);
    // get throws when the player holds a status that is not a string, as SetRawPlaybackStatus can
    // leave it.
    return value.get<std::string>();
}

void MprisMock::SetPlaybackStatus(const std::string& status)
{
    SetRawPlaybackStatus(sdbus::Variant(status));
}

void MprisMock::SetRawPlaybackStatus(const sdbus::Variant& value)
{
    MockProxy(PlayerInterface)->callMethod("Set").onInterface("org.freedesktop.DBus.Properties")
        .withArguments(std::string(PlayerInterface), std::string("PlaybackStatus"), value);
}

std::vector<std::string> MprisMock::Calls()
{
    std::vector<sdbus::Struct<uint64_t, std::string, std::vector<sdbus::Variant>>> log;
    // Each log entry holds a timestamp, the method name and its arguments; only the name is kept.
    MockProxy(MockInterface)->callMethod("GetCalls").onInterface(MockInterface).storeResultsTo(log);
    std::vector<std::string> names;
    for (const auto& entry : log)
        names.push_back(std::get<1>(entry));
    return names;
}

void MprisMock::Stop()
{
    process.reset();
    auto bus = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    // hasOwner starts true, and the loop ends once the bus reports no owner for the name, so the
    // player is normally gone from the bus by the time Stop returns.
    WaitUntil([&] {
        bool hasOwner = true;
        bus->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments(busName)
            .storeResultsTo(hasOwner);
        return !hasOwner;
    });
}
} // namespace HushwaverRigs
