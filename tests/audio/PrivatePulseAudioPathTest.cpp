// scripts/private-pulseaudio puts the daemon's library folders, under the
// build folder, into the loader's library path, where the loader splits a
// path at ':' and ';' and expands $ORIGIN, $LIB and $PLATFORM. The script
// refuses a build folder whose path the loader would take apart, and no
// other: each folder name is put to this machine's loader first.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "rigs/Process.h"

using namespace HushwaverRigs;

namespace
{
// Whether the loader, given the folder as LD_LIBRARY_PATH, searches another
// path than the folder itself, as its LD_DEBUG report of a program's search says.
bool LoaderTakesApart(const std::string& folder)
{
    std::string report;
    EXPECT_EQ(RunCommand({"/bin/true"}, &report, {{"LD_LIBRARY_PATH", folder}, {"LD_DEBUG", "libs"}}), 0);
    EXPECT_NE(report.find("(LD_LIBRARY_PATH)"), std::string::npos) << report;
    return report.find(":" + folder + "\t\t(LD_LIBRARY_PATH)") == std::string::npos &&
           report.find("=" + folder + "\t\t(LD_LIBRARY_PATH)") == std::string::npos;
}
} // namespace

TEST(PrivatePulseAudioPath, RefusedWhereTheLoaderTakesTheFolderApartAndOnlyThere)
{
    const struct
    {
        const char* name;
        bool takenApart;
    } cases[] = {
        // A name ends at the first character that is no letter, digit or '_'.
        {"$LIB", true},
        {"$LIB-1", true},
        {"$ORIGIN.b", true},
        {"$PLATFORM z", true},
        {"a$ORIGIN", true},
        {"$$LIB", true},
        {"${LIB}", true},
        {"${ORIGIN}x", true},
        {"${PLATFORM}", true},
        {"a:b", true},
        {"a;b", true},
        {"$LIBX", false},
        {"$LIB1", false},
        {"$ORIGIN_1", false},
        {"$PLATFORMs", false},
        {"$lib", false},
        {"${LIBX}", false},
        {"${LIB", false},
        {"$", false},
        {"plain", false},
    };

    // A dpkg that knows of no libpulse0: past its check of the path, the
    // script stops at once instead of unpacking a daemon.
    TempDir bin;
    const std::string dpkgQuery = bin.Path() + "/dpkg-query";
    std::ofstream(dpkgQuery) << "#!/bin/sh\nexit 1\n";
    ASSERT_EQ(::chmod(dpkgQuery.c_str(), 0755), 0);
    const std::string path = bin.Path() + ":" + std::getenv("PATH");
    const std::string script = std::string(HUSHWAVER_TESTS_DIR) + "/../scripts/private-pulseaudio";

    TempDir dir;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string folder = dir.Path() + "/" + c.name;
        std::filesystem::create_directories(folder);
        EXPECT_EQ(LoaderTakesApart(folder), c.takenApart);

        std::string output;
        EXPECT_EQ(RunCommand({script, folder + "/build"}, &output, {{"PATH", path}}), 1) << output;
        if (c.takenApart)
            EXPECT_NE(output.find("which the loader would take apart"), std::string::npos) << output;
        else
            EXPECT_NE(output.find("libpulse0 is not installed"), std::string::npos) << output;
    }
}
