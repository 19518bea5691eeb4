/*
 * Exercises SettingsService against real files in a fresh temporary folder per test. The
 * constructor reads or creates hushwaver/config.toml, merges the default [hushwaver] keys without
 * overwriting any, and rewrites the file owner-only; each Set saves by renaming a new file into
 * place before notifying SettingUpdated listeners. Small helpers read, write, list and stat what
 * lands on disk, while WholeDocument and StartSaver let a forked child save endlessly as the
 * parent reads and kills it. Further tests cover symbolic links, broken or unreadable files, the
 * config path taken from XDG_CONFIG_HOME and HOME, leftover temporary files, threads that call
 * back into the store, and the flock on the settings folder that decides whether a store may
 * write.
 */
#include "core/SettingsService.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "rigs/Process.h"

using namespace HushwaverCore;
using HushwaverRigs::ScopedEnv;
using HushwaverRigs::TempDir;
namespace fs = std::filesystem;

namespace
{
// The whole document a first start writes; GetAllSettings returns it wrapped as the single member
// "settings".
const char* DefaultsToml = "[hushwaver]\n"
                           "animation = true\n"
                           "aap_mic_agc = true\n"
                           "aap_mic_a2dp_reset = true\n"
                           "aap_mic_keep_alive = true\n"
                           "logLevel = 20\n";

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& text)
{
    // Creates missing parent folders first; the unnamed ofstream truncates any existing file and
    // is closed at the end of the statement.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

unsigned Mode(const std::string& path)
{
    struct stat st{};
    // lstat does not follow a link, so a link reports its own bits. A missing path gives 0, and
    // the mask keeps the permission, set-id and sticky bits.
    if (::lstat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

std::vector<std::string> DirectoryEntries(const std::string& directory)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    // Sorted so results compare equal to literal vectors whatever order the directory lists them
    // in.
    std::sort(names.begin(), names.end());
    return names;
}

std::string NodeText(const toml::node& node)
{
    std::ostringstream out;
    // visit calls the lambda with the node's concrete type (table, array or typed value), whose
    // stream output is its TOML form, so an integer 3 prints as "3".
    node.visit([&](const auto& concrete) { out << concrete; });
    return out.str();
}

class SettingsServiceTest : public ::testing::Test
{
protected:
    // The hushwaver folder inside the temporary folder; it does not exist until a store or a test
    // creates it.
    std::string Directory() const { return dir.Path() + "/hushwaver"; }
    std::string Path() const { return Directory() + "/config.toml"; }
    // Parses the file as it is on disk at this moment, throwing if it does not parse.
    toml::table FileDocument() const { return toml::parse(ReadFile(Path())); }

    // A fresh temporary folder for each test.
    TempDir dir;
};

TEST_F(SettingsServiceTest, FirstStartCreatesTheFolderAndAnOwnerOnlyFileOfDefaults)
{
    // Neither the folder nor the file exists yet, so the constructor must make both.
    SettingsService settings(Path());
    EXPECT_TRUE(FileDocument() == toml::parse(DefaultsToml)) << ReadFile(Path());
    EXPECT_EQ(Mode(Path()), 0600u);
    EXPECT_EQ(DirectoryEntries(Directory()), std::vector<std::string>{"config.toml"}) << "no temporary file left";
    EXPECT_TRUE((settings.GetAllSettings() == toml::table{{"settings", toml::parse(DefaultsToml)}}));
}

TEST_F(SettingsServiceTest, DefaultsAreMergedWithoutOverwriting)
{
    struct Case
    {
        const char* name;
        const char* file;
        std::string expected; // the whole document after start-up
    };
    // Values already present are kept even with the wrong type (a string log level, an integer
    // animation). A hushwaver that is not a table is replaced by the defaults table, and
    // everything else stays. In the last case DefaultsToml ends inside [hushwaver], so the
    // appended extra = [1, 2] belongs to that table as well.
    const std::vector<Case> cases = {
        {"empty file", "", DefaultsToml},
        {"present level stays", "[hushwaver]\nlogLevel = 30\n",
         "[hushwaver]\nanimation = true\naap_mic_agc = true\naap_mic_a2dp_reset = true\naap_mic_keep_alive = true\nlogLevel = 30\n"},
        {"types are kept", "[hushwaver]\nlogLevel = \"30\"\nanimation = 0\naap_mic_agc = false\n",
         "[hushwaver]\nanimation = 0\naap_mic_agc = false\naap_mic_a2dp_reset = true\naap_mic_keep_alive = true\nlogLevel = \"30\"\n"},
        {"a non-table hushwaver is replaced", "hushwaver = 5\n", DefaultsToml},
        {"other sections and keys stay", "top = 'x'\n[hushwaver]\nextra = [1, 2]\n[00_11_22_33_44_55]\ncolor = 3\n",
         std::string("top = 'x'\n") + DefaultsToml + "extra = [1, 2]\n[00_11_22_33_44_55]\ncolor = 3\n"},
    };
    for (const auto& c : cases)
    {
        // Overwrites the previous case's file, so each store starts from this case's text alone.
        WriteFile(Path(), c.file);
        SettingsService settings(Path());
        toml::table expected = toml::parse(c.expected);
        EXPECT_TRUE(FileDocument() == expected) << c.name << ":\n" << ReadFile(Path());
        EXPECT_TRUE((settings.GetAllSettings() == toml::table{{"settings", expected}})) << c.name;
    }
}

TEST_F(SettingsServiceTest, StartUpRewritesTheFileInTheFormattersLayout)
{
    WriteFile(Path(), "# my notes\n[hushwaver]\nlogLevel = 30\nmask = 0x10\n");
    ::chmod(Path().c_str(), 0644);
    // Start-up reads the file and writes it back: the comment is lost, the hex literal keeps its
    // 0x form, and the 0644 mode becomes 0600.
    SettingsService settings(Path());
    std::string text = ReadFile(Path());
    EXPECT_EQ(text.find("my notes"), std::string::npos) << "comments are dropped";
    EXPECT_NE(text.find("mask = 0x10"), std::string::npos) << text;
    EXPECT_EQ(Mode(Path()), 0600u) << "an existing file gets owner-only bits";

    // A value stored through Set carries no format hint, so 16 is saved in decimal where 0x10
    // stood.
    settings.Set("hushwaver", "mask", int64_t{16});
    EXPECT_NE(ReadFile(Path()).find("mask = 16"), std::string::npos) << "stored integers are decimal";
}

// The message begins with the parser's description and then names the file
// and the place where the parser stopped.
TEST_F(SettingsServiceTest, FileThatDoesNotParseStopsStartUpAndIsLeftAlone)
{
    struct Case
    {
        std::string text;
        std::string place;
    };
    const Case cases[] = {
        {"[hushwaver\nlogLevel = 3\n", "line 1, column 11"},
        {"[hushwaver]\nlogLevel = = 3\n", "line 2, column 12"},
        {"[hushwaver]\nanimation = true\n\n  name = \"unfinished\n", "line 4, column 21"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        WriteFile(Path(), c.text);
        ::chmod(Path().c_str(), 0644);
        try
        {
            SettingsService settings(Path());
            ADD_FAILURE() << "constructed from a broken file";
        }
        catch (const std::runtime_error& error)
        {
            const std::string message = error.what();
            const std::string prefix = "Failed to parse TOML file: ";
            const std::string suffix = " (" + Path() + ", " + c.place + ")";
            // rfind at position 0 is a starts-with check.
            EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
            EXPECT_TRUE(message.ends_with(suffix)) << message;
            EXPECT_GT(message.size(), prefix.size() + suffix.size()) << "the parser's description comes between";
        }
        // Left alone means the same text, the 0644 mode not tightened, and no temporary file
        // beside it.
        EXPECT_EQ(ReadFile(Path()), c.text);
        EXPECT_EQ(Mode(Path()), 0644u);
        EXPECT_EQ(DirectoryEntries(Directory()), std::vector<std::string>{"config.toml"});
    }
}

// A settings file that is a symbolic link (into a dotfiles folder, say) stays
// one: start-up and every save replace the file it leads to, in one step and
// owner-only, and sweep the leftovers of killed saves beside it too. A link to
// nothing stops start-up and nothing is written.
TEST_F(SettingsServiceTest, ALinkedSettingsFileIsSavedWhereItLeads)
{
    struct Case
    {
        const char* name;
        std::string target;   // where the file is, under dir
        std::string linkText; // what config.toml says
        std::string via;      // a second link on the way, under dir; empty for none
        bool present;         // whether the target exists
    };
    // Link text is resolved from the hushwaver folder, so "../dotfiles/hushwaver.toml" reaches
    // dir/dotfiles/hushwaver.toml. In the chained cases config.toml leads to links/settings.toml,
    // whose text is the absolute target.
    const std::vector<Case> cases = {
        {"a link beside it", "hushwaver/mine.toml", "mine.toml", "", true},
        {"a link into another folder", "dotfiles/hushwaver.toml", "../dotfiles/hushwaver.toml", "", true},
        {"a link to a link into another folder", "dotfiles/hushwaver.toml", "../links/settings.toml",
         "links/settings.toml", true},
        {"a link to nothing", "dotfiles/hushwaver.toml", "../dotfiles/hushwaver.toml", "", false},
        {"a link to a link to nothing", "dotfiles/hushwaver.toml", "../links/settings.toml", "links/settings.toml",
         false},
    };
    const std::string written = "[hushwaver]\nlogLevel = 30\n";
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty temporary folder, since all cases use the same names.
        fs::remove_all(dir.Path());
        fs::create_directories(dir.Path());
        const std::string target = dir.Path() + "/" + c.target;
        const std::string targetFolder = fs::path(target).parent_path().string();
        fs::create_directories(Directory());
        fs::create_directories(targetFolder);
        if (!c.via.empty())
        {
            fs::create_directories(fs::path(dir.Path() + "/" + c.via).parent_path());
            // The second link's text is the absolute target path.
            fs::create_symlink(target, dir.Path() + "/" + c.via);
        }
        fs::create_symlink(c.linkText, Path());
        // What killed saves left: through the link and before it was made.
        const std::string targetLeftover = target + ".tmp-aZ09yQ";
        // One leftover is named after the file the link leads to and one after the link itself;
        // both must be swept. other.toml's leftover belongs to another name and must stay.
        const std::string ownLeftover = Path() + ".tmp-Qy90Za";
        WriteFile(targetLeftover, "[hushwaver]\nirk = \"00112233445566778899aabbccddeeff\"\n");
        WriteFile(ownLeftover, "x");
        WriteFile(targetFolder + "/other.toml.tmp-AB1234", "x");
        if (c.present)
        {
            WriteFile(target, written);
            ::chmod(target.c_str(), 0644);
        }
        // A snapshot showing that the failing cases write nothing beside the target.
        const auto targetFolderBefore = DirectoryEntries(targetFolder);

        if (!c.present)
        {
            try
            {
                SettingsService settings(Path());
                ADD_FAILURE() << "constructed with a link to nothing";
            }
            catch (const std::runtime_error& error)
            {
                // The link named is the one whose target is missing.
                const bool chain = !c.via.empty();
                // For a direct link the message quotes config.toml's own relative text; for a
                // chain it names the second link and its absolute text.
                EXPECT_EQ(std::string(error.what()),
                          "Failed to open file for writing: " + (chain ? dir.Path() + "/" + c.via : Path()) +
                              ": a symbolic link to " + (chain ? target : c.linkText) + ", which does not exist");
            }
            // symlink_status, so even a dangling link at the target would count as something
            // existing there.
            EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
            EXPECT_EQ(fs::read_symlink(Path()), c.linkText);
            EXPECT_EQ(DirectoryEntries(targetFolder), targetFolderBefore) << "nothing written where it leads";
            continue;
        }

        SettingsService settings(Path());
        struct stat before{};
        // The target's inode before the save; a different one afterwards shows a new file was
        // renamed over it through the link.
        ASSERT_EQ(::stat(target.c_str(), &before), 0);
        settings.Set("hushwaver", "animation", false);
        struct stat after{};
        ASSERT_EQ(::stat(target.c_str(), &after), 0);
        EXPECT_NE(before.st_ino, after.st_ino) << "a new file is renamed into place";

        ASSERT_TRUE(fs::is_symlink(Path()));
        // The link is neither replaced by a regular file nor given new text.
        EXPECT_EQ(fs::read_symlink(Path()), c.linkText) << "the link stays as the user made it";
        EXPECT_TRUE(c.via.empty() || fs::is_symlink(dir.Path() + "/" + c.via));
        const toml::table saved = toml::parse(ReadFile(target));
        EXPECT_EQ(saved["hushwaver"]["logLevel"].value<int64_t>(), 30);
        EXPECT_EQ(saved["hushwaver"]["animation"].value<bool>(), false);
        EXPECT_EQ(Mode(target), 0600u);
        EXPECT_FALSE(fs::exists(targetLeftover));
        EXPECT_FALSE(fs::exists(ownLeftover));
        EXPECT_TRUE(fs::exists(targetFolder + "/other.toml.tmp-AB1234")) << "another file's name is kept";
        const std::string fileName = fs::path(target).filename().string();
        for (const auto& name : DirectoryEntries(targetFolder))
            EXPECT_FALSE(name.starts_with(fileName + ".")) << name << " left beside the file";
    }
}

// In a folder that is itself a link (as GNU Stow makes them), a ".." in a
// link's text leads out of the folder linked to: the link named is where the
// kernel found it.
TEST_F(SettingsServiceTest, AChainToNothingThroughALinkedFolderNamesTheLinkWhereItIs)
{
    fs::create_directories(dir.Path() + "/dot/hw");
    fs::create_directories(dir.Path() + "/dot/links");
    fs::create_directories(dir.Path() + "/cfg");
    // cfg/hushwaver is a folder link into dot/hw, so config.toml physically sits in dot/hw.
    fs::create_directory_symlink("../dot/hw", dir.Path() + "/cfg/hushwaver");
    const std::string missing = dir.Path() + "/dot/missing/hushwaver.toml";
    fs::create_symlink(missing, dir.Path() + "/dot/links/settings.toml");
    const std::string settingsPath = dir.Path() + "/cfg/hushwaver/config.toml";
    // The kernel resolves this ".." from dot/hw, reaching dot/links/settings.toml rather than
    // cfg/links, and that link leads to a missing file, so the message must name it under
    // dot/links.
    fs::create_symlink("../links/settings.toml", settingsPath);
    try
    {
        SettingsService settings(settingsPath);
        ADD_FAILURE() << "constructed with a chain of links to nothing";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_EQ(std::string(error.what()), "Failed to open file for writing: " + dir.Path() +
                                                 "/dot/links/settings.toml: a symbolic link to " + missing +
                                                 ", which does not exist");
    }
}

TEST_F(SettingsServiceTest, FileThatCannotBeReadStopsStartUpAndIsLeftAlone)
{
    struct Case
    {
        const char* name;
        std::function<void()> make;
        std::function<bool()> untouched;
    };
    // Each case leaves something at the path that cannot be read as a file: a folder with a file
    // inside, a link pointing at itself, or a write-only 0200 file. The untouched check runs after
    // the failed start-up.
    const std::vector<Case> cases = {
        {"a folder in its place",
         [&] {
             fs::create_directories(Path());
             WriteFile(Path() + "/inside", "keep");
         },
         [&] { return fs::is_directory(Path()) && ReadFile(Path() + "/inside") == "keep"; }},
        {"a symbolic link loop",
         [&] {
             fs::create_directories(Directory());
             fs::create_symlink("config.toml", Path());
         },
         [&] { return fs::is_symlink(Path()) && fs::read_symlink(Path()) == "config.toml"; }},
        {"no permission to read",
         [&] {
             WriteFile(Path(), "[hushwaver]\nlogLevel = 30\n");
             ::chmod(Path().c_str(), 0200);
         },
         [&] { return Mode(Path()) == 0200u && ReadFile(Path()) == "[hushwaver]\nlogLevel = 30\n"; }},
    };
    for (const auto& c : cases)
    {
        if (std::string(c.name) == "no permission to read" && ::geteuid() == 0)
            continue; // root reads anything
        // Clears the hushwaver folder so each case starts with nothing at the path.
        fs::remove_all(Directory());
        c.make();
        try
        {
            SettingsService settings(Path());
            ADD_FAILURE() << c.name << ": constructed";
        }
        catch (const std::runtime_error& error)
        {
            // Only the start is fixed (the path and a colon); the reason after it is not pinned.
            const std::string expected = "Failed to read settings file: " + Path() + ": ";
            EXPECT_EQ(std::string(error.what()).rfind(expected, 0), 0u) << c.name << ": " << error.what();
        }
        EXPECT_TRUE(c.untouched()) << c.name;
    }
}

TEST_F(SettingsServiceTest, ConfigPathRules)
{
    struct Case
    {
        const char* xdg;  // nullptr: unset
        const char* home; // nullptr: unset
        const char* expected; // nullptr: throws
    };
    // A non-empty XDG_CONFIG_HOME is used as written, so a trailing slash gives "//". An empty or
    // unset one falls back to HOME plus "/.config", and even an empty HOME gives "/.config/...".
    // Only an empty or unset XDG value with HOME unset throws.
    const std::vector<Case> cases = {
        {"/x/cfg", "/home/u", "/x/cfg/hushwaver/config.toml"},
        {"/x/cfg/", nullptr, "/x/cfg//hushwaver/config.toml"},
        {"", "/home/u", "/home/u/.config/hushwaver/config.toml"},
        {nullptr, "/home/u", "/home/u/.config/hushwaver/config.toml"},
        {nullptr, "", "/.config/hushwaver/config.toml"},
        {"", nullptr, nullptr},
        {nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases)
    {
        ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);
        // Null fields unset the variable outright for this case.
        if (c.xdg == nullptr)
            ::unsetenv("XDG_CONFIG_HOME");
        if (c.home == nullptr)
            ::unsetenv("HOME");
        std::string label = std::string("XDG=") + (c.xdg ? c.xdg : "(unset)") + " HOME=" + (c.home ? c.home : "(unset)");
        if (c.expected == nullptr)
        {
            try
            {
                SettingsService::GetConfigPath("config.toml");
                ADD_FAILURE() << label << ": no error";
            }
            catch (const std::runtime_error& error)
            {
                EXPECT_STREQ(error.what(), "Cannot determine config path") << label;
            }
        }
        else
        {
            EXPECT_EQ(SettingsService::GetConfigPath("config.toml"), c.expected) << label;
        }
    }
}

TEST_F(SettingsServiceTest, SaveReplacesTheFileInOneStep)
{
    SettingsService settings(Path());
    // The inode of the file the store created, for comparison after one save.
    struct stat before{};
    ASSERT_EQ(::stat(Path().c_str(), &before), 0);
    settings.Set("hushwaver", "animation", false);
    struct stat after{};
    ASSERT_EQ(::stat(Path().c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino) << "a new file is renamed into place, not rewritten";
    EXPECT_EQ(Mode(Path()), 0600u);
    EXPECT_EQ(DirectoryEntries(Directory()), std::vector<std::string>{"config.toml"});
    EXPECT_EQ(FileDocument()["hushwaver"]["animation"].value<bool>(), false);
}

// Checks one look at the file: it must be a whole document, old or new.
bool WholeDocument(const std::string& text, long long* payloadIndex, std::string* problem)
{
    toml::table document;
    try
    {
        document = toml::parse(text);
    }
    catch (const toml::parse_error& error)
    {
        *problem = "does not parse: " + std::string(error.description());
        return false;
    }
    const toml::table* global = document["hushwaver"].as_table();
    // Fewer keys than the five defaults counts as a broken document.
    if (global == nullptr || global->size() < 5)
    {
        *problem = "defaults missing";
        return false;
    }
    *payloadIndex = -1;
    // The payload is 20000 'x' followed by the save's decimal index: 20000 x's and "42" make 20002
    // characters whose first non-x is at 20000, so the index is 42. A string no longer than 20000,
    // or whose run of x ends early, was cut. With no payload yet the index stays -1.
    if (auto payload = (*global)["payload"].value<std::string>())
    {
        const size_t fill = 20000;
        if (payload->size() <= fill || payload->find_first_not_of('x') != fill)
        {
            *problem = "payload cut";
            return false;
        }
        *payloadIndex = std::stoll(payload->substr(fill));
    }
    return true;
}

// A child process that saves the settings as fast as it can until it is killed.
pid_t StartSaver(const std::string& path)
{
    // In the parent, fork returns the child's pid, or -1 on failure, which the callers' ASSERT_GE
    // catches; only the child goes on.
    pid_t child = ::fork();
    if (child != 0)
        return child;
    // Any exception ends the loop, and _exit ends the child without running atexit handlers or the
    // test framework's teardown.
    try
    {
        // The child's own store on the same file; each Set saves a payload with a growing index.
        SettingsService settings(path);
        for (long long i = 0;; ++i)
            settings.Set("hushwaver", "payload", std::string(20000, 'x') + std::to_string(i));
    }
    catch (...)
    {
    }
    ::_exit(1);
}

TEST_F(SettingsServiceTest, ReadersAndKillsNeverSeeAPartialFile)
{
    { SettingsService first(Path()); }
    for (int round = 0; round < 4; ++round)
    {
        pid_t child = StartSaver(Path());
        ASSERT_GE(child, 0);
        // Read the file over and over while the child saves; every look must
        // show a whole document. Kill the child once a few saves went by.
        long long first = -1, last = -1;
        std::string problem;
        // Reading stops at the first broken look, once three saves after the first seen one have
        // gone by, or after 10 seconds.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline)
        {
            long long index = -1;
            if (!WholeDocument(ReadFile(Path()), &index, &problem))
                break;
            if (index >= 0 && first < 0)
                first = index;
            last = index;
            // For example, with 5 as the first index seen, reading stops once 8 or later is read.
            if (first >= 0 && last >= first + 3)
                break;
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // Checked only after the kill and the wait, so no child is left running when an assertion
        // ends the test.
        ASSERT_TRUE(problem.empty()) << "round " << round << ": a reader saw a file that " << problem;
        ASSERT_GE(last, first + 3) << "round " << round << ": the child did not save in time";
        long long index = -1;
        // The file left by a SIGKILL at any moment must still be whole, with the owner-only mode.
        EXPECT_TRUE(WholeDocument(ReadFile(Path()), &index, &problem)) << "round " << round << " after the kill: " << problem;
        EXPECT_EQ(Mode(Path()), 0600u);
    }
}

TEST_F(SettingsServiceTest, FailedSaveKeepsTheValueInMemoryAndTellsNoListener)
{
    SettingsService settings(Path());
    int notified = 0;
    // Counts notifications; a failed save must produce none.
    settings.SettingUpdated.Subscribe([&](unsigned long, const UpdatedSettingNotification&) { ++notified; });
    // A folder where the file should be: the new file cannot be renamed over it.
    fs::remove(Path());
    // A folder with a file in it now stands at the path.
    fs::create_directories(Path());
    WriteFile(Path() + "/inside", "keep");
    try
    {
        settings.Set("hushwaver", "animation", false);
        ADD_FAILURE() << "the save did not fail";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_NE(std::string(error.what()).find(Path()), std::string::npos) << error.what();
    }
    EXPECT_EQ(notified, 0);
    // The change stays in memory even though the save failed.
    auto node = settings.GetNode("hushwaver", "animation");
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->value<bool>(), false);
    // The failed save removed its temporary file; the only entry is the folder named config.toml.
    EXPECT_EQ(DirectoryEntries(Directory()), std::vector<std::string>{"config.toml"}) << "temporary file removed";
    EXPECT_EQ(ReadFile(Path() + "/inside"), "keep");

    // Once the way is free again the next save writes the kept change too.
    fs::remove_all(Path());
    // The next save writes the whole in-memory document, so the earlier animation change reaches
    // the file; only this Set notifies.
    settings.Set("hushwaver", "logLevel", int64_t{30});
    EXPECT_EQ(FileDocument()["hushwaver"]["animation"].value<bool>(), false);
    EXPECT_EQ(notified, 1);
}

TEST_F(SettingsServiceTest, GetNodeGivesCopiesOrNull)
{
    WriteFile(Path(), "plain = 5\n[dev]\nk = 'v'\n");
    SettingsService settings(Path());
    // Null for a missing key, a missing section, a section name that holds a plain value, and a
    // name differing only in case.
    EXPECT_EQ(settings.GetNode("hushwaver", "missing"), nullptr);
    EXPECT_EQ(settings.GetNode("nosuchsection", "logLevel"), nullptr);
    EXPECT_EQ(settings.GetNode("plain", "k"), nullptr);
    EXPECT_EQ(settings.GetNode("Dev", "k"), nullptr) << "names are case-sensitive";

    auto before = settings.GetNode("dev", "k");
    ASSERT_NE(before, nullptr);
    settings.Set("dev", "k", int64_t{7});
    // The node fetched earlier still holds "v" after Set changed the stored value to 7.
    EXPECT_EQ(before->value<std::string>(), "v") << "a copy is not changed by a later Set";
    EXPECT_EQ(settings.GetNode("dev", "k")->value<int64_t>(), 7);
}

TEST_F(SettingsServiceTest, GetOrCreateSectionRules)
{
    WriteFile(Path(), "plain = 5\n[dev]\nk = 1\n");
    SettingsService settings(Path());

    // An absent section is made empty in memory only; the file gains it at the next save.
    auto created = settings.GetOrCreateSection("00_11_22_33_44_55");
    ASSERT_TRUE(created.has_value());
    EXPECT_TRUE(created->empty());
    EXPECT_EQ(settings.GetNode("00_11_22_33_44_55", "logLevel"), nullptr);
    EXPECT_FALSE(FileDocument().contains("00_11_22_33_44_55")) << "nothing is saved yet";

    // A name that holds a plain value gives no section and is not replaced.
    EXPECT_FALSE(settings.GetOrCreateSection("plain").has_value());

    auto existing = settings.GetOrCreateSection("dev");
    ASSERT_TRUE(existing.has_value());
    EXPECT_EQ((*existing)["k"].value<int64_t>(), 1);
    // Changing the returned copy leaves the store's value at 1.
    existing->insert_or_assign("k", 2);
    EXPECT_EQ(settings.GetNode("dev", "k")->value<int64_t>(), 1) << "the section is a copy";

    // Any save writes the whole document, the empty section included.
    settings.Set("hushwaver", "animation", false); // any save
    toml::table file = FileDocument();
    ASSERT_TRUE(file["00_11_22_33_44_55"].is_table());
    EXPECT_TRUE(file["00_11_22_33_44_55"].as_table()->empty());
    EXPECT_EQ(file["plain"].value<int64_t>(), 5) << "a plain value keeps its place";

    toml::table all = settings.GetAllSettings();
    // Overwriting "settings" in the returned table does not reach the store.
    all.insert_or_assign("settings", toml::table{});
    EXPECT_TRUE(settings.GetAllSettings()["settings"]["dev"].is_table()) << "GetAllSettings gives a copy";
}

TEST_F(SettingsServiceTest, SetStoresSavesThenNotifies)
{
    SettingsService settings(Path());
    struct Seen
    {
        std::string section, key, value, fileValue;
    };
    std::vector<Seen> seen;
    settings.SettingUpdated.Subscribe([&](unsigned long, const UpdatedSettingNotification& n) {
        // The file is read from inside the listener, so fileValue records what was on disk when
        // the listener ran.
        ASSERT_NE(n.value, nullptr);
        toml::table file = FileDocument();
        const toml::node* stored = file[n.section][n.key].node();
        seen.push_back({std::string(n.section), std::string(n.key), NodeText(*n.value), stored ? NodeText(*stored) : ""});
    });

    // A section that does not exist yet is created by Set.
    settings.Set("00_11_22_33_44_55", "color", int64_t{3});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].section, "00_11_22_33_44_55");
    EXPECT_EQ(seen[0].key, "color");
    EXPECT_EQ(seen[0].value, "3");
    EXPECT_EQ(seen[0].fileValue, "3") << "the file is written before listeners run";

    // A string replaces the integer log level; Set does not check the old type.
    settings.Set("hushwaver", "logLevel", std::string("loud"));
    EXPECT_TRUE(settings.GetNode("hushwaver", "logLevel")->is_string()) << "a key takes the type stored last";

    // A section whose value is not a table becomes a table with only the new key.
    WriteFile(Path(), "dev = 'text'\n");
    // A second store on the rewritten file, where dev is a plain string; the listener on settings
    // does not see its Set.
    SettingsService other(Path());
    other.Set("dev", "k", true);
    EXPECT_TRUE(other.GetAllSettings()["settings"]["dev"].as_table() != nullptr);
    EXPECT_EQ(other.GetAllSettings()["settings"]["dev"].as_table()->size(), 1u);

    // A null node pointer stores nothing and saves nothing, so seen still holds only the color and
    // logLevel updates.
    settings.Set("hushwaver", "nothing", static_cast<const toml::node*>(nullptr));
    EXPECT_EQ(seen.size(), 2u) << "a null node stores nothing and tells nobody";
    EXPECT_EQ(settings.GetNode("hushwaver", "nothing"), nullptr);
}

TEST_F(SettingsServiceTest, EveryValueTypeSurvivesTheFile)
{
    {
        // Stored in an inner scope so this store is gone before the file is reloaded.
        SettingsService settings(Path());
        settings.Set("t", "string", std::string("text \"quoted\" \xC3\xA9"));
        settings.Set("t", "literal", "from a literal");
        settings.Set("t", "double", 2.5);
        // 5.0 must come back as a float, not as the integer 5.
        settings.Set("t", "whole double", 5.0);
        // INT64_MIN is written as -9223372036854775807 - 1 because 9223372036854775808 does not
        // fit a signed 64-bit literal.
        settings.Set("t", "integer", int64_t{-9223372036854775807LL - 1});
        settings.Set("t", "bool", false);
        settings.Set("t", "array", toml::array{1, "a", toml::array{2.5}});
        settings.Set("t", "table", toml::table{{"x", 1}, {"y", toml::table{{"z", true}}}});
    }
    SettingsService reloaded(Path());
    auto get = [&](const char* key) { return reloaded.GetNode("t", key); };
    EXPECT_EQ(get("string")->value<std::string>(), "text \"quoted\" \xC3\xA9");
    EXPECT_EQ(get("literal")->value<std::string>(), "from a literal");
    EXPECT_TRUE(get("double")->is_floating_point());
    EXPECT_EQ(get("double")->value<double>(), 2.5);
    EXPECT_TRUE(get("whole double")->is_floating_point());
    EXPECT_TRUE(get("integer")->is_integer());
    EXPECT_EQ(get("integer")->value<int64_t>(), -9223372036854775807LL - 1);
    EXPECT_EQ(get("bool")->value<bool>(), false);
    EXPECT_TRUE(*get("array")->as_array() == (toml::array{1, "a", toml::array{2.5}})) << NodeText(*get("array"));
    EXPECT_TRUE(*get("table")->as_table() == (toml::table{{"x", 1}, {"y", toml::table{{"z", true}}}})) << NodeText(*get("table"));
}

TEST_F(SettingsServiceTest, SetAllSettings)
{
    SettingsService settings(Path());
    std::vector<std::string> seen;
    settings.SettingUpdated.Subscribe([&](unsigned long, const UpdatedSettingNotification& n) {
        seen.push_back(std::string(n.section) + "." + std::string(n.key));
    });
    // An argument without a "settings" table is refused with invalid_argument.
    EXPECT_THROW(settings.SetAllSettings(toml::table{{"hushwaver", toml::table{}}}), std::invalid_argument);
    // Only table members of "settings" become sections, so the plain "skipped" is dropped.
    // Notifications come in key order, a before b and x before y, although the text gives b.y,
    // b.x, a.z.
    settings.SetAllSettings(toml::parse("[settings]\nskipped = 1\n[settings.b]\ny = 2\nx = 1\n[settings.a]\nz = 'z'\n"));
    EXPECT_EQ(seen, (std::vector<std::string>{"a.z", "b.x", "b.y"}));
    EXPECT_EQ(FileDocument()["b"]["y"].value<int64_t>(), 2);
    EXPECT_FALSE(FileDocument().contains("skipped"));
}

TEST_F(SettingsServiceTest, ManyThreadsAndListenersThatCallBackIntoTheStore)
{
    auto settings = std::make_shared<SettingsService>(Path());
    constexpr int Writers = 4;
    constexpr int64_t Rounds = 25;
    std::atomic<int> listenerErrors{0};
    // The listener reads the value just stored and copies it to another
    // section, from inside the notification.
    settings->SettingUpdated.Subscribe([&](unsigned long, const UpdatedSettingNotification& n) {
        // Only t0's updates are echoed; the echo Set notifies again with section echo, which this
        // check ignores.
        if (n.section != "t0")
            return;
        // Inside the notification the store must already answer reads with the integer just
        // stored.
        auto current = settings->GetNode("t0", "k");
        if (current == nullptr || !current->is_integer())
            ++listenerErrors;
        // A Set from inside a listener, which the store must handle without deadlocking.
        settings->Set("echo", "k", n.value->value<int64_t>().value_or(-1));
    });

    std::atomic<bool> writing{true};
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < Writers; ++w)
    {
        // Each writer stores 0 to 24 in its own section, t0 to t3.
        threads.emplace_back([&, w] {
            const std::string section = "t" + std::to_string(w);
            for (int64_t i = 0; i < Rounds; ++i)
                settings->Set(section, "k", i);
            ++finished;
        });
    }
    for (int r = 0; r < 2; ++r)
    {
        // Two readers keep reading a node, the whole document and a section until writing ends.
        threads.emplace_back([&] {
            while (writing)
            {
                auto node = settings->GetNode("t1", "k");
                if (node != nullptr && !node->is_integer())
                    ++listenerErrors;
                toml::table all = settings->GetAllSettings();
                (void)settings->GetOrCreateSection("readers");
            }
            ++finished;
        });
    }
    // Waits up to 60 seconds for the writers, then stops the readers and allows 10 more seconds
    // for them.
    bool writersDone = HushwaverRigs::WaitUntil([&] { return finished.load() == Writers; }, std::chrono::seconds(60));
    writing = false;
    if (!writersDone || !HushwaverRigs::WaitUntil([&] { return finished.load() == Writers + 2; }, std::chrono::seconds(10)))
    {
        std::fprintf(stderr, "settings store threads did not finish: deadlock\n");
        // std::_Exit ends the process at once, because joining threads stuck in a deadlock would
        // hang the run.
        std::_Exit(1);
    }
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(listenerErrors.load(), 0);
    SettingsService reloaded(Path());
    // Each writer's last value is 24, and t0's Sets run in order on one thread, so the last echo
    // written also carries 24.
    for (int w = 0; w < Writers; ++w)
        EXPECT_EQ(reloaded.GetNode("t" + std::to_string(w), "k")->value<int64_t>(), Rounds - 1) << w;
    EXPECT_EQ(reloaded.GetNode("echo", "k")->value<int64_t>(), Rounds - 1);
}
} // namespace

// A save killed between creating its temporary file and renaming it leaves a
// copy of the settings beside the file. The next start removes such copies,
// and only regular files of ours named exactly like them.
TEST_F(SettingsServiceTest, StartUpRemovesCopiesLeftByAKilledSave)
{
    { SettingsService first(Path()); }
    // Names that begin with "config.toml.", which is what a killed save can leave behind.
    auto leftovers = [&] {
        std::vector<std::string> names;
        for (const auto& name : DirectoryEntries(Directory()))
            if (name.starts_with("config.toml."))
                names.push_back(name);
        return names;
    };
    // Up to 50 rounds, until one kill lands between a save's temporary file and its rename.
    for (int round = 0; round < 50 && leftovers().empty(); ++round)
    {
        // The file text before the child starts; once it changes, the child is into its saves.
        const std::string before = ReadFile(Path());
        pid_t child = StartSaver(Path());
        ASSERT_GE(child, 0);
        // Kill it once it is into its saves.
        HushwaverRigs::WaitUntil([&] { return ReadFile(Path()) != before; }, std::chrono::seconds(10));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
    }
    const auto killed = leftovers();
    ASSERT_FALSE(killed.empty()) << "no kill landed inside a save";
    // The leftover already has the owner-only mode.
    EXPECT_EQ(Mode(Directory() + "/" + killed.front()), 0600u);

    // What must stay: other names (a user's own copy among them), and
    // whatever is not a plain file of ours.
    std::vector<std::string> kept = {"config.toml.backup", "config.toml.tmp-AB12", "config.toml.tmp-AB-123",
                                     "other.toml.tmp-AB1234", "config.toml.tmp-AB12345"};
    // The kept regular files fail the removed pattern by having 4 or 7 characters after ".tmp-", a
    // '-' among them, another file's prefix, or no ".tmp-" at all.
    for (const auto& name : kept)
        WriteFile(Directory() + "/" + name, "x");
    // Names that match but must stay because they are not regular files: a folder, a link to a
    // file outside, and a FIFO.
    fs::create_directory(Directory() + "/config.toml.tmp-Dir123");
    WriteFile(dir.Path() + "/elsewhere", "x");
    fs::create_symlink(dir.Path() + "/elsewhere", Directory() + "/config.toml.tmp-Lnk123");
    ASSERT_EQ(::mkfifo((Directory() + "/config.toml.tmp-Fifo12").c_str(), 0600), 0);
    kept.insert(kept.end(), {"config.toml.tmp-Dir123", "config.toml.tmp-Lnk123", "config.toml.tmp-Fifo12"});
    if (::geteuid() == 0)
    {
        WriteFile(Directory() + "/config.toml.tmp-Other1", "x");
        // Run as root, the test can give a regular file a different owner; that file must stay
        // too.
        ASSERT_EQ(::chown((Directory() + "/config.toml.tmp-Other1").c_str(), 65534, 65534), 0);
        kept.push_back("config.toml.tmp-Other1");
    }
    // A regular file of ours with a six-character suffix, which start-up must remove along with
    // the killed save's copy.
    WriteFile(Directory() + "/config.toml.tmp-aZ09yQ", "[hushwaver]\nirk = \"00112233445566778899aabbccddeeff\"\n");

    // The start-up that sweeps; the only changes expected are the removals.
    SettingsService settings(Path());
    kept.push_back("config.toml");
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(DirectoryEntries(Directory()), kept);
    // Keeping the link must leave the file it leads to in place.
    EXPECT_TRUE(fs::exists(dir.Path() + "/elsewhere"));
    EXPECT_TRUE(settings.GetNode("hushwaver", "payload")) << "the settings themselves are kept";
}

namespace
{
// Another process's lock on the settings folder, as the running instance
// holds it: a descriptor of our own on the folder with flock.
class FolderHeldElsewhere
{
public:
    explicit FolderHeldElsewhere(const std::string& folder)
        : fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        // flock locks belong to the open file description, so this descriptor's lock conflicts
        // even with a store in this same process, and LOCK_NB makes a held folder fail at once.
        // held is false if the folder could not be opened or is held already.
        held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    }
    ~FolderHeldElsewhere() { Release(); }
    bool Held() const { return held; }
    void Release()
    {
        // Closing the descriptor drops the lock; fd becomes -1 so a later Release or the
        // destructor does nothing more.
        if (fd >= 0)
            ::close(fd);
        fd = -1;
        held = false;
    }

private:
    int fd;
    bool held = false;
};
} // namespace

// While another instance holds the folder, a store reads the settings and
// changes nothing on disk: no leftover removed, no start-up save, no save on
// Set, nor when a wait for the folder runs out. Once the folder is let go,
// WaitForFolder makes it the holder.
TEST_F(SettingsServiceTest, AStoreWhoseFolderIsHeldElsewhereChangesNothingUntilItIsLetGo)
{
    // The comment line shows whether the file was rewritten, because a rewrite drops it.
    const std::string text = "# kept as written\n[hushwaver]\nlogLevel = 30\n";
    WriteFile(Path(), text);
    const std::string leftover = Directory() + "/config.toml.tmp-aZ09yQ";
    WriteFile(leftover, "[hushwaver]\n");
    // Snapshot of the folder, leftover included, to show nothing is removed or added.
    const std::vector<std::string> entries = DirectoryEntries(Directory());

    FolderHeldElsewhere other(Directory());
    ASSERT_TRUE(other.Held());
    // A store whose folder is held reads the file and merges defaults in memory, but does not own
    // the folder.
    SettingsService settings(Path());
    EXPECT_FALSE(settings.OwnsFolder());
    EXPECT_EQ(settings.GetNode("hushwaver", "logLevel")->value<int64_t>(), 30);
    EXPECT_EQ(settings.GetNode("hushwaver", "animation")->value<bool>(), true) << "defaults in memory";
    int notified = 0;
    settings.SettingUpdated.Subscribe([&](unsigned long, const UpdatedSettingNotification&) { ++notified; });
    // Both setters throw runtime_error and change neither memory nor disk.
    EXPECT_THROW(settings.Set("hushwaver", "animation", false), std::runtime_error);
    EXPECT_THROW(settings.SetAllSettings(toml::table{{"settings", toml::table{{"x", toml::table{{"k", 1}}}}}}),
                 std::runtime_error);
    EXPECT_EQ(notified, 0);
    EXPECT_EQ(settings.GetNode("hushwaver", "animation")->value<bool>(), true) << "not even in memory";
    EXPECT_EQ(ReadFile(Path()), text);
    EXPECT_EQ(DirectoryEntries(Directory()), entries);

    // A short wait that runs out changes nothing either.
    EXPECT_FALSE(settings.WaitForFolder(std::chrono::milliseconds(200)));
    EXPECT_FALSE(settings.OwnsFolder());
    EXPECT_EQ(ReadFile(Path()), text);
    EXPECT_EQ(DirectoryEntries(Directory()), entries);

    // A long wait on another thread: after 300 ms it must still be waiting, and it must finish
    // soon after the folder is let go.
    auto waited = std::async(std::launch::async, [&] { return settings.WaitForFolder(std::chrono::seconds(20)); });
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(ReadFile(Path()), text);
    other.Release();
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(waited.get());
    EXPECT_TRUE(settings.OwnsFolder());
    // On taking the folder the store does its start-up work: the leftover goes and the file is
    // rewritten with the defaults added.
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_EQ(FileDocument()["hushwaver"]["logLevel"].value<int64_t>(), 30);
    EXPECT_EQ(FileDocument()["hushwaver"]["animation"].value<bool>(), true);
    settings.Set("hushwaver", "aap_mic_agc", false);
    EXPECT_EQ(FileDocument()["hushwaver"]["aap_mic_agc"].value<bool>(), false);
    EXPECT_FALSE(FolderHeldElsewhere(Directory()).Held()) << "held for the life of the store";
}

// Stores of one process on one folder share its lock; it goes with the last.
TEST_F(SettingsServiceTest, StoresOfOneProcessShareTheFolderUntilTheLastGoes)
{
    // Two stores in one process on the same folder both own it.
    auto first = std::make_unique<SettingsService>(Path());
    auto second = std::make_unique<SettingsService>(Path());
    EXPECT_TRUE(first->OwnsFolder());
    EXPECT_TRUE(second->OwnsFolder());
    second->Set("hushwaver", "animation", false);
    // With the first store gone, the second still holds the lock, so the probe fails.
    first.reset();
    EXPECT_FALSE(FolderHeldElsewhere(Directory()).Held());
    second->Set("hushwaver", "logLevel", int64_t{30});
    second.reset();
    // Only after the last store goes can another descriptor take the lock.
    EXPECT_TRUE(FolderHeldElsewhere(Directory()).Held());
    // The lock is on the folder itself, so no lock file appears beside the settings.
    EXPECT_EQ(DirectoryEntries(Directory()), std::vector<std::string>{"config.toml"}) << "no lock file";
}
