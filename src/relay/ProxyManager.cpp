#include "relay/ProxyManager.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <utility>

#include "log/Logger.h"
#include "reactor/SocketUtils.h"
#include "relay/Proxy.h"
#include "relay/ProxyHeader.h"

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
      sweepAction(this),
      reactor(reactor),
      acceptThrottle(reactor),
      halfClose(false),
      proxyProtocol(0)
{
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local) != nullptr)
        strftime(startTime, sizeof(startTime), "%b-%d %T", &local);
}

CProxyManager::~CProxyManager()
{
    Stop();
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

void CProxyManager::SetRelayOptions(bool halfClose, int proxyProtocol)
{
    this->halfClose = halfClose;
    this->proxyProtocol = proxyProtocol;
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
    reactor->RemoveTickAction(&sweepAction);
    finished.clear();
    pairs.clear();
}

CAddress CProxyManager::GetBoundAddress() const
{
    return LocalAddress(listenFd);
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
const char INTERNAL_ERROR[] = "internal error, connection dropped";

// A transport that has not reached a pair: freed at scope exit, its socket closed once it is
// attached. An attached transport owns its socket, and Close is the one call that closes it
// for every kind of transport.
struct CDiscardOp
{
    void operator()(ISocketOp* op) const
    {
        if (op->fd >= 0)
            op->Close();
        delete op;
    }
};
using CLooseOp = std::unique_ptr<ISocketOp, CDiscardOp>;

// A socket not handed to its transport yet, closed at scope exit unless released.
class CLooseSocket
{
public:
    explicit CLooseSocket(int fd) : fd(fd) {}
    ~CLooseSocket()
    {
        if (fd >= 0)
            close(fd);
    }
    CLooseSocket(const CLooseSocket&) = delete;
    CLooseSocket& operator=(const CLooseSocket&) = delete;
    int Get() const { return fd; }
    int Release() { return std::exchange(fd, -1); }

private:
    int fd;
};
}  // namespace

void CProxyManager::Accept()
{
    CAddress client;
    int error = 0;
    CLooseSocket clientSocket(AcceptClient(listenFd, &client, true, &error));
    if (clientSocket.Get() < 0)
        return acceptThrottle.OnResourceShortage(error);
    ++totalConnections;
    CLooseOp clientOp(clientFactory->Create());
    if (clientOp == nullptr)
        return SendEvent("error", &client, INTERNAL_ERROR);
    int need = ISocketOp::OP_NONE;
    if (clientOp->AttachAccepted(clientSocket.Release(), &client, &need) < 0 && need == ISocketOp::OP_NONE)
        return SendEvent("error", &client, "client connection error, connection dropped");
    int viaProxy = httpProxyAddress.port != 0 ? 1 : 0;
    CLooseSocket targetSocket(ConnectTo(viaProxy ? httpProxyAddress : targetAddress, true, &error));
    if (targetSocket.Get() < 0)
    {
        SendEvent("error", &client, INTERNAL_ERROR);
        // Out of descriptors for the target socket: the next waiting client would meet the same
        // fate at once, so let the backlog wait until descriptors are freed.
        return acceptThrottle.OnResourceShortage(error);
    }
    CLooseOp targetOp(targetFactory->Create());
    if (targetOp == nullptr)
        return SendEvent("error", &client, INTERNAL_ERROR);
    if (targetOp->AttachConnecting(targetSocket.Release(), &targetAddress, viaProxy, &need) < 0 &&
        need == ISocketOp::OP_NONE)
    {
        // The same failure as a handshake or tunnel that fails after a wait: its reason is
        // logged and it counts as a failed connection. Only the timing differs (the target's
        // answer was already there), and the operator must not see it otherwise.
        g_Logger.Log(LOG_ERROR) << "Error while connecting to " << AddressToString(targetOp->peer) << ": "
                                << targetOp->GetErrorText();
        return OnTargetFailure(&client);
    }
    StartPair(client, std::unique_ptr<ISocketOp>(clientOp.release()), std::unique_ptr<ISocketOp>(targetOp.release()),
              need == ISocketOp::OP_NONE);
}

void CProxyManager::StartPair(const CAddress& client, std::unique_ptr<ISocketOp> clientOp,
                              std::unique_ptr<ISocketOp> targetOp, bool targetReady)
{
    int clientFd = clientOp->fd;
    std::unique_ptr<CProxy> proxy(new CProxy(reactor, this, std::move(clientOp), std::move(targetOp)));
    if (!proxy->Start())
        return SendEvent("error", &client, INTERNAL_ERROR);
    if (halfClose)
        proxy->EnableHalfClose();
    if (proxyProtocol != 0 && !proxy->SendFirst(ProxyHeader(proxyProtocol, client, LocalAddress(clientFd))))
        return SendEvent("error", &client, INTERNAL_ERROR);
    CProxy* started = proxy.get();
    pairs.emplace(started, std::move(proxy));
    reactor->AddTickAction(&sweepAction);
    if (targetReady)
        started->OnConnected();
}

void CProxyManager::DisposeFinished()
{
    // Deleting a pair may log, but never queues another; still, work on a private list so that
    // nothing queued meanwhile could be lost.
    std::vector<const CProxy*> stopped;
    stopped.swap(finished);
    for (const CProxy* proxy : stopped)
        pairs.erase(proxy);
    if (pairs.empty())
        reactor->RemoveTickAction(&sweepAction);
}

void CProxyManager::SweepIdlePages()
{
    for (auto& pair : pairs)
    {
        pair.second->SweepIdlePages();
        pair.second->OnTick();
    }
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
    finished.push_back(proxy);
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
