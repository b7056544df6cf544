#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "common/Address.h"
#include "common/Network.h"

class CConfigFile;
struct CDaemonSettings;

// What a value is, and so which reader and which check it gets.
enum class ESettingKind
{
    INTERFACE,    // a local address or interface name (GetInterfaceEndpoint)
    PORT,         // 0 to 65535
    HOST,         // an address or a host name, resolved at the load unless Resolve is dynamic
    FLAG,         // yes/on/1 or no/off/0; alone on its line it means yes
    NUMBER,       // a decimal number from the row's minimum to its maximum
    PATH,         // text, made absolute against the directory the daemon was started in
    TEXT,         // any text, with the row's own check where it has one
    CHOICE,       // one of the row's words
    SERVER_LIST,  // DNS servers, each an address with an optional port
    NETWORK_LIST, // addresses and networks (CIDR), IPv4 or IPv6, blank-separated
};

// When a row is read. Resolve comes first because it decides how the hosts are read; the rest
// keeps the order in which problems have always been reported. MAIN rows are read by main
// before the load, for the log.
enum class ESettingStage
{
    RESOLVE_MODE,
    ENDPOINTS,
    RESOLVER,
    PATHS,
    OPTIONS,
    MAIN,
};

// What a reload does with a changed value, and so whether the key needs a restart. A reload
// warns of the keys it cannot apply in this order of kinds, each kind in table order.
enum class ESettingReload
{
    APPLIED,          // the pairs made from then on take it; DebugLog switches the debug lines
    LISTEN_CLIENTS,   // the clients' address: the socket moves, unless the service manager holds
                      // it, and then only a restart applies it
    LISTEN_OPTIONAL,  // an optional listening address: the socket moves; turning it on or off
                      // takes a restart
    RESTART,          // only a restart applies it: the running value is kept
    HOST,             // a host to connect to: taken, but while the resolver follows the name only a
                      // restart applies a new name or port
    PORT,             // the port of the row before, judged with it (named "Row/Port")
};

struct CSettingChoice
{
    const char* word;
    int value;
};

// Where a row's value goes in the record.
using CSettingField = std::variant<bool*, uint16_t*, uint32_t*, int*, std::string*, CAddress*, CHostEndpoint*,
                                   std::vector<CAddress>*, std::vector<CNetwork>*>;

struct CSettingRow
{
    const char* key;
    ESettingKind kind;
    ESettingStage stage;
    ESettingReload reload;
    // Written as in a file. nullptr: mandatory. "": none, the field keeps its empty value.
    const char* defaultValue;
    // On the first key of an optional pair, the second: both or neither, judged before either value.
    const char* pairedWith;
    uint32_t minimum;                      // NUMBER, PORT
    uint32_t maximum;                      // NUMBER
    std::vector<CSettingChoice> choices;   // CHOICE
    // TEXT and PATH: a check of its own (why the value is refused, in words; empty when accepted),
    // or nullptr. A PATH is checked once it is made absolute.
    std::string (*refusal)(const std::string&);
    CSettingField (*field)(CDaemonSettings&);
};

// Every key the daemon knows, main's included, in the order a key left without a value is
// reported in.
const std::vector<CSettingRow>& SettingsTable();
// The row of a key, or nullptr for a key the daemon does not know.
const CSettingRow* FindSetting(const std::string& key);

// Walks the table into settings, stopping at the first problem with one LOG_ERROR line naming
// the key; each unknown key and each repeated line gets a LOG_WARN line first. MAIN rows are
// only checked, last: their fields are left as they are.
bool LoadSettingsTable(const CConfigFile& config, CDaemonSettings& settings);

// One key without a word and without the load's rules (pairs, paths made absolute): true when
// it is present and its value valid, and then the value is in its field; otherwise the field
// holds the row's default. False for a key the table does not have.
bool ReadSetting(const CConfigFile& config, const std::string& key, CDaemonSettings& settings);

// The MAIN rows (LogFile, DebugLog) without a word: each value when present and valid, else its
// default, a relative LogFile made absolute. An invalid DebugLog is left aside here, since the
// log is not chosen yet; the load refuses it afterwards.
void ReadMainSettings(const CConfigFile& config, CDaemonSettings& settings);

// For a check (-t): the folder of the PID file exists and the user running the check, who is
// the one start-up opens the file as, may create files in it; else one LOG_ERROR line naming
// PidFile, its line and the reason. True without a PidFile.
bool CheckPidFileFolder(const CConfigFile& config, const std::string& pidFile);
