#include "support/FaultProxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/TestSupport.h"

namespace testsupport
{

namespace
{

const char* const kAnswers[] = {"SSH-2.0-not-a-proxy\r\n\r\n", "HTTP/1.1 200 Conn", ""};
const size_t MAX_REQUEST = 8192;

}  // namespace

FaultProxy::FaultProxy(unsigned short targetPort) : targetPort(targetPort), tunnels(0)
{
    Start();
}

FaultProxy::~FaultProxy()
{
    Stop();
}

void FaultProxy::FailNext(const std::vector<Answer>& answers)
{
    std::lock_guard<std::mutex> guard(lock);
    faults.insert(faults.end(), answers.begin(), answers.end());
}

void FaultProxy::Serve(int fd)
{
    std::string request;
    char chunk[1024];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < MAX_REQUEST)
    {
        ssize_t got = recv(fd, chunk, sizeof(chunk), 0);
        if (got <= 0)
            return;
        request.append(chunk, static_cast<size_t>(got));
    }
    int fault = -1;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!faults.empty())
        {
            fault = faults.front();
            faults.pop_front();
        }
    }
    if (fault < 0)
    {
        Tunnel(fd);
        return;
    }
    const std::string answer = kAnswers[fault];
    SendAll(fd, answer.data(), answer.size());
    shutdown(fd, SHUT_WR);
    // Until the daemon closes its end, so it sees an orderly end of stream.
    while (recv(fd, chunk, sizeof(chunk), 0) > 0)
    {
    }
}

void FaultProxy::Tunnel(int fd)
{
    int upstream = ConnectLoopback(targetPort);
    if (upstream < 0)
        return;
    Track(upstream);
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (SendAll(fd, established.data(), established.size()))
    {
        ++tunnels;
        pollfd ends[2] = {{fd, POLLIN, 0}, {upstream, POLLIN, 0}};
        char chunk[16384];
        bool open = true;
        while (open && !Stopping())
        {
            if (poll(ends, 2, 100) <= 0)
                continue;
            for (int i = 0; i < 2 && open; ++i)
            {
                if (ends[i].revents == 0)
                    continue;
                ssize_t got = recv(ends[i].fd, chunk, sizeof(chunk), MSG_DONTWAIT);
                if (got < 0 && (errno == EAGAIN || errno == EINTR))
                    continue;
                open = got > 0 && SendAll(ends[1 - i].fd, chunk, static_cast<size_t>(got));
            }
        }
    }
    Untrack(upstream);
    close(upstream);
}

}  // namespace testsupport
