#include "support/ScriptedProxy.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "support/TestSupport.h"

namespace testsupport
{

namespace
{

// A relayed connection ends after this long even if neither end closes.
const int RELAY_LIMIT_MS = 30000;

bool SendBytes(int fd, const char* bytes, size_t length)
{
    while (length > 0)
    {
        ssize_t sent = send(fd, bytes, length, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        bytes += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

}  // namespace

ScriptedProxy::ScriptedProxy(const std::string& reply, After after, unsigned short relayPort)
    : reply(reply), after(after), relayPort(relayPort)
{
    Start();
}

ScriptedProxy::~ScriptedProxy()
{
    Stop();
}

std::vector<std::string> ScriptedProxy::Requests() const
{
    std::lock_guard<std::mutex> guard(lock);
    return requests;
}

bool ScriptedProxy::WaitForRequests(size_t count, int timeoutMs) const
{
    return WaitFor([&] { return Requests().size() >= count; }, std::chrono::milliseconds(timeoutMs));
}

void ScriptedProxy::Serve(int fd)
{
    std::string received;
    size_t headerEnd;
    char chunk[4096];
    while ((headerEnd = received.find("\r\n\r\n")) == std::string::npos)
    {
        ssize_t got = recv(fd, chunk, sizeof(chunk), 0);
        if (got <= 0)
            return;
        received.append(chunk, static_cast<size_t>(got));
    }
    size_t connection;
    {
        std::lock_guard<std::mutex> guard(lock);
        connection = requests.size();
        requests.push_back(received.substr(0, headerEnd + 4));
        tunnelReads.emplace_back();
    }
    if (!reply.empty() && !SendBytes(fd, reply.data(), reply.size()))
        return;
    if (after == RELAY)
        Relay(fd, received.substr(headerEnd + 4), connection);
    else if (after == RESET)
    {
        // A zero linger time makes the close that follows send a reset instead of a FIN.
        linger abort{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    }
    else if (after == HOLD)
        while (recv(fd, chunk, sizeof(chunk), 0) > 0)
        {
        }
}

std::vector<std::vector<std::string>> ScriptedProxy::TunnelReads() const
{
    std::lock_guard<std::mutex> guard(lock);
    return tunnelReads;
}

void ScriptedProxy::RecordRead(size_t connection, const char* bytes, size_t length)
{
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::string>& reads = tunnelReads[connection];
    if (length > 0 && reads.size() < RECORDED_READS)
        reads.emplace_back(bytes, length);
}

void ScriptedProxy::Relay(int fd, const std::string& early, size_t connection)
{
    int upstream = ConnectLoopback(relayPort);
    if (upstream < 0)
        return;
    Track(upstream);
    SetTimeouts(upstream);
    int ends[2] = {fd, upstream};
    bool open[2] = {true, true};
    RecordRead(connection, early.data(), early.size());
    bool ok = SendBytes(upstream, early.data(), early.size());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(RELAY_LIMIT_MS);
    // Half-closes are passed on, so a TLS close_notify followed by an end of stream arrives
    // as it was sent.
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
            if (got > 0 && i == 0)
                RecordRead(connection, chunk, static_cast<size_t>(got));
            if (got > 0)
                ok = SendBytes(ends[1 - i], chunk, static_cast<size_t>(got));
            else if (got == 0 || (errno != EAGAIN && errno != EINTR))
            {
                open[i] = false;
                shutdown(ends[1 - i], SHUT_WR);
            }
        }
    }
    Untrack(upstream);
    close(upstream);
}

}  // namespace testsupport
