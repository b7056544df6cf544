#pragma once

#include <string>
#include <vector>

#include "common/Address.h"
#include "common/Network.h"
#include "relay/RelayConfig.h"

// The validated configuration: addresses resolved, ports converted, defaults filled in. Built
// once by main and kept const for the life of the process; the service is built from it and
// never goes back to the configuration file. An endpoint of 0.0.0.0:0 is an optional one that is
// not configured. A field that a key fills takes its default from the settings table
// (settings/SettingsTable.cpp) alone: the initialisers here are only the empty state it starts from.
struct CDaemonSettings
{
    bool clientSsl = false;          // fixed: clients speak plain TCP
    bool targetSsl = false;          // fixed to true by the load: the target is always TLS
    CAddress listenAddress;
    CAddress targetAddress;          // the first of targetHost's addresses (0.0.0.0 before any)
    CAddress httpProxyAddress;       // 0.0.0.0:0 without an HTTP proxy
    // The hosts as configured, with every address found at the load (none for a name that is
    // looked up later, with resolveDynamic). httpProxyHost's port is 0 without an HTTP proxy.
    CHostEndpoint targetHost;
    CHostEndpoint httpProxyHost;
    bool resolveDynamic = false;     // names are looked up while running and follow their TTL
    std::vector<CAddress> dnsServers;  // empty: the system's resolver configuration
    CAddress statusAddress;          // 0.0.0.0:0 without a status service
    CAddress metricsAddress;         // 0.0.0.0:0 without a metrics endpoint
    std::string caCertificateFile;   // empty: verify against the built-in CA certificate
    std::string hostCertificateFile; // empty: clients are never TLS
    std::string privateKeyFile;
    std::string loggerProgram;       // empty: connection events are only logged
    std::string user;
    bool targetSessionReuse = false; // offer each target connection the target's last session
    // Sent as SNI unless an IP address: TargetName, else TargetAddress when it is a host name.
    std::string targetName;
    bool verifyTargetName = false;   // TargetName was set: the certificate must match it
    std::string clientCertificateFile;  // both empty or both set
    std::string clientKeyFile;
    int minTlsVersion = 0;           // the lowest version offered, as on the wire (0x0303: TLS 1.2)
    std::string httpProxyUser;       // both empty or both set
    std::string httpProxyPassword;   // a secret: never logged
    bool halfClose = false;          // a client's end of stream waits for the target's answer
    int proxyProtocol = 0;           // PROXY protocol header version sent first, 0 for none
    bool eventDetails = false;       // connection events carry entries after the first four
    bool reusePort = false;          // the listening socket may share its port with other daemons
    CConnectionLimits limits;        // timeouts, keepalive, connection limits, listen backlog
    std::vector<CNetwork> allowFrom; // the networks clients must come from; empty: everyone
    std::string targetPublicKeyPins; // "sha256//..." pins, checked by the table; empty: none
    std::string crlFile;             // absolute; empty: no revocation check
    uint32_t drainTimeout = 0;       // seconds SIGTERM lets the open pairs go on; 0: they end at once
    std::string logFile;             // chosen by main, in the background only
    bool debugLog = false;           // DebugLog as main read it; -D turns the debug lines on regardless
    std::string pidFile;             // absolute; empty: none. Written in the background only
};

// The fields no key fills, derived from those the keys filled (the first address of each host
// with its port, the name sent as SNI), once the table has filled the record; false after one
// LOG_ERROR line when two of the daemon's own listening ports clash.
bool DeriveDaemonSettings(CDaemonSettings& settings);
