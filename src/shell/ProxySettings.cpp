#include "shell/ProxySettings.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "common/EscapedText.h"
#include "log/Logger.h"

namespace
{

using AddressReader = CConfigFile::EResult (CConfigFile::*)(const std::string&, in_addr&, std::string*) const;

// Every key the daemon reads, main's included. A flag alone on its line means yes; every other
// key needs a value, since "1" for an address, a port, a user or a path is nobody's intent.
struct CSettingKey
{
    const char* name;
    bool flag;
};

const CSettingKey kSettingKeys[] = {
    {"ListenInterface", false},   {"ListenPort", false},       {"StatusInterface", false},
    {"StatusPort", false},        {"TargetAddress", false},    {"TargetPort", false},
    {"HTTPProxyHost", false},     {"HTTPProxyPort", false},    {"Logger", false},
    {"User", false},              {"TargetSessionReuse", true}, {"TargetName", false},
    {"ClientCertificate", false}, {"ClientKey", false},        {"MinTLSVersion", false},
    {"HTTPProxyUser", false},     {"HTTPProxyPassword", false}, {"HalfClose", true},
    {"ProxyProtocol", false},     {"LogFile", false},          {"DebugLog", true},
    {"PidFile", false},           {"MetricsInterface", false}, {"MetricsPort", false},
    {"EventDetails", true},       {"ReusePort", true},         {"ConnectTimeout", false},
    {"IdleTimeout", false},       {"KeepAlive", true},         {"MaxConnections", false},
    {"ListenBacklog", false}};

const CSettingKey* FindSettingKey(const std::string& name)
{
    for (const CSettingKey& key : kSettingKeys)
        if (name == key.name)
            return &key;
    return nullptr;
}

// Turns a reader's result into the one message of the failing key; true for CONFIG_OK. A reason
// (the resolver's or the system's text) follows the quoted value.
bool Accept(const CConfigFile& config, const char* key, CConfigFile::EResult result, const std::string& reason = "")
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
    g_Logger.Log(LOG_ERROR) << "Invalid value for " << key << ": \"" << EscapeControlBytes(raw) << '"'
                            << (reason.empty() ? "" : ": ") << reason;
    return false;
}

// A misspelt key would otherwise be dropped without a word; existing files keep working.
void WarnUnknownKeys(const CConfigFile& config)
{
    std::vector<std::pair<int, const std::string*>> unknown;
    for (const auto& entry : config.Entries())
        if (FindSettingKey(entry.first) == nullptr)
            unknown.emplace_back(entry.second.line, &entry.first);
    std::sort(unknown.begin(), unknown.end());
    for (const auto& key : unknown)
        g_Logger.Log(LOG_WARN) << "Unknown setting " << EscapeControlBytes(*key.second) << " on line " << key.first
                               << " ignored";
}

bool RequireValues(const CConfigFile& config)
{
    for (const CSettingKey& key : kSettingKeys)
    {
        const std::string* value = config.Find(key.name);
        if (!key.flag && value != nullptr && value->empty())
            return Accept(config, key.name, CConfigFile::CONFIG_INVALID, "no value");
    }
    return true;
}

bool LoadEndpoint(const CConfigFile& config, const char* hostKey, const char* portKey, AddressReader reader,
                  CAddress& endpoint)
{
    std::string reason;
    return Accept(config, hostKey, (config.*reader)(hostKey, endpoint.address, &reason), reason) &&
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

// An optional number from minimum to maximum; absent keeps the value given.
bool LoadNumber(const CConfigFile& config, const char* key, uint32_t minimum, uint32_t maximum, uint32_t& value)
{
    uint32_t number = value;
    CConfigFile::EResult result = config.GetNumber(key, maximum, number);
    if (result == CConfigFile::CONFIG_OK && number < minimum)
        result = CConfigFile::CONFIG_INVALID;
    if (result == CConfigFile::CONFIG_MISSING || !Accept(config, key, result))
        return result == CConfigFile::CONFIG_MISSING;
    value = number;
    return true;
}

// Timeouts up to about 68 years and counts up to what a descriptor table could ever hold.
constexpr uint32_t MAX_SECONDS = 0x7fffffff;
constexpr uint32_t MAX_COUNT = 0x7fffffff;
// listen() takes an int, and the kernel keeps the backlog below 65536 anyway.
constexpr uint32_t MAX_BACKLOG = 65535;

bool LoadLimits(const CConfigFile& config, CConnectionLimits& limits)
{
    limits = CConnectionLimits();
    uint32_t backlog = static_cast<uint32_t>(limits.listenBacklog);
    if (!LoadNumber(config, "ConnectTimeout", 0, MAX_SECONDS, limits.connectTimeout) ||
        !LoadNumber(config, "IdleTimeout", 0, MAX_SECONDS, limits.idleTimeout) ||
        !LoadBool(config, "KeepAlive", limits.keepAlive, limits.keepAlive) ||
        !LoadNumber(config, "MaxConnections", 0, MAX_COUNT, limits.maxConnections) ||
        !LoadNumber(config, "ListenBacklog", 1, MAX_BACKLOG, backlog))
        return false;
    limits.listenBacklog = static_cast<int>(backlog);
    return true;
}

// The logger program is started at every event, and in background mode the working directory is
// "/" by then: a relative path is made absolute here, against the directory the daemon was
// started in, so that the check at start-up and every later start use the same file. The PID
// file is removed at shutdown, also from "/".
bool ResolveFromStartDirectory(const char* key, std::string& path)
{
    if (path.empty() || path[0] == '/')
        return true;
    char* directory = getcwd(nullptr, 0);
    if (directory == nullptr)
    {
        int error = errno;
        g_Logger.Log(LOG_ERROR) << "Could not resolve " << key << " " << EscapeControlBytes(path) << ": "
                                << strerror(error) << "\n";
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

    WarnUnknownKeys(config);
    if (!RequireValues(config))
        return false;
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
    else if (!ResolveFromStartDirectory("Logger", settings.loggerProgram))
        return false;
    if (config.GetString("PidFile", settings.pidFile) == CConfigFile::CONFIG_MISSING)
        settings.pidFile.clear();
    else if (!ResolveFromStartDirectory("PidFile", settings.pidFile))
        return false;
    if (config.GetString("User", settings.user) == CConfigFile::CONFIG_MISSING)
        settings.user = "nobody";

    return LoadBool(config, "TargetSessionReuse", true, settings.targetSessionReuse) && LoadTargetTls(config, settings) &&
           LoadRelayOptions(config, settings) &&
           LoadOptionalEndpoint(config, "MetricsInterface", "MetricsPort", &CConfigFile::GetInterfaceAddress,
                                settings.metricsAddress) &&
           LoadBool(config, "EventDetails", false, settings.eventDetails) &&
           LoadBool(config, "ReusePort", false, settings.reusePort) && LoadLimits(config, settings.limits);
}
