// The sandbox of scripts/demo: the real service among the rigs the tests use
// (private buses, dbusmock's BlueZ, a private PulseAudio daemon), with one
// hands-free headset that reports its battery and one paired keyboard. Prints
// the WebSocket address and the service's log, and stops everything on Ctrl-C.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>

#include "rigs/ServiceSandbox.h"

using namespace HushwaverRigs;

namespace
{
std::atomic<bool> stopRequested{false};

void RequestStop(int)
{
    stopRequested = true;
}
} // namespace

int main()
{
    struct sigaction action = {};
    action.sa_handler = RequestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);

    try
    {
        std::printf("Starting the sandbox: private buses, BlueZ (dbusmock), PulseAudio...\n");
        ServiceSandbox sandbox;
        sandbox.AddDevice(ServiceSandbox::Headset(ServiceSandbox::HeadsetAddress, "Travel Headset", true, 80));
        sandbox.AddDevice(ServiceSandbox::Keyboard());
        ServiceProcess& service = sandbox.StartService();

        std::printf("\nhushwavercore is running: ws://127.0.0.1:2020\n"
                    "Try: websocat ws://127.0.0.1:2020 and send {\"method\":\"GetAll\"}\n"
                    "Press Ctrl-C to stop everything.\n\n");
        std::fflush(stdout);

        size_t shown = 0;
        while (!stopRequested && service.Running())
        {
            const std::string output = service.Output();
            if (output.size() > shown)
            {
                std::fwrite(output.data() + shown, 1, output.size() - shown, stdout);
                std::fflush(stdout);
                shown = output.size();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!stopRequested)
            std::printf("\nThe service ended by itself; stopping the sandbox.\n");
        else
            std::printf("\nStopping the sandbox...\n");
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "demo: %s\n", error.what());
        return 1;
    }
    return 0;
}
