#include "relay/ProxyManager.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sstream>
#include <ctime>

#include "log/Logger.h"
#include "reactor/SocketUtils.h"
#include "relay/Proxy.h"

CProxyManager::CProxyManager(CNetworkReactor* reactor, ISocketOp::IFactory* clientFactory,
                             ISocketOp::IFactory* targetFactory)
    : clientFactory(clientFactory),
      targetFactory(targetFactory),
      listenFd(-1),
      serverHandler(reactor, this),
      openConnections(0),
      failedConnections(0),
      totalConnections(0),
      startTime{},
      disposeAction(this),
      reactor(reactor),
      acceptThrottle(reactor)
{
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) != nullptr)
        strftime(startTime, sizeof(startTime), "%b-%d %T", &local);
}

CProxyManager::~CProxyManager()
{
    Stop();
    // Pairs still running or queued end with the process.
    disposeList.clear();
}

bool CProxyManager::Start(CAddress listen, CAddress target, CAddress httpProxy, const std::string& loggerProgram)
{
    if (!loggerProgram.empty() && !externalLogger.SetProgram(loggerProgram))
        return false;
    listenFd = ListenOn(listen);
    if (listenFd < 0)
    {
        g_Logger.Log(LOG_ERROR) << "Error listening at " << AddressToString(listen);
        return false;
    }
    if (!reactor->Add(listenFd, EPOLLIN, &serverHandler))
    {
        g_Logger.Log(LOG_ERROR) << "Failed adding server socket to reactor";
        close(listenFd);
        listenFd = -1;
        return false;
    }
    reactor->AddIdleAction(&disposeAction);
    acceptThrottle.Attach(listenFd, &serverHandler);
    listenAddress = listen;
    targetAddress = target;
    httpProxyAddress = httpProxy;
    return true;
}

void CProxyManager::Stop()
{
    acceptThrottle.Detach();
    if (listenFd >= 0)
    {
        reactor->Remove(listenFd);
        close(listenFd);
        listenFd = -1;
    }
    reactor->RemoveIdleAction(&disposeAction);
}

CAddress CProxyManager::GetBoundAddress() const
{
    CAddress bound;
    sockaddr_in local{};
    socklen_t length = sizeof(local);
    if (listenFd >= 0 && getsockname(listenFd, reinterpret_cast<sockaddr*>(&local), &length) == 0)
    {
        bound.address = local.sin_addr;
        bound.port = ntohs(local.sin_port);
    }
    return bound;
}

void CProxyManager::OnServerEvents(uint32_t mask, bool* endBatch)
{
    if (mask & (EPOLLHUP | EPOLLERR))
    {
        g_Logger.Log(LOG_ERROR) << "Error in server socket";
        *endBatch = true;
        return;
    }
    if (mask & EPOLLIN)
        Accept();
}

namespace
{
// Closes a socket that is either attached to its socket operation (which then owns it) or not
// yet handed over, and deletes the operation.
void Discard(ISocketOp* op, int fd, bool attached)
{
    if (op != nullptr && attached)
        op->Close();
    else if (fd >= 0)
        close(fd);
    delete op;
}
}  // namespace

void CProxyManager::Accept()
{
    CAddress client;
    int sock = AcceptClient(listenFd, &client, true);
    if (sock < 0)
    {
        acceptThrottle.OnResourceShortage(errno);
        return;
    }
    ++totalConnections;

    ISocketOp* clientOp = clientFactory->Create();
    ISocketOp* targetOp = nullptr;
    int tfd = -1;
    bool clientAttached = false;
    bool targetAttached = false;
    const char* failure = "internal error, connection dropped";
    int connectError = 0;
    int need = ISocketOp::OP_NONE;

    do
    {
        if (clientOp == nullptr)
            break;
        clientAttached = true;
        if (clientOp->AttachAccepted(sock, &client, &need) < 0 && need == ISocketOp::OP_NONE)
        {
            failure = "client connection error, connection dropped";
            break;
        }
        int viaProxy = httpProxyAddress.port != 0 ? 1 : 0;
        tfd = ConnectTo(viaProxy ? httpProxyAddress : targetAddress, true);
        if (tfd < 0)
        {
            connectError = errno;
            break;
        }
        targetOp = targetFactory->Create();
        if (targetOp == nullptr)
            break;
        targetAttached = true;
        if (targetOp->AttachConnecting(tfd, &targetAddress, viaProxy, &need) < 0 && need == ISocketOp::OP_NONE)
        {
            // The same failure as a handshake or tunnel that fails after a wait: its reason is
            // logged and it counts as a failed connection. Only the timing differs (the target's
            // answer was already there), and the operator must not see it otherwise.
            g_Logger.Log(LOG_ERROR) << "Error while connecting to " << AddressToString(targetOp->peer) << ": "
                                    << targetOp->GetErrorText();
            OnTargetFailure(&client);
            Discard(targetOp, tfd, targetAttached);
            Discard(clientOp, sock, clientAttached);
            return;
        }
        CProxy* proxy = new CProxy(reactor, this, clientOp, targetOp);
        if (!proxy->Start())
        {
            SendEvent("error", &client, "internal error, connection dropped");
            clientOp->Close();
            targetOp->Close();
            delete proxy;  // deletes both socket operations
            return;
        }
        if (need == ISocketOp::OP_NONE)
            proxy->OnConnected();
        return;
    } while (false);

    SendEvent("error", &client, failure);
    Discard(targetOp, tfd, targetAttached);
    Discard(clientOp, sock, clientAttached);
    // Out of descriptors for the target socket: the next waiting client would meet the same
    // fate at once, so let the backlog wait until descriptors are freed.
    if (connectError != 0)
        acceptThrottle.OnResourceShortage(connectError);
}

void CProxyManager::DisposeFinished()
{
    if (disposeList.empty())
        return;
    // Deleting a pair may log, but never queues another; still, work on a private list so that
    // nothing queued meanwhile could be lost.
    std::list<CProxy*> finished;
    finished.swap(disposeList);
    for (CProxy* proxy : finished)
        delete proxy;
}

void CProxyManager::SendEvent(const char* name, const CAddress* client, const char* message)
{
    CLogEvent event(&externalLogger);
    event.Field("EVENT") << name;
    event.Field("CLIENT") << AddressToString(*client);
    event.Field("TARGET") << AddressToString(targetAddress);
    event.Field("MESSAGE") << message;
    std::ostringstream text;
    text << event;
    g_Logger.Log(LOG_INFO) << "Sending log " << text.str();
    event.Send();
}

void CProxyManager::OnConnect(const CAddress* client)
{
    SendEvent("connect", client, "");
    ++openConnections;
}

void CProxyManager::OnDisconnect(const CAddress* client)
{
    SendEvent("disconnect", client, "");
    --openConnections;
}

void CProxyManager::OnTargetFailure(const CAddress* client)
{
    SendEvent("error", client, "connection to target failed, connection dropped");
    ++failedConnections;
}

void CProxyManager::Dispose(CProxy* proxy)
{
    disposeList.push_back(proxy);
}

void CProxyManager::WriteStatusReport(int socket)
{
    char report[STATUS_REPORT_SIZE];
    int length = snprintf(report, sizeof(report),
                          "Listen address    : %s\nTarget address    : %s\nRunning since     : %s\n"
                          "Open connections  : %lu\nFailed connections: %lu\nTotal connections : %lu\n",
                          AddressToString(listenAddress).c_str(), AddressToString(targetAddress).c_str(), startTime,
                          static_cast<unsigned long>(openConnections), static_cast<unsigned long>(failedConnections),
                          static_cast<unsigned long>(totalConnections));
    if (length < 0)
        return;
    size_t size = std::min(static_cast<size_t>(length), sizeof(report) - 1);
    // One write; a short or failed write is neither retried nor reported.
    ssize_t written = write(socket, report, size);
    (void)written;
}
