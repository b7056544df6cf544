#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/Address.h"
#include "reactor/AcceptThrottle.h"
#include "reactor/NetworkReactor.h"
#include "relay/ExternalLogger.h"
#include "relay/RelayCounters.h"
#include "socketop/SocketOp.h"

class CProxy;

// How the manager bounds its pairs and their sockets; the defaults are the daemon's.
struct CConnectionLimits
{
    // Seconds from the TCP connect (to the target or the HTTP proxy) to the end of the TLS
    // handshake, the tunnel included; 0: no limit.
    uint32_t connectTimeout = 30;
    uint32_t idleTimeout = 0;     // seconds a connected pair may move no byte; 0: no limit
    bool keepAlive = true;        // TCP keepalive probes on both sockets of every pair
    uint32_t maxConnections = 0;  // pairs at once, connecting or connected; 0: no limit
    int listenBacklog = 511;      // the kernel caps it at net.core.somaxconn
};

// The relay's front door: listens, accepts clients, builds a CProxy for each and owns every pair
// from accept until its dispose action deletes it, or until Stop closes and frees the pairs
// still open. Keeps the connection counters and sends connection events.
// Owned by the service assembly; the two factories are borrowed.
class CProxyManager
{
public:
    static constexpr int STATUS_REPORT_SIZE = 256;

    CProxyManager(CNetworkReactor* reactor, ISocketOp::IFactory* clientFactory, ISocketOp::IFactory* targetFactory);
    ~CProxyManager();
    CProxyManager(const CProxyManager&) = delete;
    CProxyManager& operator=(const CProxyManager&) = delete;

    // Before Start: the bounds for every pair and the listener.
    void SetLimits(const CConnectionLimits& newLimits) { limits = newLimits; }
    const CConnectionLimits& Limits() const { return limits; }
    // Checks the logger program (empty: none) and keeps it for the events; logs why it fails.
    bool UseLoggerProgram(const std::string& loggerProgram);
    bool Start(CAddress listen, CAddress target, CAddress httpProxy, const std::string& loggerProgram);
    // How every later pair relays: halfClose keeps a client's answer coming after its end of
    // stream; proxyProtocol (1 or 2, 0 for none) sends the PROXY protocol header first.
    void SetRelayOptions(bool halfClose, int proxyProtocol);
    // Stops listening and frees every pair, open or stopped. Open pairs are closed without their
    // events: the daemon ends, not the connections. Never called from a pair's handler.
    void Stop();
    void OnServerEvents(uint32_t mask, bool* endBatch);
    void DisposeFinished();
    // With the event details on, the entries after the first four: the connection's number,
    // and for an ended pair its bytes and duration, for a failure its stage.
    struct CEventDetails
    {
        uint32_t connection;
        int stage;              // -1: not a failure
        const CProxy* ended;    // null: not a disconnect
    };
    void SendEvent(const char* name, const CAddress* client, const char* message,
                   const CEventDetails* details = nullptr);
    void WriteStatusReport(int socket);
    // Before Start: events carry their details.
    void EnableEventDetails() { eventDetails = true; }
    // Before Start: the listening port may be shared with other daemons (SO_REUSEPORT).
    void SharePort() { reusePort = true; }

    // What the pairs report back.
    void OnConnect(const CProxy* pair);
    void OnDisconnect(const CProxy* pair);
    // stage, proxyStatus: where the set-up stopped (ISocketOp::EFailureStage); message: the
    // "error" event's text, the usual one when null.
    void OnTargetFailure(const CAddress* client, uint32_t connection, int stage, int proxyStatus,
                         const char* message = nullptr);
    void Dispose(CProxy* proxy);
    const CAddress* GetHttpProxyAddress() const { return &httpProxyAddress; }

    // The listening socket's local address as bound (the port the system chose for port 0).
    CAddress GetBoundAddress() const;
    uint32_t OpenConnections() const { return counters.openConnections; }
    uint32_t FailedConnections() const { return counters.failedConnections; }
    uint32_t TotalConnections() const { return counters.totalConnections; }
    // The counters with the bytes of the pairs still relaying and the numbers their owners keep.
    CRelayCounters GetCounters() const;

private:
    class CServerSocketHandler : public CNetworkReactor::ISocketHandler
    {
    public:
        CServerSocketHandler(CNetworkReactor* reactor, CProxyManager* manager)
            : ISocketHandler(reactor), manager(manager) {}
        void OnEvents(uint32_t mask, bool* endBatch) override { manager->OnServerEvents(mask, endBatch); }

    private:
        CProxyManager* manager;
    };

    // An idle or tick action that calls one of the manager's methods.
    template <void (CProxyManager::*Method)()>
    class CAction : public CNetworkReactor::IIdleAction
    {
    public:
        explicit CAction(CProxyManager* manager) : manager(manager) {}
        void Execute() override { (manager->*Method)(); }

    private:
        CProxyManager* manager;
    };

    void Accept();
    // An accepted client whose pair was never built: an event only, no failure counted.
    void DropClient(const CAddress* client, const char* message);
    // Pairs that have not stopped, connecting or connected.
    size_t LivePairs() const { return pairs.size() - finished.size(); }
    // Takes the listener out of the loop at the connection limit and back below it.
    void ApplyConnectionLimit();
    void SweepIdlePages();
    // Starts a pair of attached transports and keeps it; targetReady: the target's attach is done.
    void StartPair(const CAddress& client, std::unique_ptr<ISocketOp> clientOp, std::unique_ptr<ISocketOp> targetOp,
                   bool targetReady);

    ISocketOp::IFactory* clientFactory;
    ISocketOp::IFactory* targetFactory;
    CAddress listenAddress;
    CAddress targetAddress;
    CAddress httpProxyAddress;
    int listenFd;
    CServerSocketHandler serverHandler;
    CRelayCounters counters;
    time_t startTime;
    int64_t limitReachedAt;  // reactor time the current pause at the limit began, while full
    bool eventDetails;
    bool reusePort;
    std::unordered_map<const CProxy*, std::unique_ptr<CProxy>> pairs;  // running and stopped
    std::vector<const CProxy*> finished;  // stopped pairs, freed from pairs by DisposeFinished
    CAction<&CProxyManager::DisposeFinished> disposeAction;
    // A tick action while any pair exists, so that a daemon without connections sleeps on.
    CAction<&CProxyManager::SweepIdlePages> sweepAction;
    CExternalLogger externalLogger;
    CNetworkReactor* reactor;
    CAcceptThrottle acceptThrottle;  // pauses accepting while descriptors run out or at the limit
    bool halfClose;
    int proxyProtocol;
    CConnectionLimits limits;
};
