/*
 * Redirects the process's standard output and standard error into files in a temporary directory,
 * reads them back on demand, and puts the descriptors back. Each Stream keeps the descriptor it
 * redirects plus a duplicate of what that descriptor pointed to before. Restore swaps them back
 * once; after that, calls only read the file. The dir member is built before out and err, which is
 * needed because their paths come from it.
 */
#include "rigs/OutputCapture.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace HushwaverRigs
{
namespace
{
void FlushAll()
{
    // Flushing every C++ and C buffer sends text written before a switch to its old target, and
    // makes everything written so far reach the file before it is read.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
}
} // namespace

OutputCapture::Stream::Stream(int fd, const std::string& path) : fd(fd), path(path)
{
    FlushAll();
    saved = ::dup(fd);
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (saved < 0 || file == nullptr)
        throw std::runtime_error("OutputCapture: cannot redirect descriptor " + std::to_string(fd));
    ::dup2(::fileno(file), fd);
    // The dup2 copy keeps the file open on fd, so the FILE itself can be closed.
    std::fclose(file);
}

std::string OutputCapture::Stream::Text() const
{
    FlushAll();
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string OutputCapture::Stream::Restore()
{
    std::string text = Text();
    if (saved >= 0)
    {
        ::dup2(saved, fd);
        ::close(saved);
        saved = -1;
    }
    return text;
}

OutputCapture::OutputCapture()
    : out(STDOUT_FILENO, dir.Path() + "/stdout.txt"), err(STDERR_FILENO, dir.Path() + "/stderr.txt")
{
}

OutputCapture::OutputCapture(HushwaverCore::LogLevel level) : OutputCapture()
{
    // The delegating constructor redirects first, so the level changes only once capture is in
    // place.
    previousLevel = HushwaverCore::Logger::GetInstance().GetLevel();
    HushwaverCore::Logger::GetInstance().SetLevel(level);
}

OutputCapture::~OutputCapture()
{
    // out.saved is -1 once Stop has run; Stop has then already replayed standard error, so nothing
    // is written twice.
    if (out.saved >= 0)
    {
        const std::string outText = out.Restore();
        const std::string errText = err.Restore();
        std::fwrite(outText.data(), 1, outText.size(), stdout);
        std::fwrite(errText.data(), 1, errText.size(), stderr);
        std::fflush(nullptr);
    }
    if (previousLevel)
        HushwaverCore::Logger::GetInstance().SetLevel(*previousLevel);
}

std::string OutputCapture::Out()
{
    return out.Text();
}

std::string OutputCapture::Err()
{
    return err.Text();
}

bool OutputCapture::WaitForOut(const std::string& text, std::chrono::milliseconds timeout)
{
    return WaitUntil([&] { return Out().find(text) != std::string::npos; }, timeout);
}

bool OutputCapture::WaitForErr(const std::string& text, std::chrono::milliseconds timeout)
{
    return WaitUntil([&] { return Err().find(text) != std::string::npos; }, timeout);
}

std::string OutputCapture::Stop()
{
    std::string text = out.Restore();
    const std::string errText = err.Restore();
    std::fwrite(errText.data(), 1, errText.size(), stderr);
    std::fflush(stderr);
    return text;
}

size_t OutputCapture::Occurrences(const std::string& text, const std::string& what)
{
    // Matches do not overlap: counting "aa" gives 2 in "aaaa" and 1 in "aaa".
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
}
} // namespace HushwaverRigs
