#pragma once

#include <cstddef>
#include <cstdint>

#include "common/Address.h"
#include "reactor/AcceptThrottle.h"
#include "reactor/NetworkReactor.h"
#include "relay/ClientAccess.h"
#include "relay/ConnectionEvents.h"
#include "relay/PairSet.h"
#include "relay/RelayConfig.h"
#include "relay/RelayCounters.h"

// The relay's front door: listens for clients (on a socket of its own or one passed at
// start-up, its port shared when asked), moves to a new address on a reload with the clients
// queued on the old socket, and admits each client it accepts by the allowed networks and the
// per-client limit before the pair set takes it. Pauses accepting while descriptors run out or
// while the clients on their way reach the connection limit, and stops for good at a drain.
// A member of the relay service; the reactor, the events and the pair set are borrowed. The
// slots it hands out count in its CClientAccess, so the pair set that holds them goes first.
class CClientListener
{
public:
    CClientListener(CNetworkReactor* reactor, CConnectionEvents* events, CPairSet* pairs);
    ~CClientListener();
    CClientListener(const CClientListener&) = delete;
    CClientListener& operator=(const CClientListener&) = delete;

    // The limits and networks for the clients accepted from now on. The backlog and the shared
    // port are those of the first Start: a socket keeps the shape it was made with.
    void Apply(const CRelayConfig& config);
    // Listens on listen, or serves passedFd (a listening socket made elsewhere, which it then
    // owns) when it is not -1. False after the reason was logged.
    bool Start(CAddress listen, int passedFd = -1);
    // A reload's new listening address: the new socket opens before the old one closes, and
    // the clients queued on the old one are served. False, still on the old one, when it cannot.
    bool Move(CAddress listen);
    // The drain: no more clients are accepted, for good.
    void StopAccepting();
    // Closes the listening socket.
    void Stop();
    bool Draining() const { return draining; }
    // The clients' listening socket; -1 before Start and once it stopped accepting.
    int Listener() const { return listenFd; }
    // The listening address as configured (as bound, for port 0).
    CAddress ListenAddress() const { return listenAddress; }
    // The listening socket's local address as bound (the port the system chose for port 0).
    CAddress BoundAddress() const;
    // Whether accepting is paused at the connection limit.
    bool AtLimit() const { return acceptThrottle.Full(); }
    // The accept pauses, the time paused at the limit and the drain into a copy of the counters.
    void FillCounters(CRelayCounters& copy) const;

    // What the pair set tells the listener: the clients on their way and descriptor shortages.
    CPairSet::CWatcher Watcher();

private:
    class CListenHandler : public CNetworkReactor::ISocketHandler
    {
    public:
        CListenHandler(CNetworkReactor* reactor, CClientListener* listener)
            : ISocketHandler(reactor), listener(listener) {}
        void OnEvents(uint32_t mask) override { listener->OnListenEvents(mask); }

    private:
        CClientListener* listener;
    };

    void OnListenEvents(uint32_t mask);
    // The clients on their way changed in number; freed: a pair's descriptors were given back.
    void LiveChanged(bool freed);
    void Accept();
    // Closes a client that may not connect, at once and with a reset, and counts it.
    void Refuse(int fd, const CAddress& client, int reason);
    // Starts or moves the listening socket (see CAcceptThrottle::Listen).
    bool Listen(CAddress listen);
    // Takes the listener out of the loop at the connection limit and back below it.
    void ApplyConnectionLimit();

    // A bound on the clients taken from a queue at a move, in case they keep coming.
    static constexpr size_t MAX_TAKEN_AT_MOVE = 65536;
    CNetworkReactor* reactor;
    CConnectionEvents* events;
    CPairSet* pairs;
    CConnectionLimits limits;
    int listenBacklog = 0;   // as the socket was made; see CConnectionLimits
    bool reusePort = false;  // likewise
    bool started = false;    // the socket's shape is fixed
    CAddress listenAddress;
    int listenFd = -1;
    int adoptedFd = -1;      // a listening socket to serve instead of binding; -1: none
    bool draining = false;
    int64_t limitReachedAt = 0;  // reactor time the current pause at the limit began, while full
    int64_t limitPausedMs = 0;   // the pauses at the limit that have ended
    CClientAccess access;
    CListenHandler listenHandler;
    CAcceptThrottle acceptThrottle;  // pauses accepting while descriptors run out or at the limit
};
