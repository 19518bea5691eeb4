// The virtual microphone's writer against FIFOs of the test's own, its FIFO
// checks, and the gain control.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "audio/VirtualMicrophoneOutput.h"
#include "audio/VirtualMicrophoneSource.h"
#include "rigs/OutputCapture.h"
#include "rigs/Process.h"

using namespace HushwaverCore;
using namespace HushwaverRigs;

namespace
{
// A FIFO in a directory of its own, with a reader end the test drains.
class TestFifo
{
public:
    // The member initializer can use dir because dir is declared before path, and members are
    // built in declaration order.
    TestFifo() : path(dir.Path() + "/mic.fifo")
    {
        // A failed mkfifo throws, so no test runs against a missing FIFO. The 0666 it asks for is
        // still narrowed by the process umask.
        if (mkfifo(path.c_str(), 0666) != 0)
            throw std::runtime_error("mkfifo failed");
        // A read-only open with O_NONBLOCK returns at once even with no writer yet, so the
        // constructor never waits. A writer opened later then finds a reader present.
        reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~TestFifo() { close(reader); }

    // Drains whatever the pipe holds right now. The non-blocking read returns -1 once the pipe is
    // empty, or 0 when no writer is open, and either ends the loop. Byte counts are halved into
    // samples: 8192 bytes read become 4096 samples.
    std::vector<int16_t> ReadSamples()
    {
        std::vector<int16_t> samples;
        int16_t buffer[4096];
        for (;;)
        {
            const ssize_t n = read(reader, buffer, sizeof(buffer));
            if (n <= 0)
                break;
            samples.insert(samples.end(), buffer, buffer + n / 2);
        }
        return samples;
    }

    TempDir dir;
    std::string path;
    // Stays -1 if the open in the constructor failed.
    int reader = -1;
};

// Uses lstat, so a symbolic link reports its own mode rather than its target's. The zeroed stat
// makes a failed call return 0. The 07777 mask keeps the permission, setuid, setgid and sticky
// bits and drops the file-type bits.
mode_t ModeOf(const std::string& path)
{
    struct stat info{};
    lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}
} // namespace

// Each row sets XDG_RUNTIME_DIR only for its own iteration. When the variable is empty or unset,
// the path falls under /tmp in a folder named for the effective uid: uid 1000 gives
// /tmp/hushwaver-1000/hushwaver-virtual-mic.fifo.
TEST(VirtualMicrophoneFifo, PathRule)
{
    struct Case { const char* runtimeDir; std::string path; };
    const Case cases[] = {
        {"/run/user/1000", "/run/user/1000/hushwaver-virtual-mic.fifo"},
        // Empty is unset, as for every XDG variable: never the root folder.
        {"", "/tmp/hushwaver-" + std::to_string(geteuid()) + "/hushwaver-virtual-mic.fifo"},
        {nullptr, "/tmp/hushwaver-" + std::to_string(geteuid()) + "/hushwaver-virtual-mic.fifo"},
    };
    for (const Case& c : cases)
    {
        ScopedEnv env("XDG_RUNTIME_DIR", c.runtimeDir);
        EXPECT_EQ(VirtualMicrophoneSource::GetFifoPath(), c.path) << (c.runtimeDir ? c.runtimeDir : "(unset)");
    }
}

// One channel maps to mono and two to front-left,front-right. The properties tail always follows
// the channel map.
TEST(VirtualMicrophoneFifo, ModuleArgument)
{
    EXPECT_EQ(VirtualMicrophoneSource::BuildModuleArgument("/run/user/1000/hushwaver-virtual-mic.fifo", 64000, 1),
              "source_name=HushwaverVirtualMic file=/run/user/1000/hushwaver-virtual-mic.fifo format=s16le "
              "rate=64000 channels=1 channel_map=mono source_properties=\"device.description='Hushwaver Virtual Mic' "
              "node.description='Hushwaver Virtual Mic' node.driver=false priority.driver=0\"");
    EXPECT_NE(VirtualMicrophoneSource::BuildModuleArgument("/f", 48000, 2)
                  .find("rate=48000 channels=2 channel_map=front-left,front-right "),
              std::string::npos);
    // Six channels still yield an argument containing the two-channel map. The next check caps a
    // 600-character path at 511 characters.
    EXPECT_NE(VirtualMicrophoneSource::BuildModuleArgument("/f", 16000, 6).find("channel_map=front-left,front-right"),
              std::string::npos);
    // Bounded like the buffer it is formatted into.
    EXPECT_EQ(VirtualMicrophoneSource::BuildModuleArgument(std::string(600, 'x'), 64000, 1).size(), 511u);
}

// Without a runtime directory the FIFO lives in a directory of the user's
// own, which nobody else may have made, linked or be able to enter.
TEST(VirtualMicrophoneFifo, OnlyAPrivateDirectoryOfOursHoldsTheFifo)
{
    TempDir dir;
    const std::string ours = dir.Path() + "/ours";
    ASSERT_EQ(mkdir(ours.c_str(), 0700), 0);
    const std::string wide = dir.Path() + "/wide";
    ASSERT_EQ(mkdir(wide.c_str(), 0700), 0);
    // mkdir's mode is narrowed by the umask but chmod's is not, so wide ends up exactly 0755.
    ASSERT_EQ(chmod(wide.c_str(), 0755), 0);
    const std::string link = dir.Path() + "/link";
    // The link points at a valid private directory, so the link itself is the only reason left to
    // refuse it.
    ASSERT_EQ(symlink(ours.c_str(), link.c_str()), 0);
    const std::string file = dir.Path() + "/file";
    std::ofstream(file) << "x";
    const std::string theirs = dir.Path() + "/theirs";
    ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
    // Only root can give a directory to another user.
    const passwd* nobody = getpwnam("nobody");
    // Giving the directory away needs root, a "nobody" entry, and a uid for it other than 0;
    // otherwise theirs would still count as ours.
    const bool canGiveAway = geteuid() == 0 && nobody != nullptr && nobody->pw_uid != 0;
    if (canGiveAway)
    {
        ASSERT_EQ(chown(theirs.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }

    struct Case
    {
        const char* label;
        std::string path;
        bool accepted;
        std::string reason;
    };
    // Each reason is the tail of the refusal line checked below. The theirs row's reason is empty
    // only when that row is skipped.
    const Case cases[] = {
        {"a fresh directory", dir.Path() + "/fresh", true, ""},
        {"one of ours already there", ours, true, ""},
        {"a symbolic link to one of ours", link, false, "it is a symbolic link"},
        {"a regular file", file, false, "it is not a directory"},
        {"one of ours others can enter", wide, false, "group or others can enter it (mode 0755)"},
        {"another user's", theirs, false,
         canGiveAway ? "it belongs to user " + std::to_string(nobody->pw_uid) : ""},
        {"one under a missing folder", dir.Path() + "/missing/fresh", false, "No such file or directory"},
    };
    for (const Case& c : cases)
    {
        // Without the chown, theirs is an ordinary private directory of ours and would be
        // accepted, so the row is dropped.
        if (c.path == theirs && !canGiveAway)
            continue;
        // A capture made fresh for each case, so Contains sees only this case's messages.
        HushwaverRigs::OutputCapture log;
        EXPECT_EQ(SecureFifoDirectory(c.path), c.accepted) << c.label;
        // An accepted path, whether newly made or already there, must end up as a real directory
        // with mode 0700, owned by the effective uid.
        if (c.accepted)
        {
            struct stat info{};
            ASSERT_EQ(lstat(c.path.c_str(), &info), 0) << c.label;
            EXPECT_TRUE(S_ISDIR(info.st_mode)) << c.label;
            EXPECT_EQ(info.st_mode & 07777, 0700u) << c.label;
            EXPECT_EQ(info.st_uid, geteuid()) << c.label;
        }
        else
        {
            EXPECT_TRUE(log.Contains("ERR Refusing " + c.path + " for the virtual microphone's FIFO: " + c.reason +
                                     "\n"))
                << c.label;
        }
    }
    // What was refused is left as it was.
    EXPECT_EQ(ModeOf(wide), 0755u);
    EXPECT_EQ(ModeOf(ours), 0700u);
    // Marks the test skipped only after every other row has run.
    if (!canGiveAway)
        GTEST_SKIP() << "another user's directory needs root to give one away; the other rows ran";
}

// SecureFifo accepts only an actual FIFO at the path. A symbolic link to one, a regular file and a
// missing path are refused.
TEST(VirtualMicrophoneFifo, OnlyOurOwnFifoIsAccepted)
{
    TempDir dir;
    const std::string fifo = dir.Path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    const std::string file = dir.Path() + "/file";
    std::ofstream(file) << "x";
    const std::string link = dir.Path() + "/link";
    ASSERT_EQ(symlink(fifo.c_str(), link.c_str()), 0);
    const std::string missing = dir.Path() + "/missing";

    struct Case { const char* label; std::string path; bool accepted; };
    const Case cases[] = {
        {"our FIFO", fifo, true},
        {"a regular file", file, false},
        {"a symbolic link to our FIFO", link, false},
        {"nothing there", missing, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SecureFifo(c.path), c.accepted) << c.label;
    // The FIFO was made 0666 less the umask; accepting it tightened it to 0600.
    EXPECT_EQ(ModeOf(fifo), 0600u);

    // Writers refuse the same things.
    HushwaverRigs::OutputCapture log;
    EXPECT_TRUE(VirtualMicrophoneOutput(fifo, false).IsOpen());
    EXPECT_FALSE(VirtualMicrophoneOutput(link, false).IsOpen());
    EXPECT_FALSE(VirtualMicrophoneOutput(file, false).IsOpen());
    EXPECT_FALSE(VirtualMicrophoneOutput(missing, false).IsOpen());
    // For the link only the message prefix is checked; the reason after the colon is not pinned
    // down here.
    EXPECT_TRUE(log.Contains("ERR Failed to open virtual microphone FIFO " + link + ": "));
    EXPECT_TRUE(log.Contains("ERR Failed to open virtual microphone FIFO " + file + ": not a FIFO owned by this user\n"));
    EXPECT_TRUE(log.Contains("ERR Failed to open virtual microphone FIFO " + missing + ": No such file or directory\n"));
}

// Needs root to chown the FIFO to "nobody". Refusal must leave its mode untouched, and the writer
// must refuse it too.
TEST(VirtualMicrophoneFifo, SomeoneElsesFifoIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a FIFO to another user";
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    TempDir dir;
    const std::string fifo = dir.Path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    ASSERT_EQ(chown(fifo.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    EXPECT_FALSE(SecureFifo(fifo));
    EXPECT_NE(ModeOf(fifo), 0600u); // left as it was
    EXPECT_FALSE(VirtualMicrophoneOutput(fifo, false).IsOpen());
}

// With AGC off, the samples reach the FIFO unchanged, and the peak is the largest absolute sample
// over 32768. So -32768 gives 1.0, 16384 gives 0.5, ±1 gives 1/32768 and 32767 gives 32767/32768,
// all exact in float. An empty block writes nothing and reports 0.
TEST(VirtualMicrophoneOutput, WritesSamplesAndReportsThePeak)
{
    TestFifo fifo;
    HushwaverRigs::OutputCapture log;
    VirtualMicrophoneOutput output(fifo.path, false);
    ASSERT_TRUE(output.IsOpen());
    EXPECT_TRUE(log.Contains("INF Virtual microphone AGC is disabled\n"));

    struct Case { const char* label; std::vector<int16_t> block; float peak; };
    const Case cases[] = {
        {"empty block", {}, 0.0f},
        {"full negative scale", {0, -32768, 5}, 1.0f},
        {"half scale", {16384, -100}, 0.5f},
        {"quiet", {1, -1}, 1.0f / 32768.0f},
        {"largest positive", {32767}, 32767.0f / 32768.0f},
    };
    for (const Case& c : cases)
    {
        // Each write is drained before the next row, so the comparison sees only that row's block.
        auto peak = output.Write(c.block.data(), c.block.size());
        ASSERT_TRUE(peak) << c.label;
        EXPECT_EQ(*peak, c.peak) << c.label;
        EXPECT_EQ(fifo.ReadSamples(), c.block) << c.label;
    }
}

TEST(VirtualMicrophoneOutput, FullPipeFailsTheWriteInsteadOfBlocking)
{
    TestFifo fifo;
    HushwaverRigs::OutputCapture log;
    VirtualMicrophoneOutput output(fifo.path, false);
    // 4096 samples, or 8192 bytes, per write.
    const std::vector<int16_t> block(4096, 1000);

    // Nobody reads: the pipe fills, and then a write gives up.
    int written = 0;
    // Write returns an empty result once a write times out. The 1000-write bound, about 8 MB,
    // stops the loop if the pipe never fills.
    while (output.Write(block.data(), block.size()))
        ASSERT_LT(++written, 1000) << "the pipe never filled";
    EXPECT_TRUE(log.Contains("ERR Virtual microphone FIFO write failed: Connection timed out\n"));
    EXPECT_TRUE(output.IsOpen());

    // Once the reader has caught up, writing goes on.
    while (!fifo.ReadSamples().empty())
    {
    }
    // Draining until ReadSamples comes back empty frees the pipe, so the same still-open output
    // writes again.
    EXPECT_TRUE(output.Write(block.data(), block.size()));
}

// The pipe is filled first. The reader thread then frees 8192 bytes, exactly one block, after 20
// ms, so Write succeeds only if it waits at least that long instead of failing at once.
TEST(VirtualMicrophoneOutput, WriteWaitsForARoomThatOpensInTime)
{
    TestFifo fifo;
    VirtualMicrophoneOutput output(fifo.path, false);
    const std::vector<int16_t> block(4096, 7);
    while (output.Write(block.data(), block.size()))
    {
    }
    // A reader that drains soon after the writer starts waiting.
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        int16_t buffer[8192];
        (void)!read(fifo.reader, buffer, sizeof(buffer));
    });
    EXPECT_TRUE(output.Write(block.data(), block.size()));
    // Joined before fifo is destroyed, since the thread reads fifo.reader.
    reader.join();
}

// The open fails under a missing directory, and a Write on it returns empty. Even with AGC
// requested, no AGC line is logged for an output that never opened.
TEST(VirtualMicrophoneOutput, NotOpenWritesNothing)
{
    HushwaverRigs::OutputCapture log;
    VirtualMicrophoneOutput output("/nonexistent/dir/mic.fifo", true);
    EXPECT_FALSE(output.IsOpen());
    const int16_t sample = 1;
    EXPECT_FALSE(output.Write(&sample, 1));
    EXPECT_FALSE(log.Contains("AGC"));
}

// Gain starts at 1 and the envelope at 0. On silence the gain moves 1% of the way toward 8 with
// each sample, giving 8 − 7·0.99^n. After 100 samples that is 8 − 7·0.366 ≈ 5.44. The samples
// themselves stay 0.
TEST(VirtualMicrophoneAgc, SilenceStaysSilentWhileTheGainRises)
{
    TestFifo fifo;
    HushwaverRigs::OutputCapture log;
    VirtualMicrophoneOutput output(fifo.path, true);
    EXPECT_FALSE(log.Contains("AGC is disabled"));
    EXPECT_EQ(output.Gain(), 1.0f);
    EXPECT_EQ(output.Envelope(), 0.0f);

    const std::vector<int16_t> silence(100, 0);
    for (int block = 1; block <= 5; ++block)
    {
        auto peak = output.Write(silence.data(), silence.size());
        ASSERT_TRUE(peak);
        EXPECT_EQ(*peak, 0.0f);
        EXPECT_EQ(fifo.ReadSamples(), silence);
        const double expected = 8.0 - 7.0 * std::pow(0.99, 100 * block);
        EXPECT_NEAR(output.Gain(), expected, 1e-4) << "after " << 100 * block << " samples";
    }
}

TEST(VirtualMicrophoneAgc, PeakIsMeasuredAfterTheGain)
{
    TestFifo fifo;
    VirtualMicrophoneOutput output(fifo.path, true);
    const std::vector<int16_t> silence(2000, 0);
    // 2000 silent samples leave 8 − 7·0.99^2000, within a hair of 8, hence the 7.9 check.
    ASSERT_TRUE(output.Write(silence.data(), silence.size()));
    fifo.ReadSamples();
    const float gain = output.Gain();
    ASSERT_GT(gain, 7.9f);

    // A quiet tone is amplified, and the peak tells the amplified level.
    std::vector<int16_t> quiet(64, 1000);
    // Alternating ±1000 samples.
    for (size_t i = 1; i < quiet.size(); i += 2)
        quiet[i] = -1000;
    auto peak = output.Write(quiet.data(), quiet.size());
    ASSERT_TRUE(peak);
    const std::vector<int16_t> written = fifo.ReadSamples();
    ASSERT_EQ(written.size(), quiet.size());
    int largest = 0;
    for (int16_t s : written)
        largest = std::max(largest, std::abs(static_cast<int>(s)));
    // The reported peak equals the largest written sample over 32768, so it is measured on the
    // output, not the input.
    EXPECT_EQ(*peak, static_cast<float>(largest) / 32768.0f);
    // 1000/32768 ≈ 0.0305, times a gain near 8 is ≈ 0.244. tanh gives ≈ 0.239, about 7840 as a
    // sample, well above 5 × 1000.
    EXPECT_GT(*peak, 5 * 1000.0f / 32768.0f);
    // The first sample by hand: envelope, then gain, then the soft limiter.
    // After silence the envelope is 0, so the attack applies, and 0.25 over
    // the small envelope is limited to a target gain of 8.
    const float x = 1000.0f / 32768.0f;
    const float firstGain = gain + (8.0f - gain) * 0.01f;
    // The limited value is scaled by 32767 and truncated toward zero by the cast.
    EXPECT_EQ(written[0], static_cast<int16_t>(tanhf(x * firstGain) * 32767.0f));

    // Loud input never leaves the soft limiter's range.
    std::vector<int16_t> loud(256, -32768);
    ASSERT_TRUE(output.Write(loud.data(), loud.size()));
    for (int16_t s : fifo.ReadSamples())
        ASSERT_GE(s, -32767);
}

TEST(VirtualMicrophoneAgc, FirstLoudSampleFromTheInitialState)
{
    // envelope 0.02 × 32767/32768; 0.25 over it is 12.5, limited to 8; gain 1 + (8 − 1) × 0.01.
    VirtualMicrophoneOutput agc("/nonexistent", true);
    int16_t samples[] = {32767, 0};
    // Count 1 applies the gain to the first sample only.
    agc.ApplyAgc(samples, 1);
    EXPECT_NEAR(agc.Envelope(), 0.02f * 32767.0f / 32768.0f, 1e-7);
    EXPECT_NEAR(agc.Gain(), 1.07f, 1e-6);
    EXPECT_EQ(samples[0], static_cast<int16_t>(tanhf(32767.0f / 32768.0f * 1.07f) * 32767.0f));
    // tanh(0.99997 × 1.07) × 32767, truncated, is 25867.
    EXPECT_EQ(samples[0], 25867);
    EXPECT_EQ(samples[1], 0); // only the given count is touched

    // Release is slower than attack: a silent sample lowers the envelope by a thousandth.
    const float before = agc.Envelope();
    int16_t zero = 0;
    agc.ApplyAgc(&zero, 1);
    // The envelope is multiplied by 0.999, and a zero sample stays zero after the gain and tanh.
    EXPECT_NEAR(agc.Envelope(), before * 0.999f, 1e-8);
    EXPECT_EQ(zero, 0);
}
