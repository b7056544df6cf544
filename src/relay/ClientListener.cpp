#include "relay/ClientListener.h"

#include <poll.h>
#include <sys/epoll.h>

#include <utility>

#include "log/Logger.h"
#include "reactor/SocketUtils.h"

CClientListener::CClientListener(CNetworkReactor* reactor, CConnectionEvents* events, CPairSet* pairs)
    : reactor(reactor), events(events), pairs(pairs), access(reactor), listenHandler(reactor, this),
      acceptThrottle(reactor)
{
}

CClientListener::~CClientListener()
{
    Stop();
}

void CClientListener::Apply(const CRelayConfig& config)
{
    limits = config.limits;
    access.Allow(config.allowFrom);
    if (!started)
    {
        listenBacklog = config.limits.listenBacklog;
        reusePort = config.reusePort;
    }
    ApplyConnectionLimit();
}

bool CClientListener::Start(CAddress listen, int passedFd)
{
    adoptedFd = passedFd;
    started = true;
    return Listen(listen);
}

bool CClientListener::Listen(CAddress listen)
{
    int backlog = listenBacklog > 0 ? listenBacklog : SystemListenLimit();
    if (!acceptThrottle.Listen(&listenFd, &adoptedFd, listen, &listenHandler, backlog, reusePort))
        return false;
    // Accepted clients inherit the probes from the listener.
    if (limits.keepAlive)
        EnableKeepAlive(listenFd);
    listenAddress = listen;
    // With port 0 the system chose one: clients and the status report need the real one.
    if (listen.port == 0)
    {
        listenAddress = BoundAddress();
        g_Logger.Log(LOG_INFO) << "Listening on " << AddressToString(listenAddress);
    }
    return true;
}

bool CClientListener::Move(CAddress listen)
{
    if (listenFd < 0)
        return false;
    // The clients waiting in the old socket's queue would be reset by its close: they are taken
    // first, as far as the limits let them in.
    pollfd waiting{listenFd, POLLIN, 0};
    for (size_t taken = 0; taken < MAX_TAKEN_AT_MOVE && !acceptThrottle.Full() && !acceptThrottle.Paused() &&
                           poll(&waiting, 1, 0) > 0 && (waiting.revents & POLLIN) != 0;
         ++taken)
        Accept();
    return Listen(listen);
}

void CClientListener::StopAccepting()
{
    draining = true;
    acceptThrottle.CloseListener(&listenFd);
}

void CClientListener::Stop()
{
    acceptThrottle.CloseListener(&listenFd);
}

CAddress CClientListener::BoundAddress() const
{
    return LocalAddress(listenFd);
}

void CClientListener::OnListenEvents(uint32_t mask)
{
    if (mask & (EPOLLHUP | EPOLLERR))
    {
        g_Logger.Log(LOG_ERROR) << "Error in server socket";
        return;
    }
    if (mask & EPOLLIN)
        Accept();
}

void CClientListener::Accept()
{
    CAcceptedClient client;
    int error = 0;
    client.socket = CLooseSocket(AcceptSocket(listenFd, &client.address, true, &error));
    if (client.socket.Get() < 0)
        return acceptThrottle.OnResourceShortage(error);
    int refusal = access.Admit(client.address, limits.maxConnectionsPerClient, client.slot);
    if (refusal != CClientAccess::REFUSE_NONE)
        return Refuse(client.socket.Get(), client.address, refusal);
    g_Logger.Log(LOG_INFO) << "New connection from " << AddressToString(client.address);
    client.connection = events->Accepted();
    client.acceptedAtMs = reactor->Now();
    pairs->Take(std::move(client));
}

void CClientListener::Refuse(int fd, const CAddress& client, int reason)
{
    // On purpose: a refused client learns at once that it was not served, and a scan leaves no
    // socket of ours waiting in TIME_WAIT.
    SetAbortiveClose(fd);
    events->Refused(reason);
    access.LogRefusal(client, reason, limits.maxConnectionsPerClient);
}

CPairSet::CWatcher CClientListener::Watcher()
{
    return {[this](bool freed) { LiveChanged(freed); },
            [this](int error) { acceptThrottle.OnResourceShortage(error); }};
}

void CClientListener::LiveChanged(bool freed)
{
    if (freed)
        acceptThrottle.Retry();
    ApplyConnectionLimit();
}

void CClientListener::ApplyConnectionLimit()
{
    // A limit a reload has lifted lets a paused listener go on.
    if (limits.maxConnections == 0 && !acceptThrottle.Full())
        return;
    bool full = limits.maxConnections != 0 && pairs->Live() >= limits.maxConnections;
    if (full == acceptThrottle.Full())
        return;
    acceptThrottle.SetFull(full);
    // Once each way, never once per client: waiting clients stay in the listen backlog.
    if (full)
    {
        limitReachedAt = reactor->Now();
        g_Logger.Log(LOG_INFO) << "Connection limit of " << limits.maxConnections << " reached, accepting paused";
        return;
    }
    limitPausedMs += reactor->Now() - limitReachedAt;
    g_Logger.Log(LOG_INFO) << "Accepting new connections again";
}

void CClientListener::FillCounters(CRelayCounters& copy) const
{
    copy.fromOwners.acceptPauses = acceptThrottle.Pauses();
    copy.fromOwners.draining = draining;
    copy.fromOwners.connectionLimitMs = limitPausedMs + (acceptThrottle.Full() ? reactor->Now() - limitReachedAt : 0);
}
