/*
 * Forwards the service's configuration, start, stop and counter calls to its three parts: the
 * connection events, the client listener and the pair set. The constructor wires them so the
 * listener hands clients to the pair set, and both report to the events.
 */
#include "relay/RelayService.h"

CRelayService::CRelayService(CNetworkReactor* reactor, ISocketOp::IFactory* clientFactory,
                             const CHostEndpoint* target, const CHostEndpoint* httpProxy)
    : events(reactor, target),
      // The pair set is built next; the listener only keeps its address until clients come.
      listener(reactor, &events, &pairs),
      pairs(reactor, clientFactory, target, httpProxy, &events, listener.Watcher())
{
}

CRelayService::~CRelayService()
{
    Stop();
}

bool CRelayService::Apply(const CRelayConfig& config)
{
    // Only the events' result is returned; the pair set and listener take the configuration even
    // when it is false.
    bool loggerReady = events.Apply(config);
    pairs.Apply(config);
    listener.Apply(config);
    return loggerReady;
}

bool CRelayService::Start(CAddress listen, int passedListener)
{
    if (!listener.Start(listen, passedListener))
        return false;
    pairs.Start();
    return true;
}

void CRelayService::Stop()
{
    listener.Stop();
    pairs.Stop();
}

CRelayCounters CRelayService::GetCounters() const
{
    CRelayCounters copy = events.Counters();
    events.FillCounters(copy);
    pairs.FillCounters(copy);
    listener.FillCounters(copy);
    return copy;
}
