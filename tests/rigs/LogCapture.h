#pragma once

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "core/Logger.h"
#include "rigs/Process.h"

namespace HushwaverTests
{
// Sends everything written to standard output (the logger's lines) into a file
// for the life of the object, optionally at a given log level. On the way out
// it puts standard output and the level back and replays what was captured,
// so failure messages printed meanwhile are not lost.
class LogCapture
{
public:
    LogCapture() { Start(); }

    explicit LogCapture(HushwaverCore::LogLevel level)
    {
        previousLevel = HushwaverCore::Logger::GetInstance().GetLevel();
        HushwaverCore::Logger::GetInstance().SetLevel(level);
        Start();
    }

    ~LogCapture()
    {
        if (saved >= 0)
        {
            const std::string captured = Stop();
            std::fwrite(captured.data(), 1, captured.size(), stdout);
            std::fflush(stdout);
        }
        if (previousLevel)
            HushwaverCore::Logger::GetInstance().SetLevel(*previousLevel);
    }

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything written so far.
    std::string Text()
    {
        std::fflush(stdout);
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    bool Contains(const std::string& line) { return Text().find(line) != std::string::npos; }

    size_t Count(const std::string& line)
    {
        const std::string text = Text();
        size_t count = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size()))
            ++count;
        return count;
    }

    // Puts the real standard output back and returns what was captured.
    std::string Stop()
    {
        std::string text = Text();
        if (saved >= 0)
        {
            ::dup2(saved, STDOUT_FILENO);
            ::close(saved);
            saved = -1;
        }
        return text;
    }

private:
    void Start()
    {
        path = dir.Path() + "/stdout.txt";
        std::fflush(stdout);
        saved = ::dup(STDOUT_FILENO);
        std::FILE* file = std::fopen(path.c_str(), "w");
        if (saved < 0 || file == nullptr)
            throw std::runtime_error("LogCapture: cannot redirect standard output");
        ::dup2(::fileno(file), STDOUT_FILENO);
        std::fclose(file);
    }

    HushwaverRigs::TempDir dir;
    std::string path;
    int saved = -1;
    std::optional<HushwaverCore::LogLevel> previousLevel;
};
} // namespace HushwaverTests
