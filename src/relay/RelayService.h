#pragma once

#include <cstddef>
#include <cstdint>

#include "common/Address.h"
#include "reactor/NetworkReactor.h"
#include "relay/ClientListener.h"
#include "relay/ConnectionEvents.h"
#include "relay/PairSet.h"
#include "relay/RelayConfig.h"
#include "relay/RelayCounters.h"
#include "socketop/LingerSet.h"
#include "socketop/SocketOp.h"

// The relay as the daemon runs it: the client listener admits clients, the pair set connects
// and relays them, the connection events tell of each. Each ties only one way: the listener
// hands clients to the pair set, the pair set reports to the events, and hears back only
// through its watcher. Owned by the service assembly; the reactor, the client factory and the
// two hosts (kept current by the resolver; httpProxy's port is 0 without an HTTP proxy) are
// borrowed and outlive it, and each new pair takes the addresses the hosts hold at its accept.
class CRelayService
{
public:
    CRelayService(CNetworkReactor* reactor, ISocketOp::IFactory* clientFactory, const CHostEndpoint* target,
                  const CHostEndpoint* httpProxy);
    ~CRelayService();
    CRelayService(const CRelayService&) = delete;
    CRelayService& operator=(const CRelayService&) = delete;

    // Start-up applies the configuration before Start, a reload applies the one it read; the
    // pairs made from then on take it. False when the logger program fails its check (logged);
    // the rest is applied all the same.
    bool Apply(const CRelayConfig& config);
    // Listens on listen, or serves passedListener when it is not -1. False after the reason
    // was logged.
    bool Start(CAddress listen, int passedListener = -1);
    // Stops listening and frees every pair, open or stopped, without their events.
    void Stop();
    // The drain: no more clients are accepted (the status and metrics ports keep answering),
    // the pairs go on relaying.
    void StopAccepting() { listener.StopAccepting(); }
    // A reload's new listening address (CClientListener::Move).
    bool MoveListener(CAddress listen) { return listener.Move(listen); }
    // No pair, no client on its way, and no socket lingering.
    bool Drained() const { return pairs.Drained(); }
    // Clients on their way to the target, connecting or connected.
    size_t LivePairs() const { return pairs.Live(); }
    // Ends every running pair in order, as an idle pair ends.
    void EndPairsInOrder() { pairs.EndAllInOrder(); }
    // The counters with the bytes of the pairs still relaying and the numbers their owners keep.
    CRelayCounters GetCounters() const;
    // Where the status and metrics answers end their connections in order.
    CLingerSet& Linger() { return pairs.Linger(); }

    const CClientListener& Clients() const { return listener; }
    const CPairSet& Pairs() const { return pairs; }
    CConnectionEvents& Events() { return events; }
    const CConnectionEvents& Events() const { return events; }

private:
    // In this order: the listener's slots are held by the pair set, which goes first.
    CConnectionEvents events;
    CClientListener listener;
    CPairSet pairs;
};
