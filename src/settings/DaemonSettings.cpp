#include "settings/DaemonSettings.h"

#include <arpa/inet.h>

#include "log/Logger.h"

namespace
{

// A host's addresses carry its port; address is the first of them, or no address with the port
// while a name waits for its look-up.
void SpreadPort(CHostEndpoint& host, CAddress& address)
{
    for (CAddress& each : host.addresses)
        each.port = host.port;
    address = host.addresses.empty() ? CAddress() : host.addresses.front();
    address.port = host.port;
}

// Without TargetName, a host name in TargetAddress is sent as SNI; an address never is.
void ChooseTargetName(CDaemonSettings& settings)
{
    settings.verifyTargetName = !settings.targetName.empty();
    if (settings.verifyTargetName)
        return;
    in_addr numeric{};
    CAddress literal;
    const std::string& name = settings.targetHost.name;
    if (inet_aton(name.c_str(), &numeric) == 0 && !ParseNumericAddress(name, 0, literal))
        settings.targetName = name;
}

// Whether a socket listening on wide takes the port of narrow as well: "::" takes every address
// (the daemon listens on it for both families), 0.0.0.0 every IPv4 address.
bool Covers(const CAddress& wide, const CAddress& narrow)
{
    if (wide.IsIPv6())
        return IN6_IS_ADDR_UNSPECIFIED(&wide.address6);
    return !narrow.IsIPv6() && wide.address.s_addr == htonl(INADDR_ANY);
}

// Two of the daemon's own services on one port would fail at start-up with "Address already in
// use", which sends the operator looking for some other process: the file is refused instead,
// naming both keys. Port 0 is no clash: the system chooses a free port.
bool PortsApart(const CDaemonSettings& settings)
{
    struct CService
    {
        const char* key;
        const CAddress* address;
    };
    const CService services[] = {{"ListenPort", &settings.listenAddress},
                                 {"StatusPort", &settings.statusAddress},
                                 {"MetricsPort", &settings.metricsAddress}};
    for (const CService& later : services)
        for (const CService* earlier = services; earlier != &later; ++earlier)
        {
            const CAddress& a = *earlier->address;
            const CAddress& b = *later.address;
            if (a.port == 0 || a.port != b.port || (a != b && !Covers(a, b) && !Covers(b, a)))
                continue;
            g_Logger.Log(LOG_ERROR) << later.key << " and " << earlier->key << " both listen on "
                                    << AddressToString(Covers(a, b) ? a : b);
            return false;
        }
    return true;
}

}  // namespace

bool DeriveDaemonSettings(CDaemonSettings& settings)
{
    if (!PortsApart(settings))
        return false;
    SpreadPort(settings.targetHost, settings.targetAddress);
    SpreadPort(settings.httpProxyHost, settings.httpProxyAddress);
    ChooseTargetName(settings);
    return true;
}
