#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

namespace testsupport
{

// A datagram socket that takes the daemon's service notices, as the service manager's does.
// Made in a folder the restricted user can reach, and open to it.
class NotifySocket
{
public:
    explicit NotifySocket(const std::string& path) : path(path), fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                chmod(path.c_str(), 0666) == 0;
    }
    ~NotifySocket()
    {
        if (fd >= 0)
            close(fd);
        unlink(path.c_str());
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // The next notice, or "" when none comes within the deadline.
    std::string Next(std::chrono::milliseconds deadline)
    {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(deadline.count())) <= 0)
            return "";
        char notice[256];
        ssize_t length = recv(fd, notice, sizeof(notice), 0);
        return length > 0 ? std::string(notice, static_cast<size_t>(length)) : "";
    }
    // How many times this notice arrives during the time given.
    int Count(const std::string& wanted, std::chrono::milliseconds during)
    {
        int count = 0;
        auto end = std::chrono::steady_clock::now() + during;
        for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now())
            count += Next(std::chrono::duration_cast<std::chrono::milliseconds>(end - now)) == wanted ? 1 : 0;
        return count;
    }

    const std::string path;
    bool bound = false;

private:
    int fd;
};

}  // namespace testsupport
