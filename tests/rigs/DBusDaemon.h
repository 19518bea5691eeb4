#pragma once

#include <memory>
#include <string>

#include "rigs/Process.h"

namespace HushwaverRigs
{
// A private dbus-daemon on a Unix socket in its own directory. Tests hand its
// address to the service as DBUS_SYSTEM_BUS_ADDRESS or DBUS_SESSION_BUS_ADDRESS.
class DBusDaemon
{
public:
    DBusDaemon();
    ~DBusDaemon();

    const std::string& Address() const { return address; }

private:
    TempDir dir;
    std::string address;
    std::unique_ptr<Process> process;
};

// A private system bus and session bus, exported to this process's environment
// (and so to every child it starts) while the object lives.
class PrivateBuses
{
public:
    PrivateBuses();

    DBusDaemon system;
    DBusDaemon session;

private:
    ScopedEnv systemEnv;
    ScopedEnv sessionEnv;
};
} // namespace HushwaverRigs
