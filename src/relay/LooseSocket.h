#pragma once

#include <unistd.h>

#include <utility>

// A socket not handed to its transport yet: closed when its holder goes, unless released.
// Moves with the client from the accept to the transport that takes it.
class CLooseSocket
{
public:
    explicit CLooseSocket(int fd = -1) : fd(fd) {}
    ~CLooseSocket()
    {
        if (fd >= 0)
            close(fd);
    }
    CLooseSocket(CLooseSocket&& other) noexcept : fd(other.Release()) {}
    CLooseSocket& operator=(CLooseSocket&& other) noexcept
    {
        std::swap(fd, other.fd);
        return *this;
    }
    CLooseSocket(const CLooseSocket&) = delete;
    CLooseSocket& operator=(const CLooseSocket&) = delete;

    int Get() const { return fd; }
    int Release() { return std::exchange(fd, -1); }

private:
    int fd;
};
