#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/Network.h"
#include "socketop/SocketOp.h"

// How the relay bounds its pairs and their sockets. Every value comes from the settings table
// (settings/SettingsTable.cpp), which alone knows the defaults: the initialisers here are only
// the empty state a record starts from before a load fills it.
struct CConnectionLimits
{
    // Seconds from the TCP connect (to the target or the HTTP proxy) to the end of the TLS
    // handshake, the tunnel included; 0: no limit.
    uint32_t connectTimeout = 0;
    uint32_t idleTimeout = 0;     // seconds a connected pair may move no byte; 0: no limit
    // Once a peer has ended, seconds a side may take none of what it owes; 0: no limit.
    uint32_t deliveryTimeout = 0;
    bool keepAlive = false;       // TCP keepalive probes on both sockets of every pair
    uint32_t maxConnections = 0;  // pairs at once, connecting or connected; 0: no limit
    // Pairs at once from one client (an IPv4 address, an IPv6 /64: CClientAccess); 0: no limit.
    uint32_t maxConnectionsPerClient = 0;
    // 0: the kernel's limit (net.core.somaxconn, read when listening): a burst of clients beyond
    // a shorter queue waits for SYN retries, which costs them a second or more each.
    int listenBacklog = 0;
};

// Everything the relay is told by its configuration, as one value: start-up builds it and
// applies it before the relay starts, a reload builds it again and applies it. Pairs keep what
// they started with; the listening socket keeps the shape it was made with (its backlog, and
// whether its port is shared). The initialisers are the empty state, not the defaults.
struct CRelayConfig
{
    // The transports toward the target. Shared: an SSL factory is also held by each transport
    // it made, so the one a reload replaced goes with its last connection.
    std::shared_ptr<ISocketOp::IFactory> targetFactory;
    CConnectionLimits limits;
    // A client's end of stream ends only the way to the target: its answer is still relayed.
    bool halfClose = false;
    int proxyProtocol = 0;           // the PROXY protocol header's version (1 or 2); 0: none
    bool eventDetails = false;       // events carry entries after the first four
    bool reusePort = false;          // the listening port may be shared with other daemons
    std::vector<CNetwork> allowFrom;  // the networks clients must come from; empty: everyone
    std::string loggerProgram;       // started for each connection event; empty: none
};
