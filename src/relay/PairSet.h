#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/Address.h"
#include "connect/AddressTrial.h"
#include "reactor/DeadlineTimer.h"
#include "reactor/NetworkReactor.h"
#include "relay/ClientAccess.h"
#include "relay/ConnectionEvents.h"
#include "relay/HeapTrim.h"
#include "relay/LooseSocket.h"
#include "relay/RelayConfig.h"
#include "relay/RelayCounters.h"
#include "relay/RelayPair.h"
#include "socketop/LingerSet.h"
#include "socketop/SocketOp.h"

// A client the listener has admitted, on its way to a pair.
struct CAcceptedClient
{
    CLooseSocket socket;
    CAddress address;
    uint32_t connection = 0;    // the number all its events carry
    int64_t acceptedAtMs = 0;   // reactor time; its set-up is measured from here
    CClientAccess::CSlot slot;  // its place in its address group's count
};

// The relay's connections from an admitted client on: tries the target's (or the HTTP proxy's)
// addresses, connects, builds and starts a CRelayPair, owns every pair until it is freed after
// the batch in which it ended, and ends them all in order when a drain is over. Holds the
// linger set in which ended sides wait for their peers, gives idle buffers' pages back and
// trims the heap after a peak. Reports every outcome to the connection events, and tells its
// watcher (the listener) when the clients on their way change in number.
// A member of the relay service; the client factory, the hosts, the events and the watcher are
// borrowed and outlive it. The target factory is shared (CRelayConfig).
class CPairSet : private CAddressTrial::IOwner
{
public:
    // Told of what the admission of clients depends on; callables, so that the pair set
    // names nothing of the listener's.
    struct CWatcher
    {
        // The clients on their way changed in number; freed: a pair's descriptors were given back.
        std::function<void(bool freed)> liveChanged;
        // A socket for a client could not be made for error: descriptors may have run out.
        std::function<void(int error)> shortage;
    };

    CPairSet(CNetworkReactor* reactor, ISocketOp::IFactory* clientFactory, const CHostEndpoint* target,
             const CHostEndpoint* httpProxy, CConnectionEvents* events, CWatcher watcher);
    ~CPairSet();
    CPairSet(const CPairSet&) = delete;
    CPairSet& operator=(const CPairSet&) = delete;

    // The pairs made from now on take these; the open ones keep what they started with.
    void Apply(const CRelayConfig& config);
    // Lingering sockets become the first descriptors to go when none are left.
    void Start();
    // Frees every pair, open or stopped, and resets what lingers. Open pairs are closed without
    // their events: the daemon ends, not the connections. Never called from a pair's handler.
    void Stop();
    // Takes an admitted client toward the target; its events follow, whatever becomes of it.
    void Take(CAcceptedClient client);
    // Clients on their way to the target, connecting or connected: pairs that have not stopped
    // and clients still trying a host's addresses.
    size_t Live() const { return pairs.size() + trials.size(); }
    // No client on its way, and no socket lingering.
    bool Drained() const { return Live() == 0 && linger.Count() == 0; }
    // Ends every running pair in order, as an idle pair ends.
    void EndAllInOrder();
    // Where the pairs, and the status and metrics answers, end their connections in order.
    CLingerSet& Linger() { return linger; }
    // The target as the status report shows it: its first address, or while it has none its
    // name and port followed by " (not resolved yet)".
    std::string TargetText() const;
    // The bytes of the pairs still relaying, and the lingering sockets, into a copy of the counters.
    void FillCounters(CRelayCounters& copy) const;

private:
    // A transport that has not reached a pair: freed with it, its socket closed once it is
    // attached. An attached transport owns its socket, and Close is the one call that closes it
    // for every kind of transport.
    struct CDiscardOp
    {
        void operator()(ISocketOp* op) const;
    };
    using CLooseOp = std::unique_ptr<ISocketOp, CDiscardOp>;

    // An admitted client with its transport: what each try of an address carries along.
    struct CWaitingClient
    {
        CAddress address;
        CLooseOp op;
        uint32_t connection = 0;
        int64_t acceptedAtMs = 0;
        CClientAccess::CSlot slot;
    };

    // What the pairs report (pairOwner).
    void PairConnected(CRelayPair* pair);
    void PairEnded(CRelayPair* pair, const CPairEnd& end);
    // No address is known for the host the client must reach: a failure where the connect
    // would have failed, at the proxy when it is the proxy's name.
    void FailUnresolved(const CWaitingClient& client);
    // Connects to a host's only address, or tries its several addresses in a CAddressTrial.
    void TryAddresses(CWaitingClient client, const std::vector<CAddress>& addresses);
    void OnTrialDone(CAddressTrial* trial, const CAddress& address, int fd) override;
    // Builds the pair on a socket connected or connecting to address (the target or the HTTP
    // proxy); targetFd -1: the connect to address starts here.
    void ConnectPair(CWaitingClient client, const CAddress& address, int targetFd);
    // A target transport attached to the socket; null after its failure has been reported.
    CLooseOp AttachTarget(const CWaitingClient& client, const CAddress& address, CLooseSocket socket, int* need);
    // Starts a pair of attached transports and keeps it; targetReady: the target's attach is done.
    void StartPair(CWaitingClient client, std::unique_ptr<ISocketOp> targetOp, bool targetReady);
    // The reactor time at which the set-up of a client accepted at acceptedAtMs must have
    // ended; -1 without ConnectTimeout.
    int64_t SetupDueMs(int64_t acceptedAtMs) const;
    // The HTTP proxy's first address; port 0 without an HTTP proxy.
    CAddress HttpProxyAddress() const;
    void SweepIdlePages();
    // What holds memory of the relay's: the clients on their way and the lingering sockets.
    size_t HeldConnections() const { return Live() + linger.Count(); }
    // The count of clients on their way changed: the watcher hears of it, the heap is watched.
    void CountChanged(bool freed);

    CNetworkReactor* reactor;
    ISocketOp::IFactory* clientFactory;
    const CHostEndpoint* targetHost;
    const CHostEndpoint* httpProxyHost;
    CConnectionEvents* events;
    CWatcher watcher;
    CPairOwner pairOwner;  // the record every pair reports through
    CRelayConfig config;
    // Declared before the pairs: a pair deleted while it runs aborts its sides, and lingering
    // sockets outlive the pairs that handed them over.
    CLingerSet linger;
    std::unordered_map<const CRelayPair*, std::unique_ptr<CRelayPair>> pairs;  // running
    // Pairs that stopped, freed after the batch: a pair stops inside its own handler.
    CDeferredDelete<CRelayPair> stoppedPairs;
    // The places of the running pairs.
    std::unordered_map<const CRelayPair*, CClientAccess::CSlot> clientSlots;
    // A client trying its host's addresses, and its trial; a finished trial is freed after the
    // batch, since it reports from its own handler.
    struct CTrialEntry
    {
        std::unique_ptr<CAddressTrial> trial;
        CWaitingClient client;
    };
    std::unordered_map<const CAddressTrial*, CTrialEntry> trials;
    CDeferredDelete<CAddressTrial> finishedTrials;
    // Every SWEEP_MS while any pair runs, so that a daemon without connections sleeps on.
    static constexpr int64_t SWEEP_MS = 1000;
    CDeadlineTimer sweepTimer;
    CHeapTrim heapTrim;  // gives back the heap of a peak of connections once it has passed
};
