#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/Address.h"

// The daemon's key/value configuration, read once at start-up. The typed readers never log and
// never supply defaults: they tell the caller whether the key is there and whether its value is
// acceptable, and the caller decides what that means. Host and interface names are resolved when
// a reader is asked, never later. Copyable: a copy owns its own map.
class CConfigFile
{
public:
    enum EResult
    {
        CONFIG_OK = 0,       // present and acceptable; the output was written
        CONFIG_INVALID = 1,  // present but not acceptable; the output is untouched
        CONFIG_MISSING = 2   // absent; the output is untouched
    };

    // A value and the line it was read from (1 for the first line of its file).
    struct CEntry
    {
        std::string value;
        int line;
    };

    // Adds the file's entries; the first occurrence of a key wins, also over earlier loads, and
    // each later one is kept in Repeats. A last line without a line feed counts like any other,
    // and a UTF-8 byte-order mark at the start of the file is skipped. False when the file cannot be opened
    // (map unchanged) or on an input error, a directory included (map emptied); error then holds
    // the errno of the failure.
    bool Load(const std::string& path, int* error = nullptr);
    void Clear();

    // The stored value, or nullptr when the key is absent. Valid until the map changes.
    const std::string* Find(const std::string& key) const;
    bool HasValue(const std::string& key) const;
    const std::map<std::string, CEntry>& Entries() const { return entries; }
    // The lines whose key an earlier line had given already, in file order: key and line.
    const std::vector<std::pair<std::string, int>>& Repeats() const { return repeats; }

    // A key alone on its line has an empty value: any text for GetString, "yes" for GetBool,
    // never a number or an address. GetBool takes yes/on/true/1 and no/off/false/0 in any case.
    EResult GetString(const std::string& key, std::string& value) const;
    EResult GetBool(const std::string& key, bool& value) const;
    // A decimal number from 0 to maximum, in the forms a port is written in.
    EResult GetNumber(const std::string& key, uint32_t maximum, uint32_t& value) const;
    // The address readers give, where asked, why a value was refused: the resolver's or the
    // system's own text.
    // IPv4 or IPv6, the port left as it is: an inet_aton form, an IPv6 literal ("::" for every
    // address), the name of a local interface (its IPv4 address), or that name followed by a
    // blank and "ipv6" (its first IPv6 address that is not link-local).
    EResult GetInterfaceEndpoint(const std::string& key, CAddress& address, std::string* reason = nullptr) const;
    // A strict dotted quad or an IPv6 literal: that one address. Otherwise a host name: with
    // resolve, every address the system resolver gives for it (in the order they are tried,
    // IPv4 first); without, the name is accepted and the list left empty for a later look-up.
    EResult GetHostEndpoints(const std::string& key, bool resolve, std::vector<CAddress>& addresses,
                             std::string* reason = nullptr) const;

private:
    std::map<std::string, CEntry> entries;  // std::string compares bytes as unsigned char
    std::vector<std::pair<std::string, int>> repeats;
};

// Splits one line (without its line feed) into key and value; false for a comment ("#" in the
// first column) or a blank line, and then key and value are untouched. Blanks are space and tab
// only; a key alone on its line has an empty value.
bool ParseConfigLine(const std::string& line, std::string& key, std::string& value);

// IPv4 address of the named local interface.
bool LookupInterfaceAddress(const std::string& name, in_addr& address, std::string* reason = nullptr);
// Every IPv4 and IPv6 address the system resolver gives for the name, each once, ports 0,
// ordered by OrderForConnecting.
bool LookupHostAddresses(const std::string& name, std::vector<CAddress>& addresses, std::string* reason = nullptr);
// The first IPv6 address of the named local interface that is not link-local: a link-local
// address needs a scope that an endpoint does not carry.
bool LookupInterfaceAddress6(const std::string& name, in6_addr& address, std::string* reason = nullptr);
