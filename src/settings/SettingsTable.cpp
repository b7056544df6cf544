#include "settings/SettingsTable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

#include "common/EscapedText.h"
#include "config/ConfigFile.h"
#include "log/Logger.h"
#include "relay/ExternalLogger.h"
#include "settings/DaemonSettings.h"
#include "socketop/PublicKeyPins.h"

namespace
{

// Timeouts up to about 68 years and counts up to what a descriptor table could ever hold.
constexpr uint32_t MAX_SECONDS = 0x7fffffff;
constexpr uint32_t MAX_COUNT = 0x7fffffff;
// listen() takes an int, and the kernel keeps the backlog below 65536 anyway.
constexpr uint32_t MAX_BACKLOG = 65535;

// A colon would end the user-id early (RFC 7617, section 2).
std::string ColonRefusal(const std::string& value)
{
    return value.find(':') == std::string::npos ? "" : "a colon would end the user name early";
}

// Checked when the file is read, so that the key and its line are named, not only the path.
std::string ProgramRefusal(const std::string& path)
{
    int error = ExecutableError(path);
    return error == 0 ? "" : strerror(error);
}

// The revocation list is read at start-up; a file that cannot be opened is named here with the
// system's reason rather than by the TLS library's error chain.
std::string ReadableFileRefusal(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return strerror(errno);
    struct stat info;
    bool folder = fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
    close(fd);
    return folder ? strerror(EISDIR) : "";
}

using K = ESettingKind;
using S = ESettingStage;
using R = ESettingReload;

// A row's field as a function: a field may sit inside a member (limits, an endpoint's port),
// which a pointer to member cannot reach.
#define FIELD(member) [](CDaemonSettings& s) -> CSettingField { return &s.member; }

// The only place a key's default is written. Each row begins a line with its key: the manual's
// packaging check reads the keys from here.
const std::vector<CSettingRow> kTable = {
    {"ListenInterface", K::INTERFACE, S::ENDPOINTS, R::LISTEN_CLIENTS, nullptr, nullptr, 0, 0, {}, nullptr,
     FIELD(listenAddress)},
    {"ListenPort", K::PORT, S::ENDPOINTS, R::PORT, nullptr, nullptr, 0, 0, {}, nullptr, FIELD(listenAddress.port)},
    {"StatusInterface", K::INTERFACE, S::ENDPOINTS, R::LISTEN_OPTIONAL, "", "StatusPort", 0, 0, {}, nullptr,
     FIELD(statusAddress)},
    {"StatusPort", K::PORT, S::ENDPOINTS, R::PORT, "", nullptr, 0, 0, {}, nullptr, FIELD(statusAddress.port)},
    {"TargetAddress", K::HOST, S::ENDPOINTS, R::HOST, nullptr, nullptr, 0, 0, {}, nullptr, FIELD(targetHost)},
    // Port 0 can never be connected to.
    {"TargetPort", K::PORT, S::ENDPOINTS, R::PORT, nullptr, nullptr, 1, 0, {}, nullptr, FIELD(targetHost.port)},
    {"HTTPProxyHost", K::HOST, S::ENDPOINTS, R::HOST, "", "HTTPProxyPort", 0, 0, {}, nullptr, FIELD(httpProxyHost)},
    {"HTTPProxyPort", K::PORT, S::ENDPOINTS, R::PORT, "", nullptr, 0, 0, {}, nullptr, FIELD(httpProxyHost.port)},
    {"Logger", K::PATH, S::PATHS, R::APPLIED, "", nullptr, 0, 0, {}, ProgramRefusal, FIELD(loggerProgram)},
    {"User", K::TEXT, S::OPTIONS, R::RESTART, "nobody", nullptr, 0, 0, {}, nullptr, FIELD(user)},
    {"TargetSessionReuse", K::FLAG, S::OPTIONS, R::APPLIED, "yes", nullptr, 0, 0, {}, nullptr,
     FIELD(targetSessionReuse)},
    {"TargetName", K::TEXT, S::OPTIONS, R::APPLIED, "", nullptr, 0, 0, {}, nullptr, FIELD(targetName)},
    {"ClientCertificate", K::TEXT, S::OPTIONS, R::APPLIED, "", "ClientKey", 0, 0, {}, nullptr,
     FIELD(clientCertificateFile)},
    {"ClientKey", K::TEXT, S::OPTIONS, R::APPLIED, "", nullptr, 0, 0, {}, nullptr, FIELD(clientKeyFile)},
    {"MinTLSVersion", K::CHOICE, S::OPTIONS, R::APPLIED, "1.2", nullptr, 0, 0, {{"1.2", 0x0303}, {"1.3", 0x0304}}, nullptr,
     FIELD(minTlsVersion)},
    {"HTTPProxyUser", K::TEXT, S::OPTIONS, R::APPLIED, "", "HTTPProxyPassword", 0, 0, {}, ColonRefusal,
     FIELD(httpProxyUser)},
    {"HTTPProxyPassword", K::TEXT, S::OPTIONS, R::APPLIED, "", nullptr, 0, 0, {}, nullptr, FIELD(httpProxyPassword)},
    {"HalfClose", K::FLAG, S::OPTIONS, R::APPLIED, "no", nullptr, 0, 0, {}, nullptr, FIELD(halfClose)},
    {"ProxyProtocol", K::CHOICE, S::OPTIONS, R::APPLIED, "no", nullptr, 0, 0, {{"no", 0}, {"v1", 1}, {"v2", 2}}, nullptr,
     FIELD(proxyProtocol)},
    {"LogFile", K::PATH, S::MAIN, R::RESTART, "/var/log/zelvanproxy.log", nullptr, 0, 0, {}, nullptr, FIELD(logFile)},
    {"DebugLog", K::FLAG, S::MAIN, R::APPLIED, "no", nullptr, 0, 0, {}, nullptr, FIELD(debugLog)},
    {"PidFile", K::PATH, S::PATHS, R::RESTART, "", nullptr, 0, 0, {}, nullptr, FIELD(pidFile)},
    {"MetricsInterface", K::INTERFACE, S::OPTIONS, R::LISTEN_OPTIONAL, "", "MetricsPort", 0, 0, {}, nullptr,
     FIELD(metricsAddress)},
    {"MetricsPort", K::PORT, S::OPTIONS, R::PORT, "", nullptr, 0, 0, {}, nullptr, FIELD(metricsAddress.port)},
    {"EventDetails", K::FLAG, S::OPTIONS, R::APPLIED, "no", nullptr, 0, 0, {}, nullptr, FIELD(eventDetails)},
    {"ReusePort", K::FLAG, S::OPTIONS, R::RESTART, "no", nullptr, 0, 0, {}, nullptr, FIELD(reusePort)},
    {"ConnectTimeout", K::NUMBER, S::OPTIONS, R::APPLIED, "30", nullptr, 0, MAX_SECONDS, {}, nullptr,
     FIELD(limits.connectTimeout)},
    {"IdleTimeout", K::NUMBER, S::OPTIONS, R::APPLIED, "0", nullptr, 0, MAX_SECONDS, {}, nullptr,
     FIELD(limits.idleTimeout)},
    {"DeliveryTimeout", K::NUMBER, S::OPTIONS, R::APPLIED, "60", nullptr, 0, MAX_SECONDS, {}, nullptr,
     FIELD(limits.deliveryTimeout)},
    {"KeepAlive", K::FLAG, S::OPTIONS, R::APPLIED, "yes", nullptr, 0, 0, {}, nullptr, FIELD(limits.keepAlive)},
    {"MaxConnections", K::NUMBER, S::OPTIONS, R::APPLIED, "0", nullptr, 0, MAX_COUNT, {}, nullptr,
     FIELD(limits.maxConnections)},
    // None: the kernel's limit, net.core.somaxconn, read when the socket listens.
    {"ListenBacklog", K::NUMBER, S::OPTIONS, R::RESTART, "", nullptr, 1, MAX_BACKLOG, {}, nullptr,
     FIELD(limits.listenBacklog)},
    {"Resolve", K::CHOICE, S::RESOLVE_MODE, R::RESTART, "startup", nullptr, 0, 0, {{"startup", 0}, {"dynamic", 1}}, nullptr,
     FIELD(resolveDynamic)},
    {"DNSServers", K::SERVER_LIST, S::RESOLVER, R::RESTART, "", nullptr, 0, 0, {}, nullptr, FIELD(dnsServers)},
    // A minute lets a transfer in flight finish and a session close by itself, and stays well
    // inside a service manager's stop timeout.
    {"DrainTimeout", K::NUMBER, S::OPTIONS, R::RESTART, "60", nullptr, 0, MAX_SECONDS, {}, nullptr,
     FIELD(drainTimeout)},
    {"AllowFrom", K::NETWORK_LIST, S::OPTIONS, R::APPLIED, "", nullptr, 0, 0, {}, nullptr, FIELD(allowFrom)},
    {"MaxConnectionsPerClient", K::NUMBER, S::OPTIONS, R::APPLIED, "0", nullptr, 0, MAX_COUNT, {}, nullptr,
     FIELD(limits.maxConnectionsPerClient)},
    {"TargetPublicKeyPin", K::TEXT, S::OPTIONS, R::APPLIED, "", nullptr, 0, 0, {}, PublicKeyPinRefusal,
     FIELD(targetPublicKeyPins)},
    {"CRLFile", K::PATH, S::PATHS, R::APPLIED, "", nullptr, 0, 0, {}, ReadableFileRefusal, FIELD(crlFile)},
};

#undef FIELD

// Turns a reader's result into the one message of the failing key; true for CONFIG_OK. The line
// of the value and the reason (in words, or the resolver's or the system's text) follow the
// quoted value.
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
    auto entry = config.Entries().find(key);
    int line = entry != config.Entries().end() ? entry->second.line : 0;
    g_Logger.Log(LOG_ERROR) << "Invalid value for " << key << ": \"" << EscapeControlBytes(raw) << "\" on line "
                            << line << (reason.empty() ? "" : ": ") << reason;
    return false;
}

// A misspelt key would otherwise be dropped without a word; existing files keep working.
void WarnUnknownKeys(const CConfigFile& config)
{
    std::vector<std::pair<int, const std::string*>> unknown;
    for (const auto& entry : config.Entries())
        if (FindSetting(entry.first) == nullptr)
            unknown.emplace_back(entry.second.line, &entry.first);
    std::sort(unknown.begin(), unknown.end());
    for (const auto& key : unknown)
        g_Logger.Log(LOG_WARN) << "Unknown setting " << EscapeControlBytes(*key.second) << " on line " << key.first
                               << " ignored";
}

// The first line of a key counts; a later one would otherwise be dropped without a word. An
// unknown key has had its warning: no line of it counts.
void WarnRepeatedKeys(const CConfigFile& config)
{
    for (const auto& repeat : config.Repeats())
        if (FindSetting(repeat.first) != nullptr)
            g_Logger.Log(LOG_WARN) << "Repeated setting " << EscapeControlBytes(repeat.first) << " on line "
                                   << repeat.second << " ignored, the first one counts";
}

// A flag alone on its line means yes; every other key needs a value, since "1" for an address,
// a port, a user or a path is nobody's intent. Judged before any value, in table order.
bool RequireValues(const CConfigFile& config)
{
    for (const CSettingRow& row : kTable)
    {
        const std::string* value = config.Find(row.key);
        if (row.kind != ESettingKind::FLAG && value != nullptr && value->empty())
            return Accept(config, row.key, CConfigFile::CONFIG_INVALID, "no value");
    }
    return true;
}

// An optional pair of keys: both or neither. Completeness is judged before either value.
bool CheckOptionalPair(const CConfigFile& config, const char* firstKey, const char* secondKey)
{
    bool hasFirst = config.HasValue(firstKey);
    if (hasFirst == config.HasValue(secondKey))
        return true;
    g_Logger.Log(LOG_ERROR) << (hasFirst ? firstKey : secondKey) << " specified but "
                            << (hasFirst ? secondKey : firstKey) << " is missing";
    return false;
}

// Numbers, flags and choices into whichever integer type their field has.
void StoreInteger(const CSettingField& field, uint32_t value)
{
    std::visit(
        [value](auto* target) {
            using T = std::remove_pointer_t<decltype(target)>;
            if constexpr (std::is_arithmetic_v<T>)
                *target = static_cast<T>(value);
        },
        field);
}

bool FindChoice(const CSettingRow& row, const std::string& word, int& value)
{
    for (const CSettingChoice& choice : row.choices)
        if (word == choice.word)
        {
            value = choice.value;
            return true;
        }
    return false;
}

// A default is written as a file would write it and read the same way; "" empties the field.
void ApplyDefault(const CSettingRow& row, CDaemonSettings& settings)
{
    CSettingField field = row.field(settings);
    std::string text = row.defaultValue;
    int choice = 0;
    if (text.empty())
        std::visit([](auto* target) { *target = std::remove_pointer_t<decltype(target)>(); }, field);
    else if (row.kind == ESettingKind::FLAG)
        StoreInteger(field, text == "yes" ? 1 : 0);
    else if (row.kind == ESettingKind::NUMBER)
        StoreInteger(field, static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 10)));
    else if (row.kind == ESettingKind::CHOICE && FindChoice(row, text, choice))
        StoreInteger(field, static_cast<uint32_t>(choice));
    else if (row.kind == ESettingKind::TEXT || row.kind == ESettingKind::PATH)
        *std::get<std::string*>(field) = text;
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

bool ParseDnsServers(const std::string& value, std::vector<CAddress>& servers)
{
    servers.clear();
    size_t start = 0;
    while ((start = value.find_first_not_of(" \t,", start)) != std::string::npos)
    {
        size_t end = value.find_first_of(" \t,", start);
        CAddress server;
        if (!ParseDnsServer(value.substr(start, end - start), server))
            return false;
        servers.push_back(server);
        start = end;
    }
    return !servers.empty();
}

// "1.2 or 1.3": the words a CHOICE takes.
std::string ChoiceWords(const CSettingRow& row)
{
    std::string words;
    for (size_t index = 0; index < row.choices.size(); ++index)
        words += (index == 0 ? "" : index + 1 == row.choices.size() ? " or " : ", ") + std::string(row.choices[index].word);
    return words;
}

// Why a value of the row's kind was refused, for the readers that give no reason of their own.
std::string KindRefusal(const CSettingRow& row)
{
    switch (row.kind)
    {
    case ESettingKind::PORT:
        return "not a port number from " + std::to_string(row.minimum) + " to 65535";
    case ESettingKind::NUMBER:
        return "not a whole number from " + std::to_string(row.minimum) + " to " + std::to_string(row.maximum);
    case ESettingKind::FLAG:
        return "neither yes, on, true or 1 nor no, off, false or 0";
    case ESettingKind::CHOICE:
        return "not " + ChoiceWords(row);
    case ESettingKind::SERVER_LIST:
        return "not a list of server addresses, each with an optional port";
    default:
        return "";
    }
}

// The words of a CHOICE, the DNS servers, the networks, a TEXT with a check of its own.
CConfigFile::EResult ReadWords(const CSettingRow& row, const std::string& value, CSettingField field,
                               std::string& reason)
{
    int choice = 0;
    std::vector<CAddress> servers;
    std::vector<CNetwork> networks;
    switch (row.kind)
    {
    case ESettingKind::NETWORK_LIST:
        if (!ParseNetworkList(value, networks))
        {
            reason = NetworkListRefusal(value);
            return CConfigFile::CONFIG_INVALID;
        }
        *std::get<std::vector<CNetwork>*>(field) = networks;
        return CConfigFile::CONFIG_OK;
    case ESettingKind::CHOICE:
        if (!FindChoice(row, value, choice))
            return CConfigFile::CONFIG_INVALID;
        StoreInteger(field, static_cast<uint32_t>(choice));
        return CConfigFile::CONFIG_OK;
    case ESettingKind::SERVER_LIST:
        if (!ParseDnsServers(value, servers))
            return CConfigFile::CONFIG_INVALID;
        *std::get<std::vector<CAddress>*>(field) = servers;
        return CConfigFile::CONFIG_OK;
    default:
        if (row.refusal != nullptr && row.kind != ESettingKind::PATH)
            reason = row.refusal(value);
        if (!reason.empty())
            return CConfigFile::CONFIG_INVALID;
        *std::get<std::string*>(field) = value;
        return CConfigFile::CONFIG_OK;
    }
}

CConfigFile::EResult ReadKindValue(const CConfigFile& config, const CSettingRow& row, CDaemonSettings& settings,
                                   std::string& reason)
{
    CSettingField field = row.field(settings);
    CConfigFile::EResult result = CConfigFile::CONFIG_OK;
    uint32_t number = 0;
    bool flag = false;
    switch (row.kind)
    {
    case ESettingKind::INTERFACE:
        return config.GetInterfaceEndpoint(row.key, *std::get<CAddress*>(field), &reason);
    case ESettingKind::PORT:
        result = config.GetNumber(row.key, 65535, number);
        if (result == CConfigFile::CONFIG_OK && number < row.minimum)
            return CConfigFile::CONFIG_INVALID;
        if (result == CConfigFile::CONFIG_OK)
            *std::get<uint16_t*>(field) = static_cast<uint16_t>(number);
        return result;
    case ESettingKind::HOST:
        result = config.GetHostEndpoints(row.key, !settings.resolveDynamic, std::get<CHostEndpoint*>(field)->addresses,
                                         &reason);
        config.GetString(row.key, std::get<CHostEndpoint*>(field)->name);
        return result;
    case ESettingKind::FLAG:
        result = config.GetBool(row.key, flag);
        number = flag ? 1 : 0;
        break;
    case ESettingKind::NUMBER:
        result = config.GetNumber(row.key, row.maximum, number);
        if (result == CConfigFile::CONFIG_OK && number < row.minimum)
            result = CConfigFile::CONFIG_INVALID;
        break;
    default:
        std::string value;
        config.GetString(row.key, value);
        return ReadWords(row, value, field, reason);
    }
    if (result == CConfigFile::CONFIG_OK)
        StoreInteger(field, number);
    return result;
}

// A present key into its field with the check of its kind; logs nothing. On CONFIG_INVALID
// the field keeps what it had, and reason says why.
CConfigFile::EResult ReadValue(const CConfigFile& config, const CSettingRow& row, CDaemonSettings& settings,
                               std::string& reason)
{
    CConfigFile::EResult result = ReadKindValue(config, row, settings, reason);
    if (result == CConfigFile::CONFIG_INVALID && reason.empty())
        reason = KindRefusal(row);
    return result;
}

// The logger program is started at every event, and in background mode the working directory is
// "/" by then: a relative path is made absolute here, against the directory the daemon was
// started in, so that the check at start-up and every later start use the same file. The PID
// file is removed at shutdown, and the log file opened again at rotation, also from "/".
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

// main took its rows before the log was chosen, leaving a refused value aside; a flag is refused
// here as every other flag is, while the record keeps what main chose.
bool CheckMainRows(const CConfigFile& config)
{
    for (const CSettingRow& row : kTable)
    {
        CDaemonSettings scratch;
        std::string reason;
        if (row.stage == ESettingStage::MAIN && config.HasValue(row.key) &&
            !Accept(config, row.key, ReadValue(config, row, scratch, reason), reason))
            return false;
    }
    return true;
}

// One row as the load reads it: the pair it opens, then its value or its default.
bool LoadRow(const CConfigFile& config, const CSettingRow& row, CDaemonSettings& settings)
{
    if (row.pairedWith != nullptr && !CheckOptionalPair(config, row.key, row.pairedWith))
        return false;
    if (!config.HasValue(row.key))
    {
        if (row.defaultValue == nullptr)
            return Accept(config, row.key, CConfigFile::CONFIG_MISSING);
        ApplyDefault(row, settings);
        return true;
    }
    std::string reason;
    if (!Accept(config, row.key, ReadValue(config, row, settings, reason), reason))
        return false;
    if (row.kind != ESettingKind::PATH)
        return true;
    std::string& path = *std::get<std::string*>(row.field(settings));
    if (!ResolveFromStartDirectory(row.key, path))
        return false;
    reason = row.refusal != nullptr ? row.refusal(path) : "";
    return reason.empty() || Accept(config, row.key, CConfigFile::CONFIG_INVALID, reason);
}

}  // namespace

const std::vector<CSettingRow>& SettingsTable()
{
    return kTable;
}

const CSettingRow* FindSetting(const std::string& key)
{
    for (const CSettingRow& row : kTable)
        if (key == row.key)
            return &row;
    return nullptr;
}

bool LoadSettingsTable(const CConfigFile& config, CDaemonSettings& settings)
{
    WarnUnknownKeys(config);
    WarnRepeatedKeys(config);
    if (!RequireValues(config))
        return false;
    for (ESettingStage stage : {S::RESOLVE_MODE, S::ENDPOINTS, S::RESOLVER, S::PATHS, S::OPTIONS})
        for (const CSettingRow& row : kTable)
            if (row.stage == stage && !LoadRow(config, row, settings))
                return false;
    return CheckMainRows(config);
}

bool ReadSetting(const CConfigFile& config, const std::string& key, CDaemonSettings& settings)
{
    const CSettingRow* row = FindSetting(key);
    if (row == nullptr)
        return false;
    ApplyDefault(*row, settings);
    std::string reason;
    return config.HasValue(row->key) && ReadValue(config, *row, settings, reason) == CConfigFile::CONFIG_OK;
}

void ReadMainSettings(const CConfigFile& config, CDaemonSettings& settings)
{
    for (const CSettingRow& row : kTable)
        if (row.stage == ESettingStage::MAIN && ReadSetting(config, row.key, settings) &&
            row.kind == ESettingKind::PATH)
            ResolveFromStartDirectory(row.key, *std::get<std::string*>(row.field(settings)));
}

bool CheckPidFileFolder(const CConfigFile& config, const std::string& pidFile)
{
    if (pidFile.empty())
        return true;
    size_t slash = pidFile.rfind('/');
    std::string folder = slash == 0 || slash == std::string::npos ? "/" : pidFile.substr(0, slash);
    if (access(folder.c_str(), W_OK | X_OK) == 0)
        return true;
    int error = errno;
    return Accept(config, "PidFile", CConfigFile::CONFIG_INVALID,
                  "folder " + EscapeControlBytes(folder) + ": " + strerror(error));
}
