/*
 * Points standard output at a pipe whose read end never blocks, so a test can drain the pipe or
 * fill it until writers have to wait.
 */
#include "rigs/OutputPipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "rigs/Process.h"

namespace HushwaverRigs
{
OutputPipe::OutputPipe()
{
    std::fflush(nullptr);
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw std::runtime_error("OutputPipe: pipe failed");
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    // The old standard output is kept for the destructor to put back. stdout is made unbuffered so
    // each write reaches the pipe at once.
    saved = ::dup(STDOUT_FILENO);
    ::dup2(ends[1], STDOUT_FILENO);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
}

OutputPipe::~OutputPipe()
{
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ::close(ends[0]);
    ::close(ends[1]);
}

void OutputPipe::Fill()
{
    ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
    const std::string block(4096, 'x');
    // Whole 4096-byte blocks stop fitting before the pipe is full, so single bytes top it up. The
    // write end then blocks again, so the next write waits.
    for (size_t size : {block.size(), size_t{1}})
        while (::write(ends[1], block.data(), size) > 0)
        {
        }
    ::fcntl(ends[1], F_SETFL, 0);
}

std::string OutputPipe::Drain()
{
    std::string text;
    char buffer[4096];
    ssize_t n;
    // The write end is still open, so an empty pipe gives -1 (EAGAIN) rather than 0, which ends
    // the loop.
    while ((n = ::read(ends[0], buffer, sizeof(buffer))) > 0)
        text.append(buffer, static_cast<size_t>(n));
    return text;
}

std::string OutputPipe::DrainUntil(const std::string& text, std::chrono::milliseconds timeout)
{
    std::string out;
    WaitUntil(
        [&] {
            out += Drain();
            return out.find(text) != std::string::npos;
        },
        timeout);
    return out;
}
} // namespace HushwaverRigs
