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
    {"ListenBacklog", false},     {"Resolve", false},          {"DNSServers", false},
    {"DrainTimeout", false}};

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

bool LoadInterfaceEndpoint(const CConfigFile& config, const char* hostKey, const char* portKey, CAddress& endpoint)
{
    std::string reason;
    return Accept(config, hostKey, config.GetInterfaceEndpoint(hostKey, endpoint, &reason), reason) &&
           Accept(config, portKey, config.GetPort(portKey, endpoint.port));
}

// A host endpoint's addresses carry its port; address is the first of them, or no address with
// the port while a name waits for its look-up.
bool LoadHostEndpoint(const CConfigFile& config, const char* hostKey, const char* portKey, bool resolve,
                      CHostEndpoint& host, CAddress& address)
{
    std::string reason;
    if (!Accept(config, hostKey, config.GetHostEndpoints(hostKey, resolve, host.addresses, &reason), reason) ||
        !Accept(config, portKey, config.GetPort(portKey, host.port)))
        return false;
    config.GetString(hostKey, host.name);
    for (CAddress& each : host.addresses)
        each.port = host.port;
    address = host.addresses.empty() ? CAddress() : host.addresses.front();
    address.port = host.port;
    return true;
}

// An optional pair of keys: both or neither. Completeness is judged before either value.
bool CheckOptionalPair(const CConfigFile& config, const char* firstKey, const char* secondKey, bool& present)
{
    bool hasFirst = config.HasValue(firstKey);
    bool hasSecond = config.HasValue(secondKey);
    present = hasFirst;
    if (hasFirst == hasSecond)
        return true;
    g_Logger.Log(LOG_ERROR) << (hasFirst ? firstKey : secondKey) << " specified but "
                            << (hasFirst ? secondKey : firstKey) << " is missing";
    return false;
}

// An interface endpoint that may be left out (0.0.0.0:0 then): both keys or neither.
bool LoadOptionalInterfaceEndpoint(const CConfigFile& config, const char* hostKey, const char* portKey,
                                   CAddress& endpoint)
{
    bool present = false;
    if (!CheckOptionalPair(config, hostKey, portKey, present))
        return false;
    endpoint = CAddress();
    return !present || LoadInterfaceEndpoint(config, hostKey, portKey, endpoint);
}

// The listen, status, target and HTTP proxy endpoints, in that order.
bool LoadEndpoints(const CConfigFile& config, CProxySettings& settings)
{
    bool present = false;
    if (!LoadInterfaceEndpoint(config, "ListenInterface", "ListenPort", settings.listenAddress) ||
        !LoadOptionalInterfaceEndpoint(config, "StatusInterface", "StatusPort", settings.statusAddress))
        return false;
    bool resolve = !settings.resolveDynamic;
    if (!LoadHostEndpoint(config, "TargetAddress", "TargetPort", resolve, settings.targetHost,
                          settings.targetAddress) ||
        !CheckOptionalPair(config, "HTTPProxyHost", "HTTPProxyPort", present))
        return false;
    settings.httpProxyHost = CHostEndpoint();
    settings.httpProxyAddress = CAddress();
    return !present || LoadHostEndpoint(config, "HTTPProxyHost", "HTTPProxyPort", resolve, settings.httpProxyHost,
                                        settings.httpProxyAddress);
}

// Reads an optional pair of keys into first and second: both or neither.
bool LoadOptionalPair(const CConfigFile& config, const char* firstKey, const char* secondKey, std::string& first,
                      std::string& second)
{
    first.clear();
    second.clear();
    bool present = false;
    if (!CheckOptionalPair(config, firstKey, secondKey, present))
        return false;
    config.GetString(firstKey, first);
    config.GetString(secondKey, second);
    return true;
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
    CAddress literal;
    if (!settings.verifyTargetName && config.GetString("TargetAddress", settings.targetName) == CConfigFile::CONFIG_OK &&
        (inet_aton(settings.targetName.c_str(), &numeric) != 0 || ParseNumericAddress(settings.targetName, 0, literal)))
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

// Blank- or comma-separated servers, each an address with an optional port: "192.0.2.53",
// "192.0.2.53:5353", "2001:db8::53", "[2001:db8::53]:5353". Port 53 when none is given.
bool ParseDnsServer(const std::string& text, CAddress& server)
{
    const uint16_t DNS_PORT = 53;
    if (ParseNumericAddress(text, DNS_PORT, server))
        return true;
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size() ||
        text.find_first_not_of("0123456789", colon + 1) != std::string::npos)
        return false;
    std::string host = text.substr(0, colon);
    // An IPv6 address with a port must be bracketed, else its last group would be the port.
    if (host.find(':') != std::string::npos && host.front() != '[')
        return false;
    unsigned long port = strtoul(text.c_str() + colon + 1, nullptr, 10);
    return port > 0 && port <= 65535 && ParseNumericAddress(host, static_cast<uint16_t>(port), server);
}

bool LoadDnsServers(const CConfigFile& config, std::vector<CAddress>& servers)
{
    servers.clear();
    std::string value;
    if (config.GetString("DNSServers", value) == CConfigFile::CONFIG_MISSING)
        return true;
    size_t start = 0;
    while ((start = value.find_first_not_of(" \t,", start)) != std::string::npos)
    {
        size_t end = value.find_first_of(" \t,", start);
        CAddress server;
        if (!ParseDnsServer(value.substr(start, end - start), server))
            return Accept(config, "DNSServers", CConfigFile::CONFIG_INVALID);
        servers.push_back(server);
        start = end;
    }
    return !servers.empty() || Accept(config, "DNSServers", CConfigFile::CONFIG_INVALID);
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
    int resolve = 0;
    if (!LoadChoice(config, "Resolve", {"startup", "dynamic"}, resolve))
        return false;
    settings.resolveDynamic = resolve == 1;
    if (!LoadEndpoints(config, settings) || !LoadDnsServers(config, settings.dnsServers))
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
           LoadOptionalInterfaceEndpoint(config, "MetricsInterface", "MetricsPort", settings.metricsAddress) &&
           LoadBool(config, "EventDetails", false, settings.eventDetails) &&
           LoadBool(config, "ReusePort", false, settings.reusePort) && LoadLimits(config, settings.limits) &&
           LoadNumber(config, "DrainTimeout", 0, MAX_SECONDS, settings.drainTimeout);
}
