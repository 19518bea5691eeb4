#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/Logger.h"
#include "rigs/Process.h"

namespace HushwaverRigs
{
// Sends what the process writes to standard output (the logger's lines) and
// standard error into files for the life of the object, optionally with the
// logger at a given level meanwhile. On the way out it puts both streams and
// the level back and replays what was captured, so failure messages printed
// meanwhile are not lost.
class OutputCapture
{
public:
    OutputCapture();
    explicit OutputCapture(HushwaverCore::LogLevel level);
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // Everything written so far.
    std::string Out();
    std::string Err();

    bool Contains(const std::string& text) { return Out().find(text) != std::string::npos; }
    size_t Count(const std::string& text) { return Occurrences(Out(), text); }
    bool WaitForOut(const std::string& text, std::chrono::milliseconds timeout = Patience);
    bool WaitForErr(const std::string& text, std::chrono::milliseconds timeout = Patience);

    // Puts the real streams back and returns what standard output received;
    // what standard error received is replayed there.
    std::string Stop();

    static size_t Occurrences(const std::string& text, const std::string& what);

private:
    // One redirected stream: its file, and the descriptor it had before.
    struct Stream
    {
        Stream(int fd, const std::string& path);
        std::string Text() const;
        std::string Restore();

        int fd;
        std::string path;
        int saved = -1;
    };

    TempDir dir;
    Stream out;
    Stream err;
    std::optional<HushwaverCore::LogLevel> previousLevel;
};
} // namespace HushwaverRigs
