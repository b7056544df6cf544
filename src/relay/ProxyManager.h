#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/Address.h"
#include "connect/AddressTrial.h"
#include "reactor/AcceptThrottle.h"
#include "reactor/DeadlineTimer.h"
#include "reactor/NetworkReactor.h"
#include "reactor/PostedTask.h"
#include "relay/ClientAccess.h"
#include "relay/ExternalLogger.h"
#include "relay/HeapTrim.h"
#include "relay/RelayPair.h"
#include "relay/RelayCounters.h"
#include "socketop/LingerSet.h"
#include "socketop/SocketOp.h"

// How the manager bounds its pairs and their sockets. The daemon's values come from the settings
// table (settings/SettingsTable.cpp); these initialisers serve a manager built without SetLimits, as
// in the relay's own unit tests, and a shell test keeps them equal to the table's defaults.
struct CConnectionLimits
{
    // Seconds from the TCP connect (to the target or the HTTP proxy) to the end of the TLS
    // handshake, the tunnel included; 0: no limit.
    uint32_t connectTimeout = 30;
    uint32_t idleTimeout = 0;     // seconds a connected pair may move no byte; 0: no limit
    // Once a peer has ended, seconds a side may take none of what it owes; 0: no limit.
    uint32_t deliveryTimeout = 60;
    bool keepAlive = true;        // TCP keepalive probes on both sockets of every pair
    uint32_t maxConnections = 0;  // pairs at once, connecting or connected; 0: no limit
    // Pairs at once from one client (an IPv4 address, an IPv6 /64: CClientAccess); 0: no limit.
    uint32_t maxConnectionsPerClient = 0;
    // 0: the kernel's limit (net.core.somaxconn, read when listening): a burst of clients beyond
    // a shorter queue waits for SYN retries, which costs them a second or more each.
    int listenBacklog = 0;
};

// The relay's front door: listens, accepts clients, builds a CRelayPair for each and owns every pair
// from accept until it is freed after the batch in which it ended, or until Stop closes and frees
// the pairs still open. Keeps the connection counters and sends connection events.
// Owned by the service assembly. The client factory is borrowed; the target factory is shared:
// the manager holds the current one, and an SSL target factory is also held by each transport it
// made (CSSLSocketOp::CFactory), so the one a reload replaced goes with its last connection.
class CProxyManager : public IPairOwner, private CAddressTrial::IOwner
{
public:
    CProxyManager(CNetworkReactor* reactor, ISocketOp::IFactory* clientFactory,
                  std::shared_ptr<ISocketOp::IFactory> targetFactory);
    ~CProxyManager();
    CProxyManager(const CProxyManager&) = delete;
    CProxyManager& operator=(const CProxyManager&) = delete;

    // Before Start: the bounds for every pair and the listener.
    void SetLimits(const CConnectionLimits& newLimits) { limits = newLimits; }
    const CConnectionLimits& Limits() const { return limits; }
    // Checks the logger program (empty: none) and keeps it for the events; logs why it fails.
    bool UseLoggerProgram(const std::string& loggerProgram);
    bool Start(CAddress listen, CAddress target, CAddress httpProxy, const std::string& loggerProgram);
    // The same with hosts that may stand for several addresses, or for none while a name waits
    // for its look-up; each new pair takes the addresses they hold at its accept. The hosts are
    // borrowed and must outlive the manager; httpProxy's port is 0 without an HTTP proxy.
    bool Start(CAddress listen, const CHostEndpoint* target, const CHostEndpoint* httpProxy,
               const std::string& loggerProgram);
    // How every later pair relays: halfClose keeps a client's answer coming after its end of
    // stream; proxyProtocol (1 or 2, 0 for none) sends the PROXY protocol header first.
    void SetRelayOptions(bool halfClose, int proxyProtocol);
    // Stops listening and frees every pair, open or stopped. Open pairs are closed without their
    // events: the daemon ends, not the connections. Never called from a pair's handler.
    void Stop();
    // The drain: no more clients are accepted (the status and metrics ports keep answering),
    // the pairs go on relaying. Drained: no pair, no client on its way, and no socket lingering.
    void StopAccepting();
    bool Draining() const { return draining; }
    bool Drained() const { return LivePairs() == 0 && linger.Count() == 0; }
    // Clients on their way to the target, connecting or connected: pairs that have not stopped
    // and clients still trying a host's addresses.
    size_t LivePairs() const { return pairs.size() + trials.size(); }
    // Ends every running pair in order, as an idle pair ends.
    void EndPairsInOrder();
    void OnServerEvents(uint32_t mask);
    // With the event details on, the entries after the first four: the connection's number,
    // and for an ended pair its bytes and duration, for a failure its stage.
    struct CEventDetails
    {
        uint32_t connection;
        int stage;              // -1: not a failure
        const CRelayPair* ended;    // null: not a disconnect
    };
    void SendEvent(const char* name, const CAddress* client, const char* message,
                   const CEventDetails* details = nullptr);
    // The networks clients must come from, for the clients accepted from now on; empty: everyone.
    void AllowFrom(const std::vector<CNetwork>& networks) { access.Allow(networks); }
    // Before Start: events carry their details.
    void EnableEventDetails() { eventDetails = true; }
    // A reload: the pairs made from now on take these; the open ones keep what they started
    // with. An empty logger program means none; it has been checked already.
    void Reconfigure(std::shared_ptr<ISocketOp::IFactory> newTargetFactory, const CConnectionLimits& newLimits,
                     bool halfClose, int proxyProtocol, bool details, const std::string& loggerProgram);
    // Before Start: serve the clients of a listening socket made elsewhere (passed by the
    // service manager), which the manager then owns, instead of binding the listen address.
    void UseListener(int fd) { adoptedFd = fd; }
    // A reload's new listening address: the new socket opens before the old one closes, and
    // the clients queued on the old one are served. False, still on the old one, when it cannot.
    bool MoveListener(CAddress listen);
    // The clients' listening socket; -1 before Start and once the manager stopped accepting.
    int Listener() const { return listenFd; }
    // Before Start: the listening port may be shared with other daemons (SO_REUSEPORT).
    void SharePort() { reusePort = true; }

    // What the pairs report back.
    void OnConnect(const CRelayPair* pair) override;
    void OnDisconnect(const CRelayPair* pair) override;
    void OnTargetFailure(const CAddress* client, uint32_t connection, int stage, int proxyStatus,
                         const char* message) override;
    void Dispose(CRelayPair* pair) override;
    // Where the pairs, and the status and metrics answers, end their connections in order.
    CLingerSet& Linger() { return linger; }
    // The HTTP proxy's first address; port 0 without an HTTP proxy.
    CAddress GetHttpProxyAddress() const;
    // The reactor time at which the set-up of a client accepted at acceptedAtMs must have
    // ended, with ConnectTimeout set.
    int64_t SetupDueMs(int64_t acceptedAtMs) const;

    // The addresses the status report shows: the listening one as configured (as bound, for
    // port 0), and the target's first address (without one, only its port).
    CAddress ListenAddress() const { return listenAddress; }
    CAddress CurrentTarget() const;
    // The target as the status report shows it: its first address, or while it has none its
    // name and port followed by " (not resolved yet)".
    std::string TargetText() const;
    // The listening socket's local address as bound (the port the system chose for port 0).
    CAddress GetBoundAddress() const;
    uint32_t OpenConnections() const { return counters.openConnections; }
    uint32_t FailedConnections() const { return counters.failedConnections; }
    uint32_t TotalConnections() const { return counters.totalConnections; }
    // Connection numbers (CONNECTION_ID) go on from the last one of the process this one took
    // over from, so that a logger program's records never repeat one; the counters start at 0.
    void ContinueNumbering(uint32_t last) { connectionBase = last; }
    uint32_t LastConnection() const { return connectionBase + counters.totalConnections; }
    // The counters as kept, start time included: the bytes of the pairs still relaying and the
    // numbers that other owners keep are not in them.
    const CRelayCounters& Counters() const { return counters; }
    // The counters with the bytes of the pairs still relaying and the numbers their owners keep.
    CRelayCounters GetCounters() const;

private:
    class CServerSocketHandler : public CNetworkReactor::ISocketHandler
    {
    public:
        CServerSocketHandler(CNetworkReactor* reactor, CProxyManager* manager)
            : ISocketHandler(reactor), manager(manager) {}
        void OnEvents(uint32_t mask) override { manager->OnServerEvents(mask); }

    private:
        CProxyManager* manager;
    };

    // A transport that has not reached a pair: freed with it, its socket closed once it is
    // attached. An attached transport owns its socket, and Close is the one call that closes it
    // for every kind of transport.
    struct CDiscardOp
    {
        void operator()(ISocketOp* op) const;
    };
    using CLooseOp = std::unique_ptr<ISocketOp, CDiscardOp>;

    // An accepted client on its way to a pair: what each try of an address carries along.
    struct CWaitingClient
    {
        CAddress address;
        CLooseOp op;
        uint32_t connection = 0;  // the number all its events carry
        int64_t acceptedAtMs = 0;  // reactor time; its set-up is measured from here
        CClientAccess::CSlot slot;  // its place in its address group's count
    };

    void Accept();
    // Closes a client that may not connect, at once and with a reset, and counts it.
    void Refuse(int fd, const CAddress& client, int reason);
    // An accepted client whose pair was never built: an event only, no failure counted.
    void DropClient(const CAddress& client, uint32_t connection, const char* message);
    void DropClient(const CWaitingClient& client, const char* message)
    {
        DropClient(client.address, client.connection, message);
    }
    // Connects to a host's only address, or tries its several addresses in a CAddressTrial.
    void TryAddresses(CWaitingClient client, const std::vector<CAddress>& addresses);
    void OnTrialDone(CAddressTrial* trial, const CAddress& address, int fd) override;
    // Builds the pair on a socket connected or connecting to address (the target or the HTTP
    // proxy); targetFd -1: the connect to address starts here.
    void ConnectPair(CWaitingClient client, const CAddress& address, int targetFd);
    // Takes the listener out of the loop at the connection limit and back below it.
    void ApplyConnectionLimit();
    void SweepIdlePages();
    // Starts a pair of attached transports and keeps it; targetReady: the target's attach is done.
    void StartPair(CWaitingClient client, std::unique_ptr<ISocketOp> targetOp, bool targetReady);
    // One more failed connection, in its stage (and a proxy's answer by its status).
    void CountFailure(int stage, int proxyStatus);
    // What holds memory of the relay's: the clients on their way and the lingering sockets.
    size_t HeldConnections() const { return LivePairs() + linger.Count(); }

    ISocketOp::IFactory* clientFactory;
    std::shared_ptr<ISocketOp::IFactory> targetFactory;
    CAddress listenAddress;
    CHostEndpoint ownTarget;     // the hosts of Start with addresses
    CHostEndpoint ownHttpProxy;
    const CHostEndpoint* targetHost;     // not owned unless it points at ownTarget
    const CHostEndpoint* httpProxyHost;
    // Starts or moves the listening socket (see CAcceptThrottle::Listen).
    bool Listen(CAddress listen);

    // A bound on the clients taken from a queue at a move, in case they keep coming.
    static constexpr size_t MAX_TAKEN_AT_MOVE = 65536;
    int listenFd;
    int adoptedFd;  // a listening socket to serve instead of binding; -1: none
    CServerSocketHandler serverHandler;
    CRelayCounters counters;
    uint32_t connectionBase = 0;  // the last connection number of the previous process
    int64_t limitReachedAt;  // reactor time the current pause at the limit began, while full
    bool eventDetails;
    bool draining;
    bool reusePort;
    // Declared before the clients and pairs, whose slots it counts.
    CClientAccess access;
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
    CExternalLogger externalLogger;
    CNetworkReactor* reactor;
    CAcceptThrottle acceptThrottle;  // pauses accepting while descriptors run out or at the limit
    CHeapTrim heapTrim;  // gives back the heap of a peak of connections once it has passed
    bool halfClose;
    int proxyProtocol;
    CConnectionLimits limits;
};
