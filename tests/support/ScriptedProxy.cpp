/*
 * Serves one scripted CONNECT exchange per accepted connection: read the header, record it, send
 * the fixed reply, then act as told. Each recorded request gets a matching tunnelReads entry at
 * the same index, and the lock lets the test read both while connections are being served.
 */
#include "support/ScriptedProxy.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "support/TestSupport.h"

namespace testsupport
{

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
    // A connection that closes or fails before the header's end is dropped without recording
    // anything.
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
        // Added under the same lock as the request, so RecordRead can index this connection's
        // entry.
        tunnelReads.emplace_back();
    }
    if (!reply.empty() && !SendAll(fd, reply.data(), reply.size()))
        return;
    if (after == RELAY)
    {
        std::string early = received.substr(headerEnd + 4);
        auto record = [this, connection](const char* bytes, size_t length) { RecordRead(connection, bytes, length); };
        // Bytes that arrived with the header are forwarded first and recorded as the first read.
        RelayTo(
            fd, relayPort,
            [&](int upstream) {
                record(early.data(), early.size());
                return SendAll(upstream, early.data(), early.size());
            },
            record);
    }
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
    // Empty reads are not kept, and at most RECORDED_READS reads are kept per connection.
    if (length > 0 && reads.size() < RECORDED_READS)
        reads.emplace_back(bytes, length);
}

}  // namespace testsupport
