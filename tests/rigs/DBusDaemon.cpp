/*
 * Starts a private dbus-daemon on a Unix socket in a temporary directory and blocks until it
 * accepts connections; PrivateBuses runs two of them and exports their addresses while it lives.
 */
#include "rigs/DBusDaemon.h"

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace HushwaverRigs
{
namespace
{
// True once something accepts connections on the socket (the file appears
// before the daemon listens).
bool Accepts(const std::string& path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}
} // namespace

DBusDaemon::DBusDaemon()
{
    std::string socket = dir.Path() + "/bus";
    address = "unix:path=" + socket;
    process = std::make_unique<Process>(std::vector<std::string>{
        "dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address});
    // Polled until the deadline; throwing here ends the test before anything tries a bus that
    // never came up.
    if (!WaitUntil([&] { return Accepts(socket); }, 10000ms))
        throw std::runtime_error("dbus-daemon did not start");
}

DBusDaemon::~DBusDaemon()
{
    process.reset();
}

// Members start in declaration order, so both daemons already listen before their addresses reach
// the environment.
PrivateBuses::PrivateBuses()
    : systemEnv("DBUS_SYSTEM_BUS_ADDRESS", system.Address().c_str()),
      sessionEnv("DBUS_SESSION_BUS_ADDRESS", session.Address().c_str())
{
}
} // namespace HushwaverRigs
