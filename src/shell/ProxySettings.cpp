#include "shell/ProxySettings.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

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

// Reads an optional pair of keys into first and second: both or neither.
bool LoadOptionalPair(const CConfigFile& config, const char* firstKey, const char* secondKey, std::string& first,
                      std::string& second)
{
    first.clear();
    second.clear();
    bool hasFirst = config.GetString(firstKey, first) == CConfigFile::CONFIG_OK;
    bool hasSecond = config.GetString(secondKey, second) == CConfigFile::CONFIG_OK;
    if (hasFirst == hasSecond)
        return true;
    g_Logger.Log(LOG_ERROR) << (hasFirst ? firstKey : secondKey) << " specified but "
                            << (hasFirst ? secondKey : firstKey) << " is missing";
    return false;
}

// A key whose value is one of a few words; index: the position of the value found, 0 (the
// first word) when the key is absent.
bool LoadChoice(const CConfigFile& config, const char* key, std::initializer_list<const char*> words, int& index)
{
    index = 0;
    std::string value;
    if (config.GetString(key, value) == CConfigFile::CONFIG_MISSING)
        return true;
    int position = 0;
    for (const char* word : words)
    {
        if (value == word)
        {
            index = position;
            return true;
        }
        ++position;
    }
    return Accept(config, key, CConfigFile::CONFIG_INVALID);
}

bool LoadBool(const CConfigFile& config, const char* key, bool defaultValue, bool& value)
{
    value = defaultValue;
    CConfigFile::EResult result = config.GetBool(key, value);
    return result == CConfigFile::CONFIG_MISSING || Accept(config, key, result);
}

// The target's name and what is checked of its certificate, the client certificate, the
// lowest TLS version.
bool LoadTargetTls(const CConfigFile& config, CProxySettings& settings)
{
    settings.targetName.clear();
    settings.verifyTargetName = config.GetString("TargetName", settings.targetName) == CConfigFile::CONFIG_OK;
    // Without TargetName, a host name in TargetAddress is sent as SNI; an address never is.
    in_addr numeric{};
    if (!settings.verifyTargetName && config.GetString("TargetAddress", settings.targetName) == CConfigFile::CONFIG_OK &&
        inet_aton(settings.targetName.c_str(), &numeric) != 0)
        settings.targetName.clear();
    if (!LoadOptionalPair(config, "ClientCertificate", "ClientKey", settings.clientCertificateFile,
                          settings.clientKeyFile))
        return false;
    int version = 0;
    if (!LoadChoice(config, "MinTLSVersion", {"1.2", "1.3"}, version))
        return false;
    settings.minTlsVersion = version == 1 ? 0x0304 : 0x0303;
    return true;
}

// Credentials for the HTTP proxy, and how the pair ends and begins a stream.
bool LoadRelayOptions(const CConfigFile& config, CProxySettings& settings)
{
    if (!LoadOptionalPair(config, "HTTPProxyUser", "HTTPProxyPassword", settings.httpProxyUser,
                          settings.httpProxyPassword))
        return false;
    // A colon would end the user-id early (RFC 7617, section 2). The password is never shown.
    if (settings.httpProxyUser.find(':') != std::string::npos)
        return Accept(config, "HTTPProxyUser", CConfigFile::CONFIG_INVALID);
    return LoadBool(config, "HalfClose", false, settings.halfClose) &&
           LoadChoice(config, "ProxyProtocol", {"no", "v1", "v2"}, settings.proxyProtocol);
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

    return LoadBool(config, "TargetSessionReuse", true, settings.targetSessionReuse) && LoadTargetTls(config, settings) &&
           LoadRelayOptions(config, settings);
}
