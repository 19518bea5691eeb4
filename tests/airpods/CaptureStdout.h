/*
 * Sends everything written to file descriptor 1 into a temporary file for as long as the object
 * lives, and raises the logger to Trace meanwhile. The destructor puts fd 1, the file and the log
 * level back. Text reads the file back. Copying is deleted because two copies would restore and
 * close the same descriptors twice.
 */
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/Logger.h"

namespace HushwaverTests
{
// Redirects file descriptor 1 into a temporary file while alive and sets the
// logger to Trace; Text() returns everything written so far.
class CaptureStdout
{
public:
    CaptureStdout()
    {
        previousLevel = HushwaverCore::Logger::GetInstance().GetLevel();
        HushwaverCore::Logger::GetInstance().SetLevel(HushwaverCore::LogLevel::Trace);
        // Flushing before the redirect keeps text already buffered in stdio out of the capture.
        std::fflush(stdout);
        char pattern[] = "/tmp/hushwaver-stdout-XXXXXX";
        fileFd = mkstemp(pattern);
        if (fileFd < 0)
            throw std::runtime_error("mkstemp failed");
        path = pattern;
        // savedFd keeps the old fd 1 so that Restore can put it back.
        savedFd = dup(1);
        dup2(fileFd, 1);
    }

    ~CaptureStdout()
    {
        Restore();
        close(fileFd);
        unlink(path.c_str());
        HushwaverCore::Logger::GetInstance().SetLevel(previousLevel);
    }

    CaptureStdout(const CaptureStdout&) = delete;
    CaptureStdout& operator=(const CaptureStdout&) = delete;

    std::string Text()
    {
        // Without this flush, stdio-buffered output might not yet be in the file when it is read.
        std::fflush(stdout);
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    void Restore()
    {
        // A savedFd of -1 means fd 1 was already restored, so a second call does nothing.
        if (savedFd < 0)
            return;
        std::fflush(stdout);
        dup2(savedFd, 1);
        close(savedFd);
        savedFd = -1;
    }

    HushwaverCore::LogLevel previousLevel;
    int fileFd = -1;
    int savedFd = -1;
    std::string path;
};
} // namespace HushwaverTests
