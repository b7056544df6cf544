#include "support/LoopbackServer.h"

#include "support/SigpipeGuard.h"
#include "support/TestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace testsupport
{

namespace
{

// A stuck peer can hold a connection thread at most this long per blocking call.
const int IO_TIMEOUT_SECONDS = 10;
// Bounds a test that connects in a loop; far above what any one test needs.
const int MAX_CONNECTIONS = 256;
// A relayed connection ends after this long even if neither end closes.
const int RELAY_LIMIT_MS = 30000;

}  // namespace

LoopbackServer::LoopbackServer(const char* host, unsigned short wanted, int backlog)
    : listenFd(-1), port(0), stopping(false), accepted(0), maxConnections(MAX_CONNECTIONS)
{
    listenFd = ListenLoopback(&port, backlog, host, wanted);
    if (listenFd < 0)
        throw std::runtime_error(std::string("test server cannot listen on ") + host);
}

LoopbackServer::~LoopbackServer()
{
    Stop();
    close(listenFd);
}

void LoopbackServer::Start()
{
    acceptor = std::thread(&LoopbackServer::AcceptLoop, this);
}

void LoopbackServer::Stop()
{
    if (stopping.exchange(true))
        return;
    if (acceptor.joinable())
        acceptor.join();
    std::vector<std::thread> running;
    {
        std::lock_guard<std::mutex> guard(lock);
        // Wakes every blocking call; each connection thread then closes its own descriptors.
        for (int fd : tracked)
            shutdown(fd, SHUT_RDWR);
        running.swap(workers);
    }
    for (std::thread& worker : running)
        worker.join();
}

void LoopbackServer::SetTimeouts(int fd)
{
    timeval timeout{IO_TIMEOUT_SECONDS, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
}

void LoopbackServer::Track(int fd)
{
    std::lock_guard<std::mutex> guard(lock);
    tracked.push_back(fd);
    // Stop may have swept the list already; this socket must not outlive it unnoticed.
    if (stopping)
        shutdown(fd, SHUT_RDWR);
}

void LoopbackServer::Untrack(int fd)
{
    // Out of the list before close, so Stop never shuts down a reused descriptor number.
    std::lock_guard<std::mutex> guard(lock);
    tracked.erase(std::find(tracked.begin(), tracked.end(), fd));
}

void LoopbackServer::AcceptLoop()
{
    while (!stopping && accepted < maxConnections)
    {
        // Short polls so that Stop is noticed soon without closing the listener under accept.
        pollfd waiting{listenFd, POLLIN, 0};
        if (poll(&waiting, 1, 50) <= 0)
            continue;
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        SetTimeouts(fd);
        ++accepted;
        Track(fd);
        std::lock_guard<std::mutex> guard(lock);
        workers.emplace_back(&LoopbackServer::RunConnection, this, fd);
    }
}

void LoopbackServer::RunConnection(int fd)
{
    BlockSigpipeInThisThread();
    Serve(fd);
    Untrack(fd);
    close(fd);
}

bool LoopbackServer::RelayTo(int fd, unsigned short upstreamPort, const std::function<bool(int upstream)>& ready,
                             const std::function<void(const char*, size_t)>& onClientBytes)
{
    int upstream = ConnectLoopback(upstreamPort);
    if (upstream < 0)
        return false;
    Track(upstream);
    SetTimeouts(upstream);
    int ends[2] = {fd, upstream};
    bool open[2] = {true, true};
    bool ok = ready(upstream);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(RELAY_LIMIT_MS);
    while (ok && (open[0] || open[1]) && !Stopping() && std::chrono::steady_clock::now() < deadline)
    {
        pollfd waiting[2] = {{ends[0], static_cast<short>(open[0] ? POLLIN : 0), 0},
                             {ends[1], static_cast<short>(open[1] ? POLLIN : 0), 0}};
        if (poll(waiting, 2, 50) < 0)
            break;
        for (int i = 0; i < 2 && ok; ++i)
        {
            if (!open[i] || waiting[i].revents == 0)
                continue;
            char chunk[16384];
            ssize_t got = recv(ends[i], chunk, sizeof(chunk), MSG_DONTWAIT);
            if (got > 0 && i == 0 && onClientBytes)
                onClientBytes(chunk, static_cast<size_t>(got));
            if (got > 0)
                ok = SendAll(ends[1 - i], chunk, static_cast<size_t>(got));
            else if (got == 0 || (errno != EAGAIN && errno != EINTR))
            {
                open[i] = false;
                shutdown(ends[1 - i], SHUT_WR);
            }
        }
    }
    Untrack(upstream);
    close(upstream);
    return true;
}

}  // namespace testsupport
