/*
 * Scans the program arguments for a version or help flag, each accepted in three spellings, and
 * logs the matching text; the result tells the caller whether such a flag was seen.
 */
#include "api/CommandLine.h"

#include <string_view>

#include "core/Logger.h"

namespace HushwaverCore
{
bool ProcessCommandLine(int argc, const char* const* argv)
{
    for (int i = 0; i < argc; ++i)
    {
        // A null entry is read as an empty argument, so no string_view is built from a null
        // pointer.
        std::string_view arg = argv[i] != nullptr ? argv[i] : "";
        if (arg == "--version" || arg == "-version" || arg == "-v")
        {
            Logger::Log(LogLevel::Info, "%s", ServiceBanner);
            return true;
        }
        if (arg == "--help" || arg == "-help" || arg == "-h")
        {
            Logger::Log(LogLevel::Info, "Help is under development. The service runs until it is killed "
                                        "and serves its user interface on ws://127.0.0.1:2020.\n"
                                        "Written by the hushwavercore developers.");
            return true;
        }
    }
    return false;
}
} // namespace HushwaverCore
