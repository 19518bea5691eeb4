// The binary's command line: an answered flag ends the program before any
// setting is read or written or any socket opened.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "rigs/DBusDaemon.h"
#include "rigs/Process.h"
#include "rigs/ServiceProcess.h"
#include "rigs/WebSocketClient.h"

using namespace HushwaverRigs;

namespace
{
// Reads the whole file; a file that cannot be opened gives an empty string, so the comparison with
// the broken text below fails rather than passing.
std::string ReadFile(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}
} // namespace

// Every case runs twice: with no settings file, no config directory may appear; with an
// unparseable one, the file must come back unchanged byte for byte.
TEST(CommandLineE2E, AnsweredFlagsReadAndWriteNothing)
{
    struct Case
    {
        std::vector<std::string> arguments;
        const char* output; // the start of the whole output
    };
    const Case cases[] = {
        {{"-v"}, "INF hushwavercore 2.0.12\n"},
        {{"--help", "-v"}, "INF Help is under development."},
        {{"serve", "-version", "-h"}, "INF hushwavercore 2.0.12\n"},
    };
    const char* const broken = "this is [not toml\n";
    for (const auto& c : cases)
        for (bool withFile : {false, true})
        {
            std::string name = c.arguments.front() + (withFile ? " with an unreadable settings file" : " without a settings file");
            ServiceProcess::Options options;
            options.arguments = c.arguments;
            options.waitFor.clear();
            if (withFile)
                options.configToml = broken;
            ServiceProcess service(options);
            EXPECT_EQ(service.Wait(), 0) << name << "\n" << service.Output();
            // rfind at position 0 is a prefix test: it returns 0 only when the output starts with
            // the expected text.
            EXPECT_EQ(service.Output().rfind(c.output, 0), 0u) << name << "\n" << service.Output();
            EXPECT_EQ(service.Output().find("Set log level"), std::string::npos) << name;
            if (withFile)
                EXPECT_EQ(ReadFile(service.ConfigFile()), broken) << name;
            else
                EXPECT_FALSE(std::filesystem::exists(service.ConfigHome() + "/hushwaver")) << name;
        }
}

TEST(CommandLineE2E, AProgramNamedDashHPrintsTheHelp)
{
    TempDir bin;
    // Reached through PATH, the symlink runs the binary with argv[0] set to "-h", so the program
    // name itself is the flag.
    std::filesystem::create_symlink(HUSHWAVER_BINARY, bin.Path() + "/-h");
    const char* path = std::getenv("PATH");
    // The symlink's directory goes first; an unset PATH falls back to /usr/bin and /bin.
    ScopedEnv env("PATH", (bin.Path() + ":" + (path ? path : "/usr/bin:/bin")).c_str());
    std::string output;
    EXPECT_EQ(RunCommand({"-h"}, &output, {{"XDG_CONFIG_HOME", bin.Path()}}), 0) << output;
    EXPECT_EQ(output.rfind("INF Help is under development.", 0), 0u) << output;
    // XDG_CONFIG_HOME points here, so a hushwaver directory would appear here if settings were
    // written.
    EXPECT_FALSE(std::filesystem::exists(bin.Path() + "/hushwaver"));
}

TEST(CommandLineE2E, FlagsInAnotherCaseStartTheService)
{
    PrivateBuses buses;
    ServiceProcess::Options options;
    // These differ only in case from answered flags, so none is answered and the service starts,
    // writes its settings file and serves WebSockets.
    options.arguments = {"--Version", "-V", "--HELP", "-H"};
    ServiceProcess service(options);
    ASSERT_TRUE(service.Ready()) << service.Output();
    EXPECT_TRUE(std::filesystem::exists(service.ConfigFile()));
    WebSocketClient client;
    EXPECT_TRUE(client.Receive());
}
