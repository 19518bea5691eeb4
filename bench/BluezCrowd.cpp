// What a crowd of strangers' advertisements costs: dbusmock's BlueZ on a
// private system bus with a crowd of unpaired device objects, a quarter of
// them carrying manufacturer data, the BlueZ object manager and the BLE
// advertisement service of the service in this process, listening. The mock
// then reports rounds of changes (each object its RSSI, and new
// manufacturer data for those that carry it), and this process's CPU time
// (user and system, all its threads) per reported change is printed.
//
//   hushwaver_bluez_crowd [--strangers 150] [--rounds 40] [--repeat 5]
//
// The waiting main thread costs nothing measurable; the mock runs in a
// process of its own and is not counted.

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bluetooth/DBusBasedBleAdvertisingService.h"
#include "bluetooth/DBusProxyHandle.h"
#include "bluetooth/DBusService.h"
#include "core/Logger.h"
#include "rigs/BluezMock.h"
#include "rigs/DBusDaemon.h"
#include "rigs/Process.h"

using namespace HushwaverCore;
using namespace HushwaverRigs;

namespace
{
// User and system CPU time of the whole process, in seconds, and its
// threads' context switches (waits and preemptions).
struct Cpu
{
    double user = 0;
    double system = 0;
    double switches = 0;
};

Cpu CpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return {seconds(usage.ru_utime), seconds(usage.ru_stime), static_cast<double>(usage.ru_nvcsw + usage.ru_nivcsw)};
}

unsigned Option(int argc, char** argv, const char* name, unsigned fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    return fallback;
}
} // namespace

int main(int argc, char** argv)
{
    const unsigned strangers = Option(argc, argv, "--strangers", 150);
    const unsigned rounds = Option(argc, argv, "--rounds", 40);
    const unsigned repeat = Option(argc, argv, "--repeat", 5);
    const std::string prefix = "F0:00:00:00";
    Logger::GetInstance().SetLevel(LogLevel::Error);

    PrivateBuses buses;
    BluezMock bluez;
    bluez.AddAdapter("hci0");
    DBusService service;
    DBusBasedBleAdvertisingService ble(service);
    std::atomic<uint64_t> published{0};
    auto advertisements = ble.AdvertisingDataReceived.SubscribeScoped(
        [&](unsigned long, const BleAdertisingData&) { ++published; });
    ble.StartListening();

    bluez.AddStrangers("hci0", prefix, strangers, 4);
    if (!WaitUntil([&] { return service.GetDevices().size() == strangers; }, std::chrono::seconds(60)))
    {
        std::fprintf(stderr, "the crowd did not arrive\n");
        return 1;
    }
    // A ping to BlueZ on the shared connection is answered after every
    // report BlueZ sent before it: once its answer is in, the loop has handed
    // every report on. Nothing listens to RSSI, as in the service.
    auto bluezPeer = CreateDBusProxyHandle("/");
    auto allHandedOn = [&] { bluezPeer->Proxy().callMethod("Ping").onInterface("org.freedesktop.DBus.Peer"); };
    const uint64_t publishedPerRun = static_cast<uint64_t>((strangers + 3) / 4) * rounds;

    std::vector<double> perChange;
    for (unsigned run = 0; run < repeat; ++run)
    {
        const uint64_t publishedBefore = published;
        const uint64_t expected = publishedBefore + publishedPerRun;
        const auto wallStart = std::chrono::steady_clock::now();
        const Cpu cpuStart = CpuSeconds();
        bluez.ChurnStrangers("hci0", prefix, strangers, rounds);
        allHandedOn();
        if (!WaitUntil([&] { return published >= expected; }, std::chrono::seconds(60)))
        {
            std::fprintf(stderr, "reports were lost: %llu of %llu advertisements\n",
                         static_cast<unsigned long long>(published.load()), static_cast<unsigned long long>(expected));
            return 1;
        }
        const Cpu cpuEnd = CpuSeconds();
        const double user = cpuEnd.user - cpuStart.user;
        const double system = cpuEnd.system - cpuStart.system;
        const double cpu = user + system;
        const double wall =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        const double reports = static_cast<double>(strangers) * rounds;
        perChange.push_back(cpu / reports * 1e6);
        std::printf("run %u: %.0f changes in %.2f s (%.0f/s), %llu advertisements published, CPU %.3f s = %.1f us "
                    "per change (user %.1f, system %.1f), %.1f %% of a core, %.2f context switches per change\n",
                    run + 1, reports, wall, reports / wall,
                    static_cast<unsigned long long>(published - publishedBefore), cpu, cpu / reports * 1e6,
                    user / reports * 1e6, system / reports * 1e6, cpu / wall * 100,
                    (cpuEnd.switches - cpuStart.switches) / reports);
    }
    std::sort(perChange.begin(), perChange.end());
    std::printf("median: %.1f us of CPU per reported change (%u strangers, %u rounds of changes per run)\n",
                perChange[perChange.size() / 2], strangers, rounds);
    return 0;
}
