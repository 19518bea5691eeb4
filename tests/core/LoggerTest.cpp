/*
 * Tests for the process-wide Logger, read back through OutputCapture or an OutputPipe standing in
 * for standard output. The tests cover filtering by minimum level, the three-letter tag of each
 * level, the cut to 511 characters, and whole lines from concurrent threads. They also check that
 * Log has written a line by the time it returns, and that TryLog never waits on a full or held
 * output. The last group loads a settings file and checks that StartListeningLogSettings applies
 * the hushwaver logLevel, at start and on later valid changes only.
 */
#include "core/Logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/SettingsService.h"
#include "rigs/Footprint.h"
#include "rigs/OutputCapture.h"
#include "rigs/OutputPipe.h"
#include "rigs/Process.h"

using namespace HushwaverCore;
using namespace std::chrono_literals;
using HushwaverRigs::OutputCapture;
using HushwaverRigs::OutputPipe;

namespace
{
// The logger is one per process: every test sets the level it starts from.
class LoggerTest : public ::testing::Test
{
protected:
    // The logger instance outlives each test, so both ends reset it to Debug, whatever level a
    // test left behind.
    void SetUp() override { Logger::GetInstance().SetLevel(LogLevel::Debug); }
    void TearDown() override { Logger::GetInstance().SetLevel(LogLevel::Debug); }
};

TEST_F(LoggerTest, WritesTagBlankAndMessageAtOrAboveTheMinimum)
{
    // With the minimum at Info (20), Debug (10) and 19 are dropped, while Warning (30) and the
    // unnamed 25 pass; the unnamed level is tagged "__".
    Logger::GetInstance().SetLevel(LogLevel::Info);
    OutputCapture capture;
    Logger::Log(LogLevel::Info, "Listening on port %d", 2020);
    Logger::Log(LogLevel::Debug, "Listening on port %d", 2021);
    // The text is an argument, not the format, so its %d is printed as it stands.
    Logger::Log(LogLevel::Warning, "%s", "text with %d inside is an argument");
    Logger::Log(static_cast<LogLevel>(25), "odd level");
    Logger::Log(static_cast<LogLevel>(19), "just below");
    Logger::Log(LogLevel::Info, "100%% done");
    EXPECT_EQ(capture.Stop(), "INF Listening on port 2020\n"
                              "WRN text with %d inside is an argument\n"
                              "__ odd level\n"
                              "INF 100% done\n");
}

// A line is out when Log returns, whatever its thread does next: a thread
// stuck right after logging (a slow call, a kill) still shows its line.
TEST_F(LoggerTest, ALineIsWrittenBeforeLogReturns)
{
    OutputCapture capture;
    std::promise<void> logged;
    std::promise<void> release;
    // The thread logs, signals, then blocks; Out at 251 reads the output while the thread is still
    // waiting.
    std::thread stuck([&] {
        Logger::Log(LogLevel::Info, "before the slow call %d", 1);
        logged.set_value();
        release.get_future().wait();
        Logger::Log(LogLevel::Info, "after the slow call");
    });
    // The bounded wait turns a Log that never returns into a failure instead of a hung test.
    const bool wasLogged = logged.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(wasLogged);
    if (wasLogged)
    {
        EXPECT_EQ(capture.Out(), "INF before the slow call 1\n") << "out while its thread is still busy";
    }
    release.set_value();
    stuck.join();
    EXPECT_EQ(capture.Stop(), "INF before the slow call 1\nINF after the slow call\n");
}

// The line of a thread that must not wait (the stop's): out when standard
// output takes it at once, else left out, never waited for, whether the
// output is full or another line stuck in front of it holds the logger.
TEST_F(LoggerTest, TryLogWritesALineOnlyWhenThatTakesNoWait)
{
    struct Row
    {
        const char* name;
        bool full;
        bool lineStuckInFront;
        bool written;
    };
    // Only the first row has room to write. In both full rows TryLog must report false and write
    // nothing.
    const Row rows[] = {
        {"room in the output", false, false, true},
        {"the output a full pipe", true, false, false},
        {"a line stuck in front of the full pipe", true, true, false},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        // Checked once standard output is back: a failure printed meanwhile
        // would go into the pipe, or wait in front of it.
        bool inFront = false;
        bool returned = false;
        bool written = false;
        std::string out;
        {
            // The pipe replaces standard output for this block only; filling it leaves no room, so
            // a plain write would block.
            OutputPipe output;
            if (row.full)
                output.Fill();
            std::thread stuck;
            if (row.lineStuckInFront)
            {
                // With the pipe full this Log blocks while writing and holds the logger; WaitUntil
                // confirms the process is blocked writing to standard output.
                stuck = std::thread([] { Logger::Log(LogLevel::Info, "stuck in front"); });
                inFront = HushwaverRigs::WaitUntil(
                    [] { return HushwaverRigs::WaitsToWrite(::getpid(), STDOUT_FILENO); }, 5000ms);
            }
            // Running TryLog on its own thread keeps the test thread free even if TryLog wrongly
            // waits.
            auto tried = std::async(std::launch::async,
                                    [] { return Logger::TryLog(LogLevel::Info, "Stopping on SIG%s", "TERM"); });
            // One that waits would wait until the drain below, so the bound
            // only has to cover a busy machine's start of the thread.
            returned = tried.wait_for(HushwaverRigs::Patience) == std::future_status::ready;
            // Lets whatever waits go on.
            out = output.Drain();
            if (stuck.joinable())
                stuck.join();
            // Taken only after the first drain, because a TryLog that waits would be released only
            // by that drain.
            written = tried.get();
            out += output.Drain();
        }
        // This shows the stuck line really was in place in the third row and absent elsewhere.
        EXPECT_EQ(inFront, row.lineStuckInFront);
        EXPECT_TRUE(returned) << "it waited for the output";
        EXPECT_EQ(written, row.written);
        EXPECT_EQ(out.find("INF Stopping on SIGTERM\n") != std::string::npos, row.written);
        EXPECT_EQ(out.find("INF stuck in front\n") != std::string::npos, row.lineStuckInFront);
    }
}

TEST_F(LoggerTest, EveryLevelHasItsTag)
{
    // Trace is the lowest named level, so every table entry passes the filter.
    Logger::GetInstance().SetLevel(LogLevel::Trace);
    // Named levels run from 0 to 50 in steps of 10; any other value, between them or beyond, gets
    // "__".
    const std::vector<std::pair<int, std::string>> table = {
        {0, "TRC"}, {10, "DBG"}, {20, "INF"}, {30, "WRN"}, {40, "ERR"}, {50, "CRT"},
        {1, "__"}, {51, "__"}, {1000, "__"},
    };
    for (const auto& [level, tag] : table)
    {
        OutputCapture capture;
        Logger::Log(static_cast<LogLevel>(level), "x");
        EXPECT_EQ(capture.Stop(), tag + " x\n") << "level " << level;
    }
    // Below every named level: negative levels are compared as signed numbers.
    OutputCapture capture;
    Logger::Log(static_cast<LogLevel>(-1), "negative");
    EXPECT_EQ(capture.Stop(), "") << "-1 is below the minimum 0";
}

TEST_F(LoggerTest, LongMessagesAreCutTo511Characters)
{
    const std::string long600(600, 'm');
    struct Row
    {
        LogLevel level;
        std::string prefix;
    };
    for (const Row& row : {Row{LogLevel::Info, "INF "}, Row{static_cast<LogLevel>(25), "__ "}})
    {
        OutputCapture capture;
        Logger::Log(row.level, "%s", long600.c_str());
        std::string output = capture.Stop();
        ASSERT_FALSE(output.empty());
        // The newline is added after the cut, so it is not among the 511 characters.
        ASSERT_EQ(output.back(), '\n');
        std::string line = output.substr(0, output.size() - 1);
        EXPECT_EQ(line.size(), 511u) << row.prefix;
        EXPECT_EQ(line, row.prefix + long600.substr(0, 511 - row.prefix.size()));
    }
}

TEST_F(LoggerTest, DefaultFormatterStaysWithin511Characters)
{
    DefaultFormatter formatter;
    EXPECT_EQ(formatter.Format(LogLevel::Error, "boom"), "ERR boom");
    // The formatter alone caps at 511, the "INF " tag included.
    EXPECT_EQ(formatter.Format(LogLevel::Info, std::string(1000, 'a')).size(), 511u);
}

TEST_F(LoggerTest, LinesFromManyThreadsNeverInterleave)
{
    OutputCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        // Each thread ends its lines with 100 copies of its own letter, so text from another
        // thread spliced into a line shows at the tail.
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i)
                Logger::Log(LogLevel::Info, "thread %d line %d %s", t, i, std::string(100, static_cast<char>('a' + t)).c_str());
        });
    }
    for (auto& thread : threads)
        thread.join();
    std::string output = capture.Stop();
    std::istringstream lines(output);
    std::string line;
    int count = 0;
    while (std::getline(lines, line))
    {
        ++count;
        int t = -1, i = -1;
        // The prefix must parse and the tail must match the parsed thread, or two lines were
        // mixed.
        ASSERT_EQ(std::sscanf(line.c_str(), "INF thread %d line %d", &t, &i), 2) << line;
        EXPECT_EQ(line.substr(line.size() - 100), std::string(100, static_cast<char>('a' + t))) << line;
    }
    // Four threads of 200 lines: any lost or split line changes the count.
    EXPECT_EQ(count, 800);
}

// A settings file written by the test, loaded by a fresh store.
class LogSettingsTest : public LoggerTest
{
protected:
    // Writes the text to a file in the temporary directory and builds a fresh store from it, so
    // each test reads only its own file.
    std::unique_ptr<SettingsService> Store(const std::string& fileText)
    {
        std::string path = dir.Path() + "/config.toml";
        std::ofstream(path) << fileText;
        return std::make_unique<SettingsService>(path);
    }

    HushwaverRigs::TempDir dir;
};

TEST_F(LogSettingsTest, StoredLevelIsAppliedAtStartUp)
{
    // 30 is Warning.
    auto settings = Store("[hushwaver]\nlogLevel = 30\n");
    OutputCapture capture;
    StartListeningLogSettings(*settings);
    Logger::Log(LogLevel::Info, "info line");
    Logger::Log(LogLevel::Warning, "warning line");
    // The change is logged at Critical, so it shows at any minimum; the Info line is then dropped.
    EXPECT_EQ(capture.Stop(), "CRT Set log level to 30\nWRN warning line\n");
    EXPECT_EQ(Logger::GetInstance().GetLevel(), LogLevel::Warning);
}

TEST_F(LogSettingsTest, DefaultLevelIsLoggedFirst)
{
    // With no stored value the level is 20 (Info), and that too is logged.
    auto settings = Store("");
    OutputCapture capture;
    StartListeningLogSettings(*settings);
    EXPECT_EQ(capture.Stop(), "CRT Set log level to 20\n");
}

TEST_F(LogSettingsTest, StoredValuesThatAreNotALevelAreIgnored)
{
    // Values off the named levels, or not plain integers, leave the level at Debug and log no
    // change line.
    for (const char* value : {"15", "60", "-10", "\"30\"", "30.0", "true", "[30]"})
    {
        Logger::GetInstance().SetLevel(LogLevel::Debug);
        auto settings = Store(std::string("[hushwaver]\nlogLevel = ") + value + "\n");
        OutputCapture capture;
        StartListeningLogSettings(*settings);
        Logger::Log(LogLevel::Debug, "debug line");
        EXPECT_EQ(capture.Stop(), "DBG debug line\n") << "logLevel = " << value;
    }
}

TEST_F(LogSettingsTest, FollowsLaterChangesOfTheGlobalLogLevelOnly)
{
    auto settings = Store("[hushwaver]\nlogLevel = 20\n");
    StartListeningLogSettings(*settings);

    OutputCapture capture;
    // A valid change is applied at once and logged at Critical, so Trace lines now show.
    settings->Set("hushwaver", "logLevel", int64_t{0});
    Logger::Log(LogLevel::Trace, "trace line");
    // Each of these differs in table, key spelling or value type, or names no level; the level
    // must stay at Trace.
    settings->Set("hushwaver", "logLevel", int64_t{35});         // not a level
    settings->Set("hushwaver", "logLevel", std::string("40"));   // a string
    settings->Set("hushwaver", "logLevel", 40.0);                // a float
    settings->Set("00_11_22_33_44_55", "logLevel", int64_t{40}); // another table
    settings->Set("hushwaver", "loglevel", int64_t{40});         // case matters
    Logger::Log(LogLevel::Trace, "still tracing");
    // 50 is Critical: Error is now dropped and only Critical passes.
    settings->Set("hushwaver", "logLevel", int64_t{50});
    Logger::Log(LogLevel::Error, "hidden");
    Logger::Log(LogLevel::Critical, "shown");
    EXPECT_EQ(capture.Stop(), "CRT Set log level to 0\n"
                              "TRC trace line\n"
                              "TRC still tracing\n"
                              "CRT Set log level to 50\n"
                              "CRT shown\n");
}
} // namespace
