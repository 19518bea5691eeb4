#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "rigs/Process.h"

namespace HushwaverTests
{
// Sends everything the logger prints (standard output) into a file for the
// life of the object, so tests can read the log lines back.
class LogCapture
{
public:
    LogCapture()
    {
        path = dir.Path() + "/log.txt";
        std::fflush(stdout);
        saved = ::dup(STDOUT_FILENO);
        std::FILE* file = std::fopen(path.c_str(), "w");
        if (saved < 0 || file == nullptr)
            throw std::runtime_error("LogCapture: cannot redirect standard output");
        ::dup2(::fileno(file), STDOUT_FILENO);
        std::fclose(file);
    }

    // Puts everything captured back on the real standard output, so failure
    // messages that the test framework printed meanwhile are not lost.
    ~LogCapture()
    {
        const std::string captured = Text();
        ::dup2(saved, STDOUT_FILENO);
        ::close(saved);
        std::fwrite(captured.data(), 1, captured.size(), stdout);
        std::fflush(stdout);
    }

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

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

private:
    HushwaverRigs::TempDir dir;
    std::string path;
    int saved = -1;
};
} // namespace HushwaverTests
