// Load client for the service's WebSocket API, run by hand against a running
// service (for example the one scripts/demo starts).
//
//   hushwaver_load load      --clients N [--seconds S] [--port P] [--pid PID] [--no-deflate] [--expect FILE]
//   hushwaver_load broadcast --clients N [--rounds R]  [--port P] [--pid PID] [--no-deflate]
//
// load: N connections each send {"method":"GetAll"} and wait for its reply, in
// a loop, for S seconds; prints requests per second and the latency
// percentiles over all requests; with --expect, every reply must be the text
// of FILE, byte for byte.
// broadcast: N connections listen; one more connection changes a setting R
// times and the time from each change to the last of the N clients receiving
// its "OnSettingUpdate" is measured.
// Both print the service's peak resident memory (VmHWM) when its pid is given
// or a single process named hushwavercore runs.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace
{
// Holds the parsed command line; ParseArguments clamps clients, seconds and rounds to at least 1.
struct Options
{
    std::string mode;
    int clients = 1;
    int seconds = 10;
    int rounds = 200;
    // The port is kept as text because the resolver takes the service name as a string.
    std::string port = "2020";
    // Zero means PrintPeakMemory looks the process up with FindServicePid.
    long pid = 0;
    bool deflate = true;
    std::optional<std::string> expected; // the text every GetAll reply must be
};

// A blocking WebSocket client with its own io_context, so each thread drives its connection with
// synchronous calls without sharing an event loop.
class Connection
{
public:
    // Connecting and the handshake happen here and throw on failure. The callers catch that and
    // count it as a failed client, or in RunBroadcast let it reach main.
    Connection(const std::string& port, bool deflate) : socket(context)
    {
        tcp::resolver resolver(context);
        asio::connect(socket.next_layer(), resolver.resolve("127.0.0.1", port));
        // Deflate has to be configured before handshake, where it is negotiated. With --no-deflate
        // the client does not offer it at all.
        websocket::permessage_deflate pmd;
        pmd.client_enable = deflate;
        socket.set_option(pmd);
        socket.handshake("127.0.0.1:" + port, "/");
        Read(); // {"init":...}
    }

    void Send(const std::string& text)
    {
        // Every message is sent as a text frame.
        socket.text(true);
        socket.write(asio::buffer(text));
    }

    std::string Read()
    {
        // Clearing first makes each call return exactly one whole message, not one appended to
        // earlier data.
        buffer.clear();
        socket.read(buffer);
        return beast::buffers_to_string(buffer.data());
    }

    void Close()
    {
        // A close error, for example when the server is already gone, is ignored so the run can
        // still print its results.
        beast::error_code ignored;
        socket.close(websocket::close_code::normal, ignored);
    }

private:
    asio::io_context context;
    websocket::stream<tcp::socket> socket;
    beast::flat_buffer buffer;
};

// Sorts values in place, so the caller's vector comes back ordered. The index is the fraction
// times the count, rounded down and clamped to the last element: with 200 values, 0.99 picks index
// 198, and with 1 value any fraction picks it. An empty vector gives 0.
double Percentile(std::vector<double>& values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(fraction * values.size()));
    return values[index];
}

// Returns the pid of the single process whose comm is exactly hushwavercore. It returns 0 when
// there is none, or when there is more than one.
long FindServicePid()
{
    long found = 0;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return 0;
    while (dirent* entry = readdir(proc))
    {
        char* end = nullptr;
        // Only purely numeric entries are process directories; names such as self fail the end
        // check.
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        std::ifstream comm("/proc/" + std::string(entry->d_name) + "/comm");
        std::string name;
        // A process that exits during the scan has an unreadable comm, so getline fails and it is
        // skipped.
        if (std::getline(comm, name) && name == "hushwavercore")
        {
            if (found != 0)
            {
                closedir(proc);
                return 0; // more than one: ask for --pid
            }
            found = pid;
        }
    }
    closedir(proc);
    return found;
}

// Prints the peak resident set (VmHWM) of the given or found pid. If the status file cannot be
// read, nothing is printed for it.
void PrintPeakMemory(long pid)
{
    if (pid == 0)
        pid = FindServicePid();
    if (pid == 0)
    {
        std::printf("service peak RSS: unknown (give --pid)\n");
        return;
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.rfind("VmHWM:", 0) == 0)
            std::printf("service peak RSS (pid %ld): %s\n", pid, line.substr(6).c_str());
    }
}

int RunLoad(const Options& options)
{
    // There is one vector per client, and each is written only by its own thread, so no lock is
    // needed before the join.
    std::vector<std::vector<double>> latencies(options.clients);
    std::atomic<int> failures{0};
    std::atomic<long> mismatches{0};
    // Threads connect first and then spin on go, so connection setup is left out of the measured
    // period and all clients start together.
    std::atomic<bool> go{false};
    const auto duration = std::chrono::seconds(options.seconds);
    std::vector<std::thread> threads;
    // start is written before go is set, and each thread reads it only after seeing go true, so
    // the atomic orders the write before every read.
    Clock::time_point start;
    for (int i = 0; i < options.clients; ++i)
    {
        threads.emplace_back([&, i] {
            try
            {
                Connection connection(options.port, options.deflate);
                while (!go)
                    std::this_thread::yield();
                // The deadline is checked before each request, so the last request may finish
                // after the duration; elapsed below covers that overrun.
                while (Clock::now() - start < duration)
                {
                    const auto sent = Clock::now();
                    connection.Send(R"({"method":"GetAll"})");
                    // Broadcasts may come in between; the reply is the GetAll body.
                    std::string reply;
                    // Skips every message that does not start with the GetAll body's prefix. Time
                    // spent skipping broadcasts counts toward that request's latency.
                    while ((reply = connection.Read()).rfind("{\"defaultbluetooth\"", 0) != 0)
                    {
                    }
                    // A differing reply is counted but its latency is still recorded.
                    if (options.expected && reply != *options.expected)
                        ++mismatches;
                    latencies[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
                }
                connection.Close();
            }
            catch (const std::exception& error)
            {
                // A failing client stops its loop, but the latencies it already recorded still
                // count.
                ++failures;
                std::fprintf(stderr, "client %d: %s\n", i, error.what());
            }
        });
    }
    start = Clock::now();
    go = true;
    for (auto& thread : threads)
        thread.join();
    // elapsed runs from the start signal to the last join, so it includes the closes. Requests per
    // second is the total reply count divided by it.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    std::vector<double> all;
    for (auto& list : latencies)
        all.insert(all.end(), list.begin(), list.end());
    std::printf("clients %d, %zu requests in %.1f s: %.0f requests/s\n", options.clients, all.size(), elapsed,
                all.size() / elapsed);
    const double p50 = Percentile(all, 0.50), p99 = Percentile(all, 0.99);
    const double max = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
    std::printf("latency p50 %.0f us, p99 %.0f us, max %.0f us\n", p50, p99, max);
    if (mismatches != 0)
        std::printf("replies that differ from the expected text: %ld\n", mismatches.load());
    PrintPeakMemory(options.pid);
    // The exit code is 1 when any client failed or any reply differed from the expected text.
    return failures == 0 && mismatches == 0 ? 0 : 1;
}

int RunBroadcast(const Options& options)
{
    std::mutex mutex;
    std::condition_variable changed;
    // round and received are guarded by mutex: round is the round being measured, and received is
    // how many listeners have seen it.
    int round = -1;
    int received = 0;
    // Each listener overwrites this, so once all have reported it holds the arrival time of the
    // last one.
    Clock::time_point lastArrival;
    std::atomic<int> failures{0};
    std::atomic<int> ready{0};

    std::vector<std::unique_ptr<Connection>> listeners;
    // All connections are made from this thread before any listener thread starts, and a connect
    // failure throws out to main.
    for (int i = 0; i < options.clients; ++i)
        listeners.push_back(std::make_unique<Connection>(options.port, options.deflate));
    Connection setter(options.port, options.deflate);

    std::vector<std::thread> threads;
    for (int i = 0; i < options.clients; ++i)
    {
        threads.emplace_back([&, i] {
            try
            {
                // The main thread waits on this count so every listener thread is running before
                // the first change is sent.
                ++ready;
                for (int expected = 0; expected < options.rounds; ++expected)
                {
                    // The closing brace keeps rounds apart: "round":1} does not match a broadcast
                    // carrying "round":12}. Rounds are expected in order from 0, and messages
                    // without the text are skipped.
                    const std::string wanted = "\"round\":" + std::to_string(expected) + "}";
                    while (listeners[i]->Read().find(wanted) == std::string::npos)
                    {
                    }
                    // The lock pairs the count and timestamp with the main thread's reset and
                    // wait.
                    std::lock_guard lock(mutex);
                    ++received;
                    lastArrival = Clock::now();
                    changed.notify_all();
                }
            }
            catch (const std::exception& error)
            {
                ++failures;
                std::fprintf(stderr, "listener %d: %s\n", i, error.what());
            }
        });
    }
    while (ready < options.clients)
        std::this_thread::yield();

    std::vector<double> latencies;
    for (int r = 0; r < options.rounds && failures == 0; ++r)
    {
        {
            // The counter is reset under the lock before the change is sent, so no report for this
            // round can arrive before it is zeroed.
            std::lock_guard lock(mutex);
            round = r;
            received = 0;
        }
        const auto sent = Clock::now();
        // The listeners find each round by this value of setting "round" in the broadcast that the
        // change causes.
        setter.Send(R"({"method":"SetSetting","arguments":{"container":"bench","setting":"round","value":)" +
                    std::to_string(r) + "}}");
        std::unique_lock lock(mutex);
        // Waits up to 10 seconds for every listener, with the predicate guarding against spurious
        // wakeups. On timeout the measurement stops at this round.
        if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return received == options.clients; }))
        {
            std::fprintf(stderr, "round %d: only %d of %d clients heard the change\n", round, received,
                         options.clients);
            ++failures;
            break;
        }
        // Latency runs from sending the change to the last listener's arrival.
        latencies.push_back(std::chrono::duration<double, std::micro>(lastArrival - sent).count());
    }
    for (auto& listener : listeners)
        listener->Close();
    for (auto& thread : threads)
        thread.join();
    setter.Close();

    const double p50 = Percentile(latencies, 0.50), p99 = Percentile(latencies, 0.99);
    const double max = latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end());
    std::printf("clients %d, %zu rounds: change to last receiver p50 %.0f us, p99 %.0f us, max %.0f us\n",
                options.clients, latencies.size(), p50, p99, max);
    PrintPeakMemory(options.pid);
    return failures == 0 ? 0 : 1;
}

// Returns nullopt, which main turns into the usage text, for a missing mode, an unknown flag, a
// value flag with nothing after it, an unreadable --expect file, or a mode other than load or
// broadcast. Flags meant for the other mode are accepted and ignored.
std::optional<Options> ParseArguments(int argc, char** argv)
{
    if (argc < 2)
        return std::nullopt;
    Options options;
    options.mode = argv[1];
    for (int i = 2; i < argc; ++i)
    {
        const std::string name = argv[i];
        // next advances i past the value it returns, so the loop's ++i then moves on to the
        // following flag.
        auto next = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc)
                return std::nullopt;
            return std::string(argv[++i]);
        };
        std::optional<std::string> value;
        if (name == "--no-deflate")
            options.deflate = false;
        else if (name == "--clients" && (value = next()))
            options.clients = std::max(1, std::atoi(value->c_str()));
        else if (name == "--seconds" && (value = next()))
            options.seconds = std::max(1, std::atoi(value->c_str()));
        else if (name == "--rounds" && (value = next()))
            options.rounds = std::max(1, std::atoi(value->c_str()));
        else if (name == "--port" && (value = next()))
            options.port = *value;
        else if (name == "--pid" && (value = next()))
            options.pid = std::atol(value->c_str());
        else if (name == "--expect" && (value = next()))
        {
            std::ifstream file(*value);
            if (!file)
                return std::nullopt;
            // The whole file is kept, a trailing newline included, and each reply must equal it
            // exactly.
            options.expected = std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }
        else
            return std::nullopt;
    }
    if (options.mode != "load" && options.mode != "broadcast")
        return std::nullopt;
    return options;
}
} // namespace

int main(int argc, char** argv)
{
    const auto options = ParseArguments(argc, argv);
    if (!options)
    {
        std::fprintf(stderr,
                     "usage: %s load|broadcast [--clients N] [--seconds S] [--rounds R] [--port P] [--pid PID] "
                     "[--no-deflate] [--expect FILE]\n",
                     argv[0]);
        return 2;
    }
    try
    {
        // Exceptions thrown on the main thread, such as RunBroadcast's initial connects, land here
        // and give exit code 1; usage errors give 2.
        return options->mode == "load" ? RunLoad(*options) : RunBroadcast(*options);
    }
    catch (const std::exception& error)
    {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
