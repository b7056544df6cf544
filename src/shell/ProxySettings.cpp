#include "shell/ProxySettings.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log/Logger.h"

namespace
{

using AddressReader = CConfigFile::EResult (CConfigFile::*)(const std::string&, in_addr&) const;

// Turns a reader's result into the one message of the failing key; true for CONFIG_OK.
bool Accept(const CConfigFile& config, const char* key, CConfigFile::EResult result)
{
    if (result == CConfigFile::CONFIG_OK)
        return true;
    if (result == CConfigFile::CONFIG_MISSING)
    {
        g_Logger.Log(LOG_ERROR) << "Missing mandatory setting " << key;
        return false;
    }
    std::string raw;
    config.GetString(key, raw);
    g_Logger.Log(LOG_ERROR) << "Invalid value for " << key << ": \"" << raw << '"';
    return false;
}

bool LoadEndpoint(const CConfigFile& config, const char* hostKey, const char* portKey, AddressReader reader,
                  CAddress& endpoint)
{
    return Accept(config, hostKey, (config.*reader)(hostKey, endpoint.address)) &&
           Accept(config, portKey, config.GetPort(portKey, endpoint.port));
}

// An optional endpoint: both keys or neither. Completeness is judged before either value.
bool LoadOptionalEndpoint(const CConfigFile& config, const char* hostKey, const char* portKey,
                          AddressReader reader, CAddress& endpoint)
{
    bool hasHost = config.HasValue(hostKey);
    bool hasPort = config.HasValue(portKey);
    if (hasHost && !hasPort)
    {
        g_Logger.Log(LOG_ERROR) << hostKey << " specified but " << portKey << " is missing";
        return false;
    }
    if (hasPort && !hasHost)
    {
        g_Logger.Log(LOG_ERROR) << portKey << " specified but " << hostKey << " is missing";
        return false;
    }
    if (!hasHost)
    {
        endpoint = CAddress();
        return true;
    }
    return LoadEndpoint(config, hostKey, portKey, reader, endpoint);
}

// The logger program is started at every event, and in background mode the working directory is
// "/" by then: a relative path is made absolute here, against the directory the daemon was
// started in, so that the check at start-up and every later start use the same file.
bool ResolveFromStartDirectory(std::string& path)
{
    if (path.empty() || path[0] == '/')
        return true;
    char* directory = getcwd(nullptr, 0);
    if (directory == nullptr)
    {
        int error = errno;
        g_Logger.Log(LOG_ERROR) << "Could not resolve Logger " << path << ": " << strerror(error) << "\n";
        return false;
    }
    path = std::string(directory) + (directory[1] == '\0' ? "" : "/") + path;
    free(directory);
    return true;
}

}  // namespace

bool LoadProxySettings(CConfigFile config, CProxySettings& settings)
{
    settings.clientSsl = false;
    settings.targetSsl = true;
    settings.caCertificateFile.clear();

    if (!LoadEndpoint(config, "ListenInterface", "ListenPort", &CConfigFile::GetInterfaceAddress,
                      settings.listenAddress) ||
        !LoadOptionalEndpoint(config, "StatusInterface", "StatusPort", &CConfigFile::GetInterfaceAddress,
                              settings.statusAddress) ||
        !LoadEndpoint(config, "TargetAddress", "TargetPort", &CConfigFile::GetHostAddress,
                      settings.targetAddress) ||
        !LoadOptionalEndpoint(config, "HTTPProxyHost", "HTTPProxyPort", &CConfigFile::GetHostAddress,
                              settings.httpProxyAddress))
        return false;

    if (config.GetString("Logger", settings.loggerProgram) == CConfigFile::CONFIG_MISSING)
        settings.loggerProgram.clear();
    else if (!ResolveFromStartDirectory(settings.loggerProgram))
        return false;
    if (config.GetString("User", settings.user) == CConfigFile::CONFIG_MISSING)
        settings.user = "nobody";

    settings.targetSessionReuse = true;
    CConfigFile::EResult reuse = config.GetBool("TargetSessionReuse", settings.targetSessionReuse);
    return reuse == CConfigFile::CONFIG_MISSING || Accept(config, "TargetSessionReuse", reuse);
}
