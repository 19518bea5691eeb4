#include "rigs/DBusDaemon.h"

#include <filesystem>
#include <stdexcept>

namespace HushwaverRigs
{
DBusDaemon::DBusDaemon()
{
    std::string socket = dir.Path() + "/bus";
    address = "unix:path=" + socket;
    process = std::make_unique<Process>(std::vector<std::string>{
        "dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address});
    if (!WaitUntil([&] { return std::filesystem::exists(socket); }, 10000ms))
        throw std::runtime_error("dbus-daemon did not start");
}

DBusDaemon::~DBusDaemon()
{
    process.reset();
}

PrivateBuses::PrivateBuses()
    : systemEnv("DBUS_SYSTEM_BUS_ADDRESS", system.Address().c_str()),
      sessionEnv("DBUS_SESSION_BUS_ADDRESS", session.Address().c_str())
{
}
} // namespace HushwaverRigs
