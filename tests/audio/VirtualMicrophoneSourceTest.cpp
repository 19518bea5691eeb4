// The virtual microphone end to end: a real PulseAudio daemon loads the pipe
// source, parec records from it, and the writer feeds it through the FIFO.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "audio/PulseAudioClient.h"
#include "audio/VirtualMicrophoneOutput.h"
#include "audio/VirtualMicrophoneSource.h"
#include "core/StopDuties.h"
#include "rigs/OutputCapture.h"
#include "rigs/PulseAudioDaemon.h"

using namespace HushwaverCore;
using namespace HushwaverRigs;

namespace
{
// The properties tail appended after channel_map in every argument these tests expect.
const std::string Properties = " source_properties=\"device.description='Hushwaver Virtual Mic' "
                               "node.description='Hushwaver Virtual Mic' node.driver=false priority.driver=0\"";

// Members are built in declaration order: the daemon, then the runtime directory, then
// XDG_RUNTIME_DIR pointing at it. So the source's FIFO path is the one in fifo, and the client is
// made last.
class VirtualMicrophoneSourceTest : public ::testing::Test
{
protected:
    // pactl's short list is tab-separated, which is why the expected line below joins name and
    // argument with a tab.
    std::string Modules() { return daemon.Pactl({"list", "short", "modules"}); }
    std::string DefaultSource()
    {
        std::string name = daemon.Pactl({"get-default-source"});
        // Trims the trailing newline and spaces. On all-blank output find_last_not_of returns
        // npos, npos + 1 wraps to 0, and the whole string is erased to empty.
        name.erase(name.find_last_not_of("\n ") + 1);
        return name;
    }

    PulseAudioDaemon daemon{{"module-null-sink sink_name=speakers"}};
    TempDir runtime;
    ScopedEnv runtimeEnv{"XDG_RUNTIME_DIR", runtime.Path().c_str()};
    std::string fifo = runtime.Path() + "/hushwaver-virtual-mic.fifo";
    std::shared_ptr<PulseAudioClient> client = std::make_shared<PulseAudioClient>();
    HushwaverRigs::OutputCapture log;
};
} // namespace

// The inner block ends the source's lifetime before the final checks. By then the module must be
// unloaded and the FIFO removed. symlink_status counts even a dangling link as existing. The use
// count of 1 shows the source let go of its copy of the client.
TEST_F(VirtualMicrophoneSourceTest, LoadsTheSourceAndRemovesItAgain)
{
    {
        VirtualMicrophoneSource source(client, 64000, 1);
        ASSERT_TRUE(source.IsReady());
        EXPECT_EQ(source.FifoPath(), fifo);
        const std::string expected = "module-pipe-source\tsource_name=HushwaverVirtualMic file=" + fifo +
                                     " format=s16le rate=64000 channels=1 channel_map=mono" + Properties;
        EXPECT_NE(Modules().find(expected), std::string::npos) << Modules();
        EXPECT_EQ(DefaultSource(), "HushwaverVirtualMic");
        EXPECT_TRUE(log.Contains("INF Virtual microphone is ready: Hushwaver Virtual Mic\n"));

        struct stat info{};
        ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
        EXPECT_TRUE(S_ISFIFO(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(info.st_uid, geteuid());

        // Nothing records from the source, so no consumer is found.
        EXPECT_FALSE(source.FindConsumer());
    }
    EXPECT_EQ(Modules().find("HushwaverVirtualMic"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(fifo)));
    EXPECT_EQ(client.use_count(), 1);
}

// A stop of the service unloads the source it loaded (the sound server then
// falls back to another default input) and removes the FIFO; once the source
// is gone by itself, there is nothing left for a stop to do.
TEST_F(VirtualMicrophoneSourceTest, AStopUnloadsTheSource)
{
    {
        VirtualMicrophoneSource source(client, 64000, 1);
        ASSERT_TRUE(source.IsReady());
        ASSERT_EQ(DefaultSource(), "HushwaverVirtualMic");
        // The loaded source is the one stop duty registered. RunAll gets a one-second deadline and
        // must finish within it.
        EXPECT_EQ(StopDuties::Process().Count(), 1u);
        EXPECT_TRUE(StopDuties::Process().RunAll(StopDuties::Clock::now() + std::chrono::seconds(1)));
        EXPECT_EQ(Modules().find("HushwaverVirtualMic"), std::string::npos) << Modules();
        EXPECT_NE(DefaultSource(), "HushwaverVirtualMic");
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(fifo)));
    }
    // A source whose module a stop already removed leaves no duty behind once destroyed.
    EXPECT_EQ(StopDuties::Process().Count(), 0u);
    {
        VirtualMicrophoneSource source(client, 64000, 1);
        ASSERT_TRUE(source.IsReady());
    }
    // A source that ran normally also takes its duty with it when it is destroyed.
    EXPECT_EQ(StopDuties::Process().Count(), 0u);
}

TEST_F(VirtualMicrophoneSourceTest, TwoChannels)
{
    VirtualMicrophoneSource source(client, 48000, 2);
    ASSERT_TRUE(source.IsReady());
    EXPECT_NE(Modules().find("rate=48000 channels=2 channel_map=front-left,front-right" + Properties),
              std::string::npos);
}

TEST_F(VirtualMicrophoneSourceTest, StaleModulesAreUnloadedFirst)
{
    // The test expects both modules that mention HushwaverVirtualMic to be unloaded, one by source
    // name and one in a sink property, while the unrelated module stays.
    const uint32_t first = daemon.LoadModule("module-null-source", "source_name=HushwaverVirtualMicOld");
    const uint32_t second = daemon.LoadModule("module-null-sink", "sink_name=x sink_properties=device.description=HushwaverVirtualMic");
    daemon.LoadModule("module-null-source", "source_name=unrelated");

    VirtualMicrophoneSource source(client, 64000, 1);
    ASSERT_TRUE(source.IsReady());
    EXPECT_TRUE(log.Contains("WRN Unloading stale virtual microphone module " + std::to_string(first) + "\n"));
    EXPECT_TRUE(log.Contains("WRN Unloading stale virtual microphone module " + std::to_string(second) + "\n"));
    EXPECT_EQ(log.Count("Unloading stale"), 2u);
    // The warnings come before the new module is ready.
    EXPECT_LT(log.Out().find("Unloading stale"), log.Out().find("Virtual microphone is ready"));
    const std::string modules = Modules();
    EXPECT_EQ(modules.find("HushwaverVirtualMicOld"), std::string::npos);
    EXPECT_EQ(modules.find("sink_name=x"), std::string::npos);
    EXPECT_NE(modules.find("source_name=unrelated"), std::string::npos);
    EXPECT_NE(modules.find("module-pipe-source"), std::string::npos);
}

TEST_F(VirtualMicrophoneSourceTest, LeftoverFileAtThePathIsReplaced)
{
    // A regular file at the FIFO path is expected to be replaced by a FIFO.
    std::ofstream(fifo) << "not a fifo";
    VirtualMicrophoneSource source(client, 64000, 1);
    ASSERT_TRUE(source.IsReady());
    struct stat info{};
    ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

TEST_F(VirtualMicrophoneSourceTest, FailedLoadLeavesNothingBehind)
{
    // This inner setting replaces the fixture's for this test alone, pointing at a directory that
    // does not exist.
    ScopedEnv nowhere("XDG_RUNTIME_DIR", (runtime.Path() + "/missing-dir").c_str());
    VirtualMicrophoneSource source(client, 64000, 1);
    EXPECT_FALSE(source.IsReady());
    EXPECT_TRUE(log.Contains("ERR Failed to create Hushwaver Virtual Mic\n"));
    EXPECT_FALSE(log.Contains("is ready"));
    EXPECT_FALSE(std::filesystem::exists(source.FifoPath()));
    EXPECT_EQ(Modules().find("HushwaverVirtualMic"), std::string::npos);
    EXPECT_FALSE(source.FindConsumer());
}

TEST_F(VirtualMicrophoneSourceTest, RecordedSamplesAreTheWrittenOnes)
{
    VirtualMicrophoneSource source(client, 64000, 1);
    ASSERT_TRUE(source.IsReady());
    TempDir out;
    const std::string recording = out.Path() + "/recording.raw";
    // parec records in the source's own format, s16le at 64 kHz mono, into a raw file. The wait
    // ensures a consumer is attached before anything is written.
    auto parec = daemon.StartClient({"parec", "-d", "HushwaverVirtualMic", "--raw", "--format=s16le", "--rate=64000",
                                     "--channels=1", "--latency-msec=20", recording});
    ASSERT_TRUE(WaitUntil([&] { return source.FindConsumer() == "parec"; }, 10000ms));

    auto output = VirtualMicrophoneOutput::Open(source, false);
    ASSERT_TRUE(output);
    // A block no silence or stray data could look like.
    std::vector<int16_t> block(640);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<int16_t>((i * 97 % 2000) - 1000);
    // The block's 1280 raw bytes, searched for in the recording.
    const std::string pattern(reinterpret_cast<const char*>(block.data()), block.size() * 2);
    auto recorded = [&] {
        std::ifstream in(recording, std::ios::binary);
        const std::string data((std::istreambuf_iterator<char>(in)), {});
        return data.find(pattern) != std::string::npos;
    };
    // Each attempt writes ten blocks and then searches the file. A failed write ends the attempt
    // early, and attempts repeat for up to 15 s.
    ASSERT_TRUE(WaitUntil([&] {
        for (int i = 0; i < 10; ++i)
            if (!output->Write(block.data(), block.size()))
                return false;
        return recorded();
    }, 15000ms));
}

TEST(VirtualMicrophoneSourceWithoutServer, NotReady)
{
    TempDir runtime;
    ScopedEnv runtimeEnv("XDG_RUNTIME_DIR", runtime.Path().c_str());
    // PULSE_SERVER names a socket nothing listens on, so the client cannot reach any server.
    ScopedEnv server("PULSE_SERVER", ("unix:" + runtime.Path() + "/nothing").c_str());
    HushwaverRigs::OutputCapture log;
    VirtualMicrophoneSource source(std::make_shared<PulseAudioClient>(), 64000, 1);
    EXPECT_FALSE(source.IsReady());
    EXPECT_FALSE(source.FindConsumer());
    EXPECT_TRUE(log.Contains("ERR Failed to create Hushwaver Virtual Mic\n"));
    // No FIFO was made, so opening the writer fails with the missing-file error.
    EXPECT_FALSE(VirtualMicrophoneOutput::Open(source, true));
    EXPECT_TRUE(log.Contains("ERR Failed to open virtual microphone FIFO " + source.FifoPath() +
                             ": No such file or directory\n"));
}
