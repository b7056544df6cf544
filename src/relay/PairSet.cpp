/*
 * Carries each admitted client from its transport to a running CRelayPair. Take attaches the
 * client transport. TryAddresses then connects at once to a single address, or runs a
 * CAddressTrial that calls OnTrialDone. ConnectPair and AttachTarget build the target transport,
 * and StartPair stores the pair. Pairs report through pairOwner to PairConnected and PairEnded.
 * Ended pairs and finished trials are freed through deferred deletes, because they report from
 * inside their own handlers. Every change in the count goes to the watcher and to the heap trim.
 */
#include "relay/PairSet.h"

#include <utility>
#include <vector>

#include "common/EscapedText.h"
#include "log/Logger.h"
#include "reactor/SocketUtils.h"
#include "relay/ProxyProtocolHeader.h"

namespace
{
// The one drop message for failures inside the relay itself: a transport that could not be made, a
// target socket that could not be opened, or a pair that would not start.
const char INTERNAL_ERROR[] = "internal error, connection dropped";
}  // namespace

CPairSet::CPairSet(CNetworkReactor* reactor, ISocketOp::IFactory* clientFactory, const CHostEndpoint* target,
                   const CHostEndpoint* httpProxy, CConnectionEvents* events, CWatcher watcher)
    : reactor(reactor),
      clientFactory(clientFactory),
      targetHost(target),
      httpProxyHost(httpProxy),
      events(events),
      watcher(std::move(watcher)),
      pairOwner{[this](CRelayPair* pair) { PairConnected(pair); },
                [this](CRelayPair* pair, const CPairEnd& end) { PairEnded(pair, end); }},
      linger(reactor),
      stoppedPairs(reactor),
      finishedTrials(reactor),
      sweepTimer(reactor, [this] { SweepIdlePages(); }),
      heapTrim(reactor, [this] { return HeldConnections(); })
{
}

CPairSet::~CPairSet()
{
    Stop();
}

void CPairSet::Apply(const CRelayConfig& newConfig)
{
    config = newConfig;
}

void CPairSet::Start()
{
    UseDescriptorReserve(&linger);
}

void CPairSet::Stop()
{
    // The linger set stops serving as descriptor reserve before it is emptied below.
    UseDescriptorReserve(nullptr);
    sweepTimer.Clear();
    // The deferred deletes run now, since no later batch will run them.
    stoppedPairs.Execute();
    clientSlots.clear();
    pairs.clear();
    // Runs after pairs.clear, so sockets that deleted pairs left lingering are closed as well.
    linger.CloseAll();
    finishedTrials.Execute();
    trials.clear();
}

void CPairSet::EndAllInOrder()
{
    // A pair that ends leaves pairs for the deferred delete at once.
    std::vector<CRelayPair*> running;
    for (auto& pair : pairs)
        running.push_back(pair.second.get());
    // The copy keeps the erase in PairEnded from invalidating the loop over pairs.
    for (CRelayPair* pair : running)
        pair->EndInOrder();
}

void CPairSet::CDiscardOp::operator()(ISocketOp* op) const
{
    // Only an attached transport has a descriptor; a transport that was never attached is just
    // deleted.
    if (op->fd >= 0)
        op->Close();
    delete op;
}

void CPairSet::Take(CAcceptedClient accepted)
{
    CWaitingClient client{accepted.address, CLooseOp(clientFactory->Create()), accepted.connection,
                          accepted.acceptedAtMs, std::move(accepted.slot)};
    // The accepted socket was not released, so it closes when accepted goes out of scope.
    if (client.op == nullptr)
        return events->Dropped(client.address, client.connection, INTERNAL_ERROR);
    int need = ISocketOp::OP_NONE;
    // A negative result with a need set is a handshake that waits, not a failure.
    if (client.op->AttachAccepted(accepted.socket.Release(), &client.address, &need) < 0 && need == ISocketOp::OP_NONE)
        return events->Dropped(client.address, client.connection, "client connection error, connection dropped");
    // With an HTTP proxy (port nonzero) the socket goes to the proxy's addresses, but the target's
    // addresses must still be known for AttachTarget.
    const CHostEndpoint* via = httpProxyHost->port != 0 ? httpProxyHost : targetHost;
    if (via->addresses.empty() || targetHost->addresses.empty())
        return FailUnresolved(client);
    TryAddresses(std::move(client), via->addresses);
}

void CPairSet::FailUnresolved(const CWaitingClient& client)
{
    // The proxy's name is blamed only when a proxy is configured and it is the proxy that has no
    // address; otherwise the target's name is.
    bool proxyName = httpProxyHost->port != 0 && httpProxyHost->addresses.empty();
    const std::string& name = proxyName ? httpProxyHost->name : targetHost->name;
    g_Logger.Log(LOG_ERROR) << "No address known for " << name;
    std::string message = "no address known for " + name + ", connection dropped";
    events->SetupFailed(client.address, client.connection,
                        proxyName ? ISocketOp::STAGE_PROXY_CONNECT : ISocketOp::STAGE_TARGET_CONNECT, -1,
                        message.c_str());
}

void CPairSet::TryAddresses(CWaitingClient client, const std::vector<CAddress>& addresses)
{
    // One address needs no trial; -1 lets ConnectPair start the connect itself.
    if (addresses.size() == 1)
        return ConnectPair(std::move(client), addresses.front(), -1);
    // The trial's deadline is the same set-up deadline the pair would get; -1 without
    // ConnectTimeout.
    std::unique_ptr<CAddressTrial> trial(new CAddressTrial(reactor, this, addresses, SetupDueMs(client.acceptedAtMs)));
    CAddressTrial* started = trial.get();
    trials.emplace(started, CTrialEntry{std::move(trial), std::move(client)});
    // A client in a trial counts in Live, so the watcher hears of it.
    watcher.liveChanged(false);
    started->Start();
}

void CPairSet::OnTrialDone(CAddressTrial* trial, const CAddress& address, int fd)
{
    auto entry = trials.find(trial);
    // The client is moved out before the entry is erased.
    CWaitingClient client = std::move(entry->second.client);
    finishedTrials.Delete(std::move(entry->second.trial));
    trials.erase(entry);
    ConnectPair(std::move(client), address, fd);
    // A client whose set-up failed at once no longer counts toward the limit.
    watcher.liveChanged(false);
}

void CPairSet::ConnectPair(CWaitingClient client, const CAddress& address, int targetFd)
{
    int error = 0;
    // Any early return below closes the socket through CLooseSocket.
    CLooseSocket targetSocket(targetFd >= 0 ? targetFd : ConnectTo(address, true, &error));
    if (targetSocket.Get() < 0)
    {
        events->Dropped(client.address, client.connection, INTERNAL_ERROR);
        // Out of descriptors for the target socket: the next waiting client would meet the same
        // fate at once, so let the backlog wait until descriptors are freed.
        return watcher.shortage(error);
    }
    if (config.limits.keepAlive)
        EnableKeepAlive(targetSocket.Get());
    int need = ISocketOp::OP_NONE;
    CLooseOp targetOp = AttachTarget(client, address, std::move(targetSocket), &need);
    if (targetOp != nullptr)
        StartPair(std::move(client), std::unique_ptr<ISocketOp>(targetOp.release()), need == ISocketOp::OP_NONE);
}

CPairSet::CLooseOp CPairSet::AttachTarget(const CWaitingClient& client, const CAddress& address,
                                          CLooseSocket socket, int* need)
{
    CLooseOp targetOp(config.targetFactory->Create());
    if (targetOp == nullptr)
    {
        events->Dropped(client.address, client.connection, INTERNAL_ERROR);
        return nullptr;
    }
    int viaProxy = httpProxyHost->port != 0 ? 1 : 0;
    // Through a proxy, the transport is given the target's current address while the socket itself
    // reaches the proxy at address.
    CAddress target = viaProxy ? targetHost->Current() : address;
    // The target learns whom the connection comes from before any byte of the client's.
    if (config.proxyProtocol != 0)
        targetOp->SendOnConnect(ProxyProtocolHeader(config.proxyProtocol, client.address, LocalAddress(client.op->fd)));
    if (targetOp->AttachConnecting(socket.Release(), &target, viaProxy, need) >= 0 || *need != ISocketOp::OP_NONE)
        return targetOp;
    // The same failure as a handshake or tunnel that fails after a wait: its reason is logged
    // and it counts as a failed connection. Only the timing differs (the target's answer was
    // already there), and the operator must not see it otherwise.
    g_Logger.Log(LOG_ERROR) << "Error while connecting to " << AddressToString(targetOp->peer) << ": "
                            << targetOp->GetErrorText();
    int proxyStatus = -1;
    int stage = targetOp->GetFailureStage(&proxyStatus);
    // The message is null because the reason was logged just above.
    events->SetupFailed(client.address, client.connection, stage, proxyStatus, nullptr);
    return nullptr;
}

void CPairSet::StartPair(CWaitingClient client, std::unique_ptr<ISocketOp> targetOp, bool targetReady)
{
    // Options come from the config at creation, so a later Apply leaves a running pair as it is.
    CPairOptions options;
    options.connectTimeout = config.limits.connectTimeout;
    options.setupDueMs = SetupDueMs(client.acceptedAtMs);
    options.idleTimeout = config.limits.idleTimeout;
    options.deliveryTimeout = config.limits.deliveryTimeout;
    options.halfClose = config.halfClose;
    options.httpProxy = HttpProxyAddress();
    options.linger = &linger;
    std::unique_ptr<CRelayPair> pair(new CRelayPair(reactor, &pairOwner, options,
                                                    std::unique_ptr<ISocketOp>(client.op.release()),
                                                    std::move(targetOp), client.connection, client.acceptedAtMs));
    if (!pair->Start())
        return events->Dropped(client.address, client.connection, INTERNAL_ERROR);
    CRelayPair* started = pair.get();
    pairs.emplace(started, std::move(pair));
    // The client's slot is kept as long as its pair runs and is erased in PairEnded.
    clientSlots.emplace(started, std::move(client.slot));
    // Only the first pair arms the sweep; SweepIdlePages stops re-arming once no pair remains.
    if (!sweepTimer.Armed())
        sweepTimer.ArmIn(SWEEP_MS);
    // This comes after the emplace, so Live and HeldConnections count the new pair.
    CountChanged(false);
    if (targetReady)
        started->OnConnected();
}

void CPairSet::PairConnected(CRelayPair* pair)
{
    events->Connected(*pair);
}

void CPairSet::PairEnded(CRelayPair* pair, const CPairEnd& end)
{
    // The events hear of the end while the pair is still whole; deletion waits for the batch's
    // end.
    events->Ended(*pair, end);
    auto entry = pairs.find(pair);
    stoppedPairs.Delete(std::move(entry->second));
    pairs.erase(entry);
    clientSlots.erase(pair);
    // The pair's descriptors are free, or lingering ones give way when needed.
    CountChanged(true);
}

void CPairSet::CountChanged(bool freed)
{
    watcher.liveChanged(freed);
    // The trim watches lingering sockets too, since they still hold memory.
    heapTrim.Track(HeldConnections());
}

int64_t CPairSet::SetupDueMs(int64_t acceptedAtMs) const
{
    if (config.limits.connectTimeout == 0)
        return -1;
    // ConnectTimeout in seconds: with 10 s and a client accepted at 5000 ms, the deadline is
    // 15000. The int64_t conversion keeps the multiplication from overflowing.
    return acceptedAtMs + int64_t{config.limits.connectTimeout} * 1000;
}

CAddress CPairSet::HttpProxyAddress() const
{
    if (httpProxyHost->port == 0 || httpProxyHost->addresses.empty())
        return CAddress();
    return httpProxyHost->addresses.front();
}

std::string CPairSet::TargetText() const
{
    if (!targetHost->addresses.empty())
        return AddressToString(targetHost->addresses.front());
    // Control bytes in the configured name are escaped before they reach the status text.
    return EscapeControlBytes(targetHost->name) + ":" + std::to_string(targetHost->port) + " (not resolved yet)";
}

void CPairSet::SweepIdlePages()
{
    for (auto& pair : pairs)
        pair.second->SweepIdlePages();
    if (!pairs.empty())
        sweepTimer.ArmIn(SWEEP_MS);
}

void CPairSet::FillCounters(CRelayCounters& copy) const
{
    // A pair counts its bytes as it relays them; the events add them up once it has ended.
    for (const auto& pair : pairs)
    {
        // Stopped pairs wait in pairs only until the batch ends, and their bytes are already the
        // events' to count.
        if (pair.second->Stopped())
            continue;
        copy.bytesToTarget += pair.second->BytesToTarget();
        copy.bytesToClient += pair.second->BytesToClient();
    }
    copy.fromOwners.lingeringSockets = linger.Count();
}
