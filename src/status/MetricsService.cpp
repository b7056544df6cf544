#include "status/MetricsService.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "log/Logger.h"
#include "reactor/SocketUtils.h"
#include "relay/RelayService.h"

namespace
{
std::string HttpAnswer(const char* status, const char* type, const std::string& body)
{
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string HttpError(const char* status)
{
    return HttpAnswer(status, "text/plain; charset=utf-8", std::string(status) + "\n");
}
}  // namespace

CMetricsService::CMetricsService(CNetworkReactor* reactor)
    : ISocketHandler(reactor), listenSocket(-1), relay(nullptr), slotsFull(false),
      acceptThrottle(reactor)
{
}

CMetricsService::~CMetricsService()
{
    Stop();
}

bool CMetricsService::Start(CAddress address, CRelayService* reportSource, const CBuildInfo& buildInfo)
{
    relay = reportSource;
    build = buildInfo;
    if (clients.empty())
    {
        clients.reserve(MAX_CLIENTS);
        for (int i = 0; i < MAX_CLIENTS; ++i)
            clients.emplace_back(reactor, this);
    }
    return Listen(address);
}

bool CMetricsService::Listen(CAddress address)
{
    if (!acceptThrottle.Listen(&listenSocket, &adoptedFd, address, this))
        return false;
    // A slot freed while the old socket was paused frees this one too.
    slotsFull = false;
    return true;
}

void CMetricsService::Stop()
{
    for (CClient& client : clients)
        CloseClient(client, false);
    StopListening();
}

void CMetricsService::StopListening()
{
    acceptThrottle.CloseListener(&listenSocket);
    if (adoptedFd >= 0)
        close(std::exchange(adoptedFd, -1));
}

CMetricsService::CClient* CMetricsService::FreeSlot()
{
    for (CClient& client : clients)
        if (client.fd < 0)
            return &client;
    return nullptr;
}

void CMetricsService::OnEvents(uint32_t)
{
    CClient* client = FreeSlot();
    if (client == nullptr)
    {
        // Every slot is taken: the next clients wait in the backlog until one is given back.
        slotsFull = reactor->Modify(listenSocket, 0, this);
        return;
    }
    // A scrape every few seconds is no client to log: its line would drown the relay's and
    // spoil counts of client connections made from the log.
    int fd = acceptThrottle.AcceptClient("Metrics service failed to accept client", LOG_DEBUG);
    if (fd < 0)
        return;
    if (!reactor->Add(fd, EPOLLIN, client))
    {
        close(fd);
        return;
    }
    client->fd = fd;
    client->request.clear();
    client->answer.clear();
    client->sent = 0;
    reactor->SetDeadline(client, reactor->Now() + int64_t{CLIENT_SECONDS} * 1000);
}

void CMetricsService::OnClientEvents(CClient& client, uint32_t mask)
{
    if (client.fd < 0)
        return;
    // A client that has hung up can take no answer; left registered it would be reported again
    // and again until its deadline.
    if (mask & (EPOLLERR | EPOLLHUP))
        return CloseClient(client, false);
    if (client.answer.empty())
        ReadRequest(client);
    else if (mask & EPOLLOUT)
        SendAnswer(client);
}

void CMetricsService::ReadRequest(CClient& client)
{
    char chunk[1024];
    size_t room = MAX_REQUEST - client.request.size();
    ssize_t got = read(client.fd, chunk, std::min(room, sizeof(chunk)));
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (got <= 0)
        return CloseClient(client, false);
    client.request.append(chunk, static_cast<size_t>(got));
    bool complete = client.request.find("\r\n\r\n") != std::string::npos ||
                    client.request.find("\n\n") != std::string::npos;
    if (!complete && client.request.size() < MAX_REQUEST)
        return;
    client.answer = Answer(client.request, complete);
    SendAnswer(client);
}

std::string CMetricsService::Answer(const std::string& request, bool complete) const
{
    if (!complete)
        return HttpError("431 Request Header Fields Too Large");
    size_t methodEnd = request.find(' ');
    size_t targetEnd = methodEnd == std::string::npos ? methodEnd : request.find_first_of(" \r\n", methodEnd + 1);
    if (targetEnd == std::string::npos || request[targetEnd] != ' ')
        return HttpError("400 Bad Request");
    std::string target = request.substr(methodEnd + 1, targetEnd - methodEnd - 1);
    // HEAD is GET without the body (RFC 9110, section 9.3.2): the same header, the same length.
    bool head = request.compare(0, methodEnd, "HEAD") == 0;
    if (!head && request.compare(0, methodEnd, "GET") != 0)
        return HttpError("405 Method Not Allowed");
    std::string answer = target.substr(0, target.find('?')) != "/metrics"
                             ? HttpError("404 Not Found")
                             : HttpAnswer("200 OK", "text/plain; version=0.0.4; charset=utf-8",
                                          FormatMetrics(relay->GetCounters(), build));
    return head ? answer.substr(0, answer.find("\r\n\r\n") + 4) : answer;
}

void CMetricsService::SendAnswer(CClient& client)
{
    ssize_t written = write(client.fd, client.answer.data() + client.sent, client.answer.size() - client.sent);
    if (written < 0 && (errno == EAGAIN || errno == EINTR))
        written = 0;
    if (written < 0)
        return CloseClient(client, false);
    client.sent += static_cast<size_t>(written);
    if (client.sent == client.answer.size())
        return CloseClient(client, true);
    // Nothing more is read until the answer has left: a client that sends on meanwhile is cut
    // off by its deadline.
    reactor->Modify(client.fd, EPOLLOUT, &client);
}

void CMetricsService::CloseClient(CClient& client, bool answered)
{
    if (client.fd < 0)
        return;
    reactor->Remove(client.fd);
    reactor->ClearDeadline(&client);
    // What the client sent beyond its request is read before the close, so that the close
    // cannot turn into a reset that spoils the answer on its way.
    if (answered)
        relay->Linger().AddSocket(client.fd);
    else
        close(client.fd);
    client.fd = -1;
    client.request = std::string();
    client.answer = std::string();
    if (slotsFull && listenSocket >= 0)
        slotsFull = !reactor->Modify(listenSocket, EPOLLIN, this);
}
