/*
 * Redirects descriptor 1 into an unlinked temporary file so tests can read back what was printed.
 * The constructor swaps the file in; Stop, or else the destructor, puts the saved descriptor back,
 * and Stop rereads the file from its start. Each descriptor becomes -1 once released, so repeated
 * calls do nothing.
 */
#pragma once

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace HushwaverTests
{
// Sends file descriptor 1 into a temporary file until Stop(), which puts the
// real standard output back and returns what was written meanwhile.
class StdoutCapture
{
public:
    StdoutCapture()
    {
        // Flushes first so text already buffered goes to the real output, not into the capture.
        std::fflush(stdout);
        char name[] = "/tmp/hushwaver-stdout-XXXXXX";
        file = ::mkstemp(name);
        if (file < 0)
            throw std::runtime_error("StdoutCapture: mkstemp failed");
        ::unlink(name);
        saved = ::dup(1);
        if (saved < 0 || ::dup2(file, 1) < 0)
            throw std::runtime_error("StdoutCapture: dup failed");
    }

    ~StdoutCapture()
    {
        Restore();
        if (file >= 0)
            ::close(file);
    }

    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    std::string Stop()
    {
        Restore();
        std::string text;
        if (file < 0)
            return text;
        ::lseek(file, 0, SEEK_SET);
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(file, chunk, sizeof(chunk))) > 0)
            text.append(chunk, static_cast<size_t>(n));
        ::close(file);
        file = -1;
        return text;
    }

private:
    void Restore()
    {
        if (saved < 0)
            return;
        // Flushes before the swap so captured text still in stdio's buffer lands in the file
        // rather than the real output.
        std::fflush(stdout);
        ::dup2(saved, 1);
        ::close(saved);
        saved = -1;
    }

    int file = -1;
    int saved = -1;
};
} // namespace HushwaverTests
