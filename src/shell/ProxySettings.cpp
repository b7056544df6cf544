#include "shell/ProxySettings.h"

#include <arpa/inet.h>

#include "shell/SettingsTable.h"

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
void ChooseTargetName(CProxySettings& settings)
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

}  // namespace

std::optional<CProxySettings> BuildProxySettings(const CConfigFile& config, const CProxySettings& mainSettings)
{
    CProxySettings settings;
    settings.clientSsl = false;
    settings.targetSsl = true;
    settings.logFile = mainSettings.logFile;
    settings.debugLog = mainSettings.debugLog;
    if (!LoadSettingsTable(config, settings))
        return std::nullopt;
    SpreadPort(settings.targetHost, settings.targetAddress);
    SpreadPort(settings.httpProxyHost, settings.httpProxyAddress);
    ChooseTargetName(settings);
    return settings;
}

bool LoadProxySettings(CConfigFile config, CProxySettings& settings)
{
    std::optional<CProxySettings> loaded = BuildProxySettings(config, settings);
    if (!loaded)
        return false;
    // Not set by any key: the client side is always plain TCP.
    loaded->hostCertificateFile = settings.hostCertificateFile;
    loaded->privateKeyFile = settings.privateKeyFile;
    settings = *loaded;
    return true;
}
