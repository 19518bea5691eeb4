#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "rigs/Process.h"

namespace HushwaverTests
{
// Captures what the process writes to standard output (the log) and standard
// error while the object lives; echoes it back when it ends so a failing test
// still shows it.
class OutputCapture
{
public:
    OutputCapture() : out(1), err(2) {}

    std::string Out() { return out.Text(); }
    std::string Err() { return err.Text(); }
    bool WaitForOut(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        return HushwaverRigs::WaitUntil([&] { return Out().find(text) != std::string::npos; }, timeout);
    }
    bool WaitForErr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        return HushwaverRigs::WaitUntil([&] { return Err().find(text) != std::string::npos; }, timeout);
    }
    static size_t Count(const std::string& text, const std::string& what)
    {
        size_t count = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
            ++count;
        return count;
    }

private:
    class Stream
    {
    public:
        explicit Stream(int fd) : fd(fd)
        {
            std::cout.flush();
            std::cerr.flush();
            std::fflush(nullptr);
            if (fd == 1)
                std::setvbuf(stdout, nullptr, _IONBF, 0);
            saved = ::dup(fd);
            if (::pipe2(pipeFds, O_CLOEXEC) != 0)
                throw std::runtime_error("pipe failed");
            ::dup2(pipeFds[1], fd);
            ::close(pipeFds[1]);
            ::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
            // Children started meanwhile may keep the write end open, so the
            // reader does not wait for end-of-file: it drains until told to stop.
            reader = std::thread([this] {
                while (true)
                {
                    bool last = stopping.load();
                    pollfd pfd{pipeFds[0], POLLIN, 0};
                    ::poll(&pfd, 1, 20);
                    Drain();
                    if (last)
                        return;
                }
            });
        }
        ~Stream()
        {
            std::cout.flush();
            std::cerr.flush();
            std::fflush(nullptr);
            ::dup2(saved, fd);
            ::close(saved);
            stopping = true;
            reader.join();
            ::close(pipeFds[0]);
            [[maybe_unused]] ssize_t ignored = ::write(fd, text.data(), text.size());
        }
        // Whatever has been written so far is already in the pipe: take it now.
        std::string Text()
        {
            Drain();
            std::lock_guard lock(mutex);
            return text;
        }

        void Drain()
        {
            std::lock_guard lock(mutex);
            char buffer[4096];
            ssize_t count;
            while ((count = ::read(pipeFds[0], buffer, sizeof(buffer))) > 0)
                text.append(buffer, static_cast<size_t>(count));
        }

    private:
        int fd;
        int saved = -1;
        int pipeFds[2] = {-1, -1};
        std::atomic<bool> stopping{false};
        std::mutex mutex;
        std::string text;
        std::thread reader;
    };

    Stream out;
    Stream err;
};
} // namespace HushwaverTests
