#pragma once

#include <string>
#include <vector>

#include "common/Address.h"
#include "config/ConfigFile.h"
#include "relay/ProxyManager.h"

// The validated configuration: addresses resolved, ports converted, defaults filled in. Owned
// by main for the life of the process; the service is built from it and never goes back to the
// configuration file. An endpoint of 0.0.0.0:0 is an optional one that is not configured.
struct CProxySettings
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
    bool targetSessionReuse = true;  // offer each target connection the target's last session
    // Sent as SNI unless an IP address: TargetName, else TargetAddress when it is a host name.
    std::string targetName;
    bool verifyTargetName = false;   // TargetName was set: the certificate must match it
    std::string clientCertificateFile;  // both empty or both set
    std::string clientKeyFile;
    int minTlsVersion = 0x0303;      // the lowest version offered, as on the wire: TLS 1.2
    std::string httpProxyUser;       // both empty or both set
    std::string httpProxyPassword;   // a secret: never logged
    bool halfClose = false;          // a client's end of stream waits for the target's answer
    int proxyProtocol = 0;           // PROXY protocol header version sent first, 0 for none
    bool eventDetails = false;       // connection events carry entries after the first four
    bool reusePort = false;          // the listening socket may share its port with other daemons
    CConnectionLimits limits;        // timeouts, keepalive, connection limit, listen backlog
    // Seconds SIGTERM lets the open pairs go on before the rest are ended in order; 0: at once.
    // A minute lets a transfer in flight finish and a session close by itself, and stays well
    // inside a service manager's stop timeout.
    uint32_t drainTimeout = 60;
    std::string logFile;             // filled by main, in the background only
    std::string pidFile;             // absolute; empty: none. Written in the background only
};

// Fills every field but logFile from the configuration, stopping at the first problem with one
// LOG_ERROR line naming the key. Each key it does not know gets a LOG_WARN line first and is
// otherwise ignored. On false the record is partly filled and must not be used.
bool LoadProxySettings(CConfigFile config, CProxySettings& settings);
