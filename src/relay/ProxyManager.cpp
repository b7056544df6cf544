/*
 * Accepts clients on the listening socket, admits them against per-client and total limits, and
 * connects each one to the target, either directly or through an HTTP proxy. When more than one
 * address is known it first runs an address trial. The manager then hands both socket operations
 * to a relay pair that it owns until the pair calls Dispose. Pairs and trials are kept in maps
 * keyed by their own pointer, and their deletion is deferred through stoppedPairs and
 * finishedTrials. After a trial or pair starts or ends, ApplyConnectionLimit pauses or resumes the
 * accept throttle, while SendEvent and the counters report each connect, disconnect and failure.
 */
#include "relay/ProxyManager.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>
#include <utility>

#include "common/EscapedText.h"
#include "log/Logger.h"
#include "reactor/SocketUtils.h"
#include "relay/RelayPair.h"
#include "relay/ProxyHeader.h"

// targetHost and httpProxyHost start out pointing at the manager's own endpoint records, so
// Accept, CurrentTarget and SendEvent can dereference them even before Start has set others.
CProxyManager::CProxyManager(CNetworkReactor* reactor, ISocketOp::IFactory* clientFactory,
                             std::shared_ptr<ISocketOp::IFactory> targetFactory)
    : clientFactory(clientFactory),
      targetFactory(std::move(targetFactory)),
      targetHost(&ownTarget),
      httpProxyHost(&ownHttpProxy),
      listenFd(-1),
      adoptedFd(-1),
      serverHandler(reactor, this),
      limitReachedAt(0),
      eventDetails(false),
      draining(false),
      reusePort(false),
      access(reactor),
      linger(reactor),
      stoppedPairs(reactor),
      finishedTrials(reactor),
      sweepTimer(reactor, [this] { SweepIdlePages(); }),
      externalLogger(reactor),
      reactor(reactor),
      acceptThrottle(reactor),
      heapTrim(reactor, [this] { return HeldConnections(); }),
      halfClose(false),
      proxyProtocol(0)
{
    // startTime is wall-clock seconds from time(), while the other times here come from
    // reactor->Now() in milliseconds.
    counters.startTime = time(nullptr);
}

CProxyManager::~CProxyManager()
{
    // Stopping here closes the listener, pairs, lingering sockets and trials while every member
    // they use still exists.
    Stop();
}

bool CProxyManager::UseLoggerProgram(const std::string& loggerProgram)
{
    // An empty program leaves the external logger as it is and counts as success.
    return loggerProgram.empty() || externalLogger.SetProgram(loggerProgram);
}

bool CProxyManager::Start(CAddress listen, CAddress target, CAddress httpProxy, const std::string& loggerProgram)
{
    // Each fixed address becomes an endpoint with one address, named by its text, owned by the
    // manager.
    ownTarget = CHostEndpoint{AddressText(target), target.port, {target}};
    ownHttpProxy = CHostEndpoint{AddressText(httpProxy), httpProxy.port, {httpProxy}};
    return Start(listen, &ownTarget, &ownHttpProxy, loggerProgram);
}

bool CProxyManager::Start(CAddress listen, const CHostEndpoint* target, const CHostEndpoint* httpProxy,
                          const std::string& loggerProgram)
{
    // The endpoint pointers are replaced only after the logger and the listener succeed, so a
    // failed Start leaves the previous ones in place.
    if (!UseLoggerProgram(loggerProgram))
        return false;
    if (!Listen(listen))
        return false;
    // Lingering sockets are the first descriptors to go when none are left.
    UseDescriptorReserve(&linger);
    targetHost = target;
    httpProxyHost = httpProxy;
    return true;
}

bool CProxyManager::Listen(CAddress listen)
{
    // A configured backlog of zero or less falls back to the system's limit.
    int backlog = limits.listenBacklog > 0 ? limits.listenBacklog : SystemListenLimit();
    if (!acceptThrottle.Listen(&listenFd, &adoptedFd, listen, &serverHandler, backlog, reusePort))
        return false;
    // Accepted clients inherit the probes from the listener.
    if (limits.keepAlive)
        EnableKeepAlive(listenFd);
    listenAddress = listen;
    // With port 0 the system chose one: clients and the status report need the real one.
    if (listen.port == 0)
    {
        listenAddress = GetBoundAddress();
        g_Logger.Log(LOG_INFO) << "Listening on " << AddressToString(listenAddress);
    }
    return true;
}

bool CProxyManager::MoveListener(CAddress listen)
{
    // Without a listener there is nothing to move, and the call fails.
    if (listenFd < 0)
        return false;
    // The clients waiting in the old socket's queue would be reset by its close: they are taken
    // first, as far as the limits let them in.
    pollfd waiting{listenFd, POLLIN, 0};
    // Takes at most MAX_TAKEN_AT_MOVE clients, one per Accept, and stops early once the limit is
    // full, accepting is paused, or a poll with zero timeout finds nothing more waiting.
    for (size_t taken = 0; taken < MAX_TAKEN_AT_MOVE && !acceptThrottle.Full() && !acceptThrottle.Paused() &&
                           poll(&waiting, 1, 0) > 0 && (waiting.revents & POLLIN) != 0;
         ++taken)
        Accept();
    return Listen(listen);
}

void CProxyManager::SetRelayOptions(bool halfClose, int proxyProtocol)
{
    this->halfClose = halfClose;
    this->proxyProtocol = proxyProtocol;
}

void CProxyManager::Reconfigure(std::shared_ptr<ISocketOp::IFactory> newTargetFactory,
                                const CConnectionLimits& newLimits, bool halfClose, int proxyProtocol, bool details,
                                const std::string& loggerProgram)
{
    // Only target operations created afterwards come from the new factory; running pairs keep
    // theirs.
    targetFactory = std::move(newTargetFactory);
    // The listen queue stays as the socket was made.
    int backlog = limits.listenBacklog;
    limits = newLimits;
    limits.listenBacklog = backlog;
    SetRelayOptions(halfClose, proxyProtocol);
    eventDetails = details;
    // Unlike UseLoggerProgram, an empty program here clears the one in use.
    if (loggerProgram.empty())
        externalLogger.ClearProgram();
    else
        externalLogger.SetProgram(loggerProgram);
    // A raised limit can resume a paused listener, and a lowered one can pause it at once.
    ApplyConnectionLimit();
}

void CProxyManager::Stop()
{
    // The descriptor reserve and the listener go first, so nothing new arrives. Deferred deletions
    // queued in stoppedPairs and finishedTrials run before the live maps are cleared.
    UseDescriptorReserve(nullptr);
    acceptThrottle.CloseListener(&listenFd);
    sweepTimer.Clear();
    stoppedPairs.Execute();
    clientSlots.clear();
    pairs.clear();
    linger.CloseAll();
    finishedTrials.Execute();
    trials.clear();
}

void CProxyManager::StopAccepting()
{
    // Running pairs go on; draining only shows up in the counters.
    draining = true;
    acceptThrottle.CloseListener(&listenFd);
}

void CProxyManager::EndPairsInOrder()
{
    // A pair that ends leaves pairs for the deferred delete at once.
    std::vector<CRelayPair*> running;
    // Pointers are copied first because EndInOrder can erase its pair from pairs, which would
    // invalidate an iterator over the map.
    for (auto& pair : pairs)
        running.push_back(pair.second.get());
    for (CRelayPair* pair : running)
        pair->EndInOrder();
}

CAddress CProxyManager::GetBoundAddress() const
{
    return LocalAddress(listenFd);
}

void CProxyManager::OnServerEvents(uint32_t mask)
{
    // An error on the listening socket is only logged and does not accept anything.
    if (mask & (EPOLLHUP | EPOLLERR))
    {
        g_Logger.Log(LOG_ERROR) << "Error in server socket";
        return;
    }
    if (mask & EPOLLIN)
        Accept();
}

namespace
{
const char INTERNAL_ERROR[] = "internal error, connection dropped";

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
    // Returns the descriptor and leaves -1, so the destructor no longer closes it once a transport
    // has taken it.
    int Release() { return std::exchange(fd, -1); }

private:
    int fd;
};
}  // namespace

void CProxyManager::CDiscardOp::operator()(ISocketOp* op) const
{
    // The socket is closed only if the operation still holds one, then the operation is freed;
    // CLooseOp uses this on early returns.
    if (op->fd >= 0)
        op->Close();
    delete op;
}

void CProxyManager::Accept()
{
    CWaitingClient client;
    int error = 0;
    CLooseSocket clientSocket(AcceptSocket(listenFd, &client.address, true, &error));
    if (clientSocket.Get() < 0)
        return acceptThrottle.OnResourceShortage(error);
    // Admit fills client.slot; that slot later moves into clientSlots and is released when Dispose
    // erases it.
    int refusal = access.Admit(client.address, limits.maxConnectionsPerClient, client.slot);
    if (refusal != CClientAccess::REFUSE_NONE)
        return Refuse(clientSocket.Get(), client.address, refusal);
    g_Logger.Log(LOG_INFO) << "New connection from " << AddressToString(client.address);
    // Example: with connectionBase 1000 and 4 earlier connections, this client gets number 1005.
    client.connection = connectionBase + ++counters.totalConnections;
    client.acceptedAtMs = reactor->Now();
    client.op.reset(clientFactory->Create());
    if (client.op == nullptr)
        return DropClient(client, INTERNAL_ERROR);
    int need = ISocketOp::OP_NONE;
    // A negative result fails only when no need is reported; a pending handshake with a need goes
    // on.
    if (client.op->AttachAccepted(clientSocket.Release(), &client.address, &need) < 0 && need == ISocketOp::OP_NONE)
        return DropClient(client, "client connection error, connection dropped");
    // Connections go through the HTTP proxy whenever its port is nonzero, and otherwise straight
    // to the target.
    const CHostEndpoint* via = httpProxyHost->port != 0 ? httpProxyHost : targetHost;
    if (via->addresses.empty() || (via != targetHost && targetHost->addresses.empty()))
    {
        // Counted where the connect would have failed: at the proxy when it is the proxy's name.
        bool proxyName = via->addresses.empty() && via != targetHost;
        const std::string& name = proxyName ? via->name : targetHost->name;
        g_Logger.Log(LOG_ERROR) << "No address known for " << name;
        std::string message = "no address known for " + name + ", connection dropped";
        return OnTargetFailure(&client.address, client.connection,
                               proxyName ? ISocketOp::STAGE_PROXY_CONNECT : ISocketOp::STAGE_TARGET_CONNECT, -1,
                               message.c_str());
    }
    TryAddresses(std::move(client), via->addresses);
}

void CProxyManager::Refuse(int fd, const CAddress& client, int reason)
{
    // On purpose: a refused client learns at once that it was not served, and a scan leaves no
    // socket of ours waiting in TIME_WAIT.
    SetAbortiveClose(fd);
    // Refusals are counted per reason code from Admit.
    ++counters.refusedConnections[reason];
    access.LogRefusal(client, reason, limits.maxConnectionsPerClient);
}

void CProxyManager::TryAddresses(CWaitingClient client, const std::vector<CAddress>& addresses)
{
    // With one address no trial is needed, and -1 tells ConnectPair to open the socket itself.
    if (addresses.size() == 1)
        return ConnectPair(std::move(client), addresses.front(), -1);
    // Example: accepted at 5000 ms with a connect timeout of 10 s gives a due time of 15000 ms;
    // without a timeout it is -1.
    int64_t dueMs = limits.connectTimeout > 0 ? SetupDueMs(client.acceptedAtMs) : -1;
    std::unique_ptr<CAddressTrial> trial(new CAddressTrial(reactor, this, addresses, dueMs));
    CAddressTrial* started = trial.get();
    // Keyed by the trial's pointer, so OnTrialDone can find the waiting client again.
    trials.emplace(started, CTrialEntry{std::move(trial), std::move(client)});
    ApplyConnectionLimit();
    started->Start();
}

void CProxyManager::OnTrialDone(CAddressTrial* trial, const CAddress& address, int fd)
{
    // The trial must still be in trials; the lookup result is used without checking for end.
    auto entry = trials.find(trial);
    CWaitingClient client = std::move(entry->second.client);
    // The trial is handed to finishedTrials instead of being destroyed here, so it outlives this
    // call.
    finishedTrials.Delete(std::move(entry->second.trial));
    trials.erase(entry);
    ConnectPair(std::move(client), address, fd);
    // A client whose set-up failed at once no longer counts toward the limit.
    ApplyConnectionLimit();
}

void CProxyManager::ConnectPair(CWaitingClient client, const CAddress& address, int targetFd)
{
    // viaProxy is passed to AttachConnecting as 1 or 0.
    int viaProxy = httpProxyHost->port != 0 ? 1 : 0;
    int error = 0;
    // A socket from a finished trial is used as it is; otherwise a new connect to address starts
    // here.
    CLooseSocket targetSocket(targetFd >= 0 ? targetFd : ConnectTo(address, true, &error));
    if (targetSocket.Get() < 0)
    {
        DropClient(client, INTERNAL_ERROR);
        // Out of descriptors for the target socket: the next waiting client would meet the same
        // fate at once, so let the backlog wait until descriptors are freed.
        return acceptThrottle.OnResourceShortage(error);
    }
    if (limits.keepAlive)
        EnableKeepAlive(targetSocket.Get());
    // CLooseOp uses CDiscardOp, so an early return closes the operation's socket and frees it.
    CLooseOp targetOp(targetFactory->Create());
    if (targetOp == nullptr)
        return DropClient(client, INTERNAL_ERROR);
    // Through a proxy, the operation is given the target's first address, or its port alone, while
    // the socket itself reaches the proxy.
    CAddress target = viaProxy ? CurrentTarget() : address;
    int need = ISocketOp::OP_NONE;
    if (targetOp->AttachConnecting(targetSocket.Release(), &target, viaProxy, &need) < 0 &&
        need == ISocketOp::OP_NONE)
    {
        // The same failure as a handshake or tunnel that fails after a wait: its reason is
        // logged and it counts as a failed connection. Only the timing differs (the target's
        // answer was already there), and the operator must not see it otherwise.
        g_Logger.Log(LOG_ERROR) << "Error while connecting to " << AddressToString(targetOp->peer) << ": "
                                << targetOp->GetErrorText();
        int proxyStatus = -1;
        int stage = targetOp->GetFailureStage(&proxyStatus);
        return OnTargetFailure(&client.address, client.connection, stage, proxyStatus, nullptr);
    }
    // A need of OP_NONE means the target was ready at once, so StartPair calls OnConnected.
    StartPair(std::move(client), std::unique_ptr<ISocketOp>(targetOp.release()), need == ISocketOp::OP_NONE);
}

std::string CProxyManager::TargetText() const
{
    if (!targetHost->addresses.empty())
        return AddressToString(targetHost->addresses.front());
    // The name is escaped because it is printed as configured.
    return EscapeControlBytes(targetHost->name) + ":" + std::to_string(targetHost->port) + " (not resolved yet)";
}

CAddress CProxyManager::CurrentTarget() const
{
    if (!targetHost->addresses.empty())
        return targetHost->addresses.front();
    // Without resolved addresses, only the port is filled in.
    CAddress portOnly;
    portOnly.port = targetHost->port;
    return portOnly;
}

int64_t CProxyManager::SetupDueMs(int64_t acceptedAtMs) const
{
    // Widening to int64_t before multiplying keeps large timeouts from overflowing an int.
    return acceptedAtMs + int64_t{limits.connectTimeout} * 1000;
}

CAddress CProxyManager::GetHttpProxyAddress() const
{
    // An empty address stands for no proxy, or a proxy whose name has no address yet.
    if (httpProxyHost->port == 0 || httpProxyHost->addresses.empty())
        return CAddress();
    return httpProxyHost->addresses.front();
}

void CProxyManager::StartPair(CWaitingClient client, std::unique_ptr<ISocketOp> targetOp, bool targetReady)
{
    // The descriptor is read before client.op is released into the pair, because the PROXY header
    // needs the local address of the accepted socket.
    int clientFd = client.op->fd;
    CPairOptions options;
    options.connectTimeout = limits.connectTimeout;
    options.setupDueMs = limits.connectTimeout > 0 ? SetupDueMs(client.acceptedAtMs) : -1;
    options.idleTimeout = limits.idleTimeout;
    options.deliveryTimeout = limits.deliveryTimeout;
    options.halfClose = halfClose;
    options.httpProxy = GetHttpProxyAddress();
    options.linger = &linger;
    std::unique_ptr<CRelayPair> pair(new CRelayPair(reactor, this, options,
                                                    std::unique_ptr<ISocketOp>(client.op.release()),
                                                    std::move(targetOp), client.connection, client.acceptedAtMs));
    if (!pair->Start())
        return DropClient(client, INTERNAL_ERROR);
    // ProxyHeader yields version 1 text or version 2 binary from the client's address and the
    // local address; any other nonzero version gives an empty string.
    if (proxyProtocol != 0 && !pair->SendFirst(ProxyHeader(proxyProtocol, client.address, LocalAddress(clientFd))))
        return DropClient(client, INTERNAL_ERROR);
    CRelayPair* started = pair.get();
    // A pair enters the maps only after Start and any SendFirst have succeeded.
    pairs.emplace(started, std::move(pair));
    clientSlots.emplace(started, std::move(client.slot));
    // The first pair arms the sweep timer, and SweepIdlePages re-arms it only while pairs remain.
    if (!sweepTimer.Armed())
        sweepTimer.ArmIn(SWEEP_MS);
    ApplyConnectionLimit();
    heapTrim.Track(HeldConnections());
    // OnConnected runs after the pair is registered, so any call from it back into the manager
    // finds the entry.
    if (targetReady)
        started->OnConnected();
}

void CProxyManager::SweepIdlePages()
{
    for (auto& pair : pairs)
        pair.second->SweepIdlePages();
    if (!pairs.empty())
        sweepTimer.ArmIn(SWEEP_MS);
}

void CProxyManager::DropClient(const CAddress& client, uint32_t connection, const char* message)
{
    // Such a client never became a pair, so no ended pair is attached.
    CEventDetails details{connection, ISocketOp::STAGE_OTHER, nullptr};
    SendEvent("error", &client, message, &details);
}

void CProxyManager::SendEvent(const char* name, const CAddress* client, const char* message,
                              const CEventDetails* details)
{
    CLogEvent event(&externalLogger);
    event.Field("EVENT") << name;
    event.Field("CLIENT") << AddressToString(*client);
    event.Field("TARGET") << AddressToString(CurrentTarget());
    event.Field("MESSAGE") << message;
    // Detail fields are written only when event details are enabled.
    if (eventDetails && details != nullptr)
    {
        event.Field("CONNECTION_ID") << details->connection;
        if (details->ended != nullptr)
        {
            event.Field("BYTES_TO_TARGET") << details->ended->BytesToTarget();
            event.Field("BYTES_TO_CLIENT") << details->ended->BytesToClient();
            // Example: 1.2345 seconds becomes 1234 ms, since the cast truncates.
            event.Field("DURATION_MS") << static_cast<uint64_t>(details->ended->SecondsSinceAccept() * 1000);
            int cause = details->ended->EndCause();
            // A pair with no recorded cause (-1) is reported as END_ERROR.
            event.Field("END_CAUSE") << CRelayCounters::EndCauseName(cause >= 0 ? cause : CRelayCounters::END_ERROR);
        }
        if (details->stage >= 0)
            event.Field("FAILURE_STAGE") << FailureStageName(details->stage);
    }
    std::ostringstream text;
    text << event;
    g_Logger.Log(LOG_INFO) << "Sending log " << text.str();
    event.Send();
}

void CProxyManager::OnConnect(const CRelayPair* pair)
{
    // Stage -1 leaves out the FAILURE_STAGE field.
    CEventDetails details{pair->Id(), -1, nullptr};
    SendEvent("connect", pair->GetClientAddress(), "", &details);
    ++counters.openConnections;
    counters.CountSetup(pair->SecondsSinceAccept());
    int handshake = pair->TargetHandshakeKind();
    if (handshake == ISocketOp::HANDSHAKE_FULL)
        ++counters.fullHandshakes;
    else if (handshake == ISocketOp::HANDSHAKE_RESUMED)
        ++counters.resumedHandshakes;
}

void CProxyManager::OnDisconnect(const CRelayPair* pair)
{
    // Passing the pair adds its byte counts, duration and end cause to the event.
    CEventDetails details{pair->Id(), -1, pair};
    SendEvent("disconnect", pair->GetClientAddress(), "", &details);
    --counters.openConnections;
    // Bytes reach the totals only here; until then GetCounters adds them per running pair.
    counters.bytesToTarget += pair->BytesToTarget();
    counters.bytesToClient += pair->BytesToClient();
    ++counters.endedPairs[pair->EndCause() >= 0 ? pair->EndCause() : CRelayCounters::END_ERROR];
    // A target that refused the client after the handshake: connected and ended as any pair
    // (its "connect" has been sent), and failed in the set-up as well, which the operator counts.
    int status = -1;
    int stage = pair->FailureStage(&status);
    if (stage != ISocketOp::STAGE_OTHER)
        CountFailure(stage, status);
}

void CProxyManager::OnTargetFailure(const CAddress* client, uint32_t connection, int stage, int proxyStatus,
                                    const char* message)
{
    CEventDetails details{connection, stage, nullptr};
    // Callers without their own text get the generic message.
    SendEvent("error", client, message != nullptr ? message : "connection to target failed, connection dropped",
              &details);
    CountFailure(stage, proxyStatus);
}

void CProxyManager::CountFailure(int stage, int proxyStatus)
{
    ++counters.failedConnections;
    ++counters.failuresByStage[stage];
    // Answers are tallied by the proxy's status only for failures at STAGE_PROXY_ANSWER.
    if (stage == ISocketOp::STAGE_PROXY_ANSWER)
        ++counters.proxyAnswers[proxyStatus];
}

CRelayCounters CProxyManager::GetCounters() const
{
    CRelayCounters copy = counters;
    // A pair counts its bytes as it relays them; the manager adds them up once it has ended.
    for (const auto& pair : pairs)
    {
        // Stopped pairs still waiting in the map are skipped; only running pairs add their bytes
        // to the copy.
        if (pair.second->Stopped())
            continue;
        copy.bytesToTarget += pair.second->BytesToTarget();
        copy.bytesToClient += pair.second->BytesToClient();
    }
    copy.acceptPauses = acceptThrottle.Pauses();
    copy.loggerLaunches = externalLogger.Launches();
    copy.loggerFailures = externalLogger.Failures();
    copy.lingeringSockets = linger.Count();
    copy.draining = draining;
    // Example: a limit reached at 10000 ms and read at 12500 ms adds 2500 ms to the copy only,
    // leaving counters unchanged.
    if (acceptThrottle.Full())
        copy.connectionLimitMs += reactor->Now() - limitReachedAt;
    return copy;
}

void CProxyManager::Dispose(CRelayPair* pair)
{
    auto entry = pairs.find(pair);
    // Deletion is deferred through stoppedPairs, so the pair outlives this call; the pair must be
    // registered, since the lookup is not checked.
    stoppedPairs.Delete(std::move(entry->second));
    pairs.erase(entry);
    clientSlots.erase(pair);
    // The pair's descriptors are free, or lingering ones give way when needed.
    acceptThrottle.Retry();
    ApplyConnectionLimit();
    heapTrim.Track(HeldConnections());
}

void CProxyManager::ApplyConnectionLimit()
{
    // A limit a reload has lifted lets a paused listener go on.
    if (limits.maxConnections == 0 && !acceptThrottle.Full())
        return;
    // Example: with a limit of 100, 100 live pairs mean full, while 99 do not.
    bool full = limits.maxConnections != 0 && LivePairs() >= limits.maxConnections;
    // Acting only on a change keeps each pause and resume to one log line.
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
    // The time spent paused is added when accepting resumes.
    counters.connectionLimitMs += reactor->Now() - limitReachedAt;
    g_Logger.Log(LOG_INFO) << "Accepting new connections again";
}
