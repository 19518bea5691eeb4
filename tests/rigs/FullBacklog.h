#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace HushwaverRigs
{
// Fills the backlog of a listening Unix socket with connections of our own,
// so a connection attempt to it waits (a non-blocking one answers EAGAIN), as
// one waits while the kernel pages earbuds out of reach. Accept gives way:
// the fillers came first, so it takes them off the backlog, and what waited
// behind them is accepted as usual afterwards. The owner accepts nothing else
// meanwhile.
class FullBacklog
{
public:
    FullBacklog(const std::string& path, int socketType)
    {
        sockaddr_un target{};
        target.sun_family = AF_UNIX;
        std::memcpy(target.sun_path, path.c_str(), std::min(path.size() + 1, sizeof(target.sun_path) - 1));
        while (true)
        {
            const int fd = ::socket(AF_UNIX, socketType | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0)
                return;
            if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) < 0)
            {
                ::close(fd); // EAGAIN: full
                return;
            }
            fillers.push_back(fd);
        }
    }
    ~FullBacklog()
    {
        for (const int fd : fillers)
            ::close(fd);
    }
    FullBacklog(const FullBacklog&) = delete;
    FullBacklog& operator=(const FullBacklog&) = delete;

    bool Full() const { return !fillers.empty(); }

    void GiveWay(int listenFd)
    {
        for (const int fd : fillers)
        {
            const int accepted = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (accepted >= 0)
                ::close(accepted);
            ::close(fd);
        }
        fillers.clear();
    }

private:
    std::vector<int> fillers;
};
} // namespace HushwaverRigs
