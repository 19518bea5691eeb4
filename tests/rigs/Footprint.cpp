#include "rigs/Footprint.h"

#include <sys/syscall.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

namespace HushwaverRigs
{
namespace
{
size_t Entries(const std::string& directory)
{
    size_t count = 0;
    std::error_code error;
    // The error_code form never throws: a directory that is gone yields the count read so far, 0
    // if nothing was read.
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error))
        ++count;
    return count;
}

long ResidentKb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    // -1 when the file or the line is missing.
    return -1;
}

size_t BusConnections(pid_t pid)
{
    auto connection = sdbus::createSystemBusConnection();
    auto driver = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    std::vector<std::string> names;
    driver->callMethod("ListNames").onInterface("org.freedesktop.DBus").storeResultsTo(names);
    size_t count = 0;
    for (const auto& name : names)
    {
        // Only unique names, which start with ':', are counted: each connection has exactly one,
        // while a well-known name is an extra alias of one.
        if (name.empty() || name[0] != ':')
            continue;
        uint32_t owner = 0;
        try
        {
            driver->callMethod("GetConnectionUnixProcessID").onInterface("org.freedesktop.DBus").withArguments(name)
                .storeResultsTo(owner);
        }
        catch (const sdbus::Error&)
        {
            continue; // gone meanwhile
        }
        // The driver reports the pid as an unsigned 32-bit value, so pid is cast to compare.
        if (owner == static_cast<uint32_t>(pid))
            ++count;
    }
    return count;
}
} // namespace

Footprint FootprintOf(pid_t pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    Footprint footprint;
    footprint.busConnections = BusConnections(pid); // first: its own connection is closed before the counts
    for (const std::string& name : ThreadNames(pid))
    {
        // Pool threads go into their own count, which AddsNothingTo leaves out.
        if (name == "serial-queue")
            ++footprint.poolThreads;
        else
            ++footprint.threads;
    }
    footprint.descriptors = Entries(proc + "/fd");
    footprint.residentKb = ResidentKb(pid);
    return footprint;
}

::testing::AssertionResult HoldsNoMoreThan(pid_t pid, const Footprint& before, std::chrono::milliseconds bound)
{
    Footprint now;
    // The assignment inside the check keeps the last reading, so a failure reports the footprint
    // that never settled.
    if (WaitUntil([&] { return (now = FootprintOf(pid)).AddsNothingTo(before); }, bound))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << now << " against " << before;
}

std::vector<std::string> ThreadNames(pid_t pid)
{
    std::vector<std::string> names;
    std::error_code error;
    const std::string threads = "/proc/" + std::to_string(pid) + "/task";
    for (std::filesystem::directory_iterator it(threads, error), end; !error && it != end; it.increment(error))
    {
        std::ifstream comm(it->path() / "comm");
        std::string name;
        if (std::getline(comm, name)) // not when the thread has gone meanwhile
            names.push_back(name);
    }
    return names;
}

size_t ThreadsNamed(const std::string& name, pid_t pid)
{
    const std::vector<std::string> names = ThreadNames(pid);
    return static_cast<size_t>(std::count(names.begin(), names.end(), name));
}

bool Stopped(pid_t pid)
{
    std::error_code error;
    size_t threads = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (std::filesystem::directory_iterator it(tasks, error), end; !error && it != end; it.increment(error))
    {
        // The state follows the name in parentheses, which may hold blanks:
        // T when stopped by a signal, t by a tracer.
        std::ifstream statFile(it->path() / "stat");
        const std::string stat{std::istreambuf_iterator<char>(statFile), {}};
        // Searched from the end because the name itself may hold ')': in "42 (a) b) S 1" the last
        // one is at 8 and the state at 10.
        const size_t nameEnd = stat.rfind(')');
        // Too short to hold a space and the state after the name.
        if (nameEnd == std::string::npos || stat.size() < nameEnd + 3)
            continue; // gone meanwhile
        if (stat[nameEnd + 2] != 'T' && stat[nameEnd + 2] != 't')
            return false;
        ++threads;
    }
    // A task directory that cannot be read, or one with no readable thread, gives false, so an
    // ended process never counts as stopped.
    return !error && threads > 0;
}

namespace
{
// The system call the thread whose /proc folder this is sleeps in, with its
// first argument in hexadecimal; -1 when it does not sleep in one (runs,
// or has ended).
long SleepsIn(const std::filesystem::path& task, std::string& firstArgument)
{
    // The state follows the name in parentheses, which may hold blanks.
    std::ifstream statFile(task / "stat");
    const std::string stat{std::istreambuf_iterator<char>(statFile), {}};
    const size_t nameEnd = stat.rfind(')');
    // Only state S, an interruptible sleep, counts; any other state gives -1.
    if (nameEnd == std::string::npos || stat.compare(nameEnd, 3, ") S") != 0)
        return -1;
    std::ifstream syscallFile(task / "syscall");
    long number = -1;
    // The file starts with the call's number, followed by its first argument in hexadecimal.
    syscallFile >> number >> firstArgument;
    return number;
}
} // namespace

bool WaitsToWrite(pid_t pid, int fd)
{
    std::ostringstream hex;
    // Written as the syscall file writes arguments, in lowercase after 0x: descriptor 10 becomes
    // "0xa".
    hex << "0x" << std::hex << fd;
    std::error_code error;
    const std::string threads = "/proc/" + std::to_string(pid) + "/task";
    for (std::filesystem::directory_iterator it(threads, error), end; !error && it != end; it.increment(error))
    {
        std::string descriptor;
        if (SleepsIn(it->path(), descriptor) == SYS_write && descriptor == hex.str())
            return true;
    }
    return false;
}

bool WaitsOnAFutex(pid_t task)
{
    std::string address;
    // Looked up under /proc/self, so task must be a thread id of this process; the first argument
    // is read but not compared.
    return SleepsIn("/proc/self/task/" + std::to_string(task), address) == SYS_futex;
}

std::ostream& operator<<(std::ostream& out, const Footprint& footprint)
{
    return out << footprint.threads << " threads (and " << footprint.poolThreads << " of the pool), "
               << footprint.descriptors << " descriptors, "
               << footprint.busConnections << " system-bus connections, " << footprint.residentKb << " KB resident";
}
} // namespace HushwaverRigs
