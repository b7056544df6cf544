#include "config/ConfigFile.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace
{

const char* const kBlanks = " \t";

// The system calls below read C strings: a value with a NUL inside would be judged by its
// prefix alone, so such a value is never an acceptable number, word or address.
bool IsCString(const std::string& text)
{
    return text.find('\0') == std::string::npos;
}

// What an address reader can hand to the system at all.
bool IsAddressText(const std::string& text, std::string* reason)
{
    if (!text.empty() && IsCString(text))
        return true;
    if (reason != nullptr)
        *reason = text.empty() ? "no value" : "NUL byte inside";
    return false;
}

// inet_aton takes whatever follows a blank after the address for a remark, and an interface
// look-up would report only "No such device": a value is all of its text, so anything after the
// address refuses it, with its own reason.
bool IsOneWord(const std::string& text, std::string* reason)
{
    const char* why = nullptr;
    if (text.find_first_of(" \t") != std::string::npos)
        why = "text after the address (a remark after a value is part of the value)";
    else if (text.find_first_of("\n\v\f\r") != std::string::npos)
        why = "a control character inside";
    if (why != nullptr && reason != nullptr)
        *reason = why;
    return why == nullptr;
}

// The system resolver's TCP endpoints of the name in the family (AF_UNSPEC: both), to be freed
// with freeaddrinfo; null with the resolver's or the system's text in reason when it fails.
addrinfo* ResolveName(const std::string& name, int family, std::string* reason)
{
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* results = nullptr;
    int result = getaddrinfo(name.c_str(), nullptr, &hints, &results);
    if (result == 0)
        return results;
    int error = errno;
    if (reason != nullptr)
        *reason = result == EAI_SYSTEM ? strerror(error) : gai_strerror(result);
    return nullptr;
}

// The whole file into text; 0, or the errno of the failure (opened tells whether it had opened).
int ReadWholeFile(const std::string& path, std::string& text, bool& opened)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    opened = true;
    char block[4096];
    for (;;)
    {
        ssize_t count = read(fd, block, sizeof(block));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
        {
            int error = count < 0 ? errno : 0;
            close(fd);
            return error;
        }
        text.append(block, static_cast<size_t>(count));
    }
}

}  // namespace

bool CConfigFile::Load(const std::string& path, int* error)
{
    std::string text;
    bool opened = false;
    int failure = ReadWholeFile(path, text, opened);
    if (failure != 0)
    {
        // A file that opened but could not be read (a directory, an input error) leaves nothing
        // half-read behind; one that did not open leaves the map as it was.
        if (opened)
            Clear();
        if (error != nullptr)
            *error = failure;
        return false;
    }
    int number = 0;
    // An editor may put a byte-order mark in front of the first key; it is no part of it.
    const std::string byteOrderMark = "\xEF\xBB\xBF";
    size_t first = text.compare(0, byteOrderMark.size(), byteOrderMark) == 0 ? byteOrderMark.size() : 0;
    for (size_t start = first; start < text.size();)
    {
        size_t feed = text.find('\n', start);
        size_t end = feed == std::string::npos ? text.size() : feed;
        ++number;
        std::string key;
        std::string value;
        // The first occurrence is kept; a later one is only noted, for the warning.
        if (ParseConfigLine(text.substr(start, end - start), key, value) &&
            !entries.emplace(key, CEntry{std::move(value), number}).second)
            repeats.emplace_back(std::move(key), number);
        start = end + 1;
    }
    return true;
}

void CConfigFile::Clear()
{
    entries.clear();
    repeats.clear();
}

const std::string* CConfigFile::Find(const std::string& key) const
{
    auto found = entries.find(key);
    return found == entries.end() ? nullptr : &found->second.value;
}

bool CConfigFile::HasValue(const std::string& key) const
{
    return entries.count(key) != 0;
}

CConfigFile::EResult CConfigFile::GetString(const std::string& key, std::string& value) const
{
    const std::string* text = Find(key);
    if (text == nullptr)
        return CONFIG_MISSING;
    value = *text;
    return CONFIG_OK;
}

CConfigFile::EResult CConfigFile::GetBool(const std::string& key, bool& value) const
{
    const std::string* text = Find(key);
    if (text == nullptr)
        return CONFIG_MISSING;
    if (!IsCString(*text))
        return CONFIG_INVALID;
    const char* word = text->c_str();
    // A flag alone on its line means yes.
    if (text->empty() || strcasecmp(word, "yes") == 0 || strcasecmp(word, "on") == 0 ||
        strcasecmp(word, "true") == 0 || strcmp(word, "1") == 0)
    {
        value = true;
        return CONFIG_OK;
    }
    if (strcasecmp(word, "no") == 0 || strcasecmp(word, "off") == 0 || strcasecmp(word, "false") == 0 ||
        strcmp(word, "0") == 0)
    {
        value = false;
        return CONFIG_OK;
    }
    return CONFIG_INVALID;
}

CConfigFile::EResult CConfigFile::GetNumber(const std::string& key, uint32_t maximum, uint32_t& value) const
{
    const std::string* text = Find(key);
    if (text == nullptr)
        return CONFIG_MISSING;
    // strtoul skips leading white space and takes either sign, and negates in unsigned
    // arithmetic: "-18446744073709509616" would come back as 42000. A minus sign is refused
    // before the conversion; ULONG_MAX is also its overflow result.
    const char* start = text->c_str();
    if (text->empty() || start[strspn(start, " \t\n\v\f\r")] == '-')
        return CONFIG_INVALID;
    char* end = nullptr;
    unsigned long number = strtoul(start, &end, 10);
    if (number == ULONG_MAX || end != start + text->size() || number > maximum)
        return CONFIG_INVALID;
    value = static_cast<uint32_t>(number);
    return CONFIG_OK;
}

bool ParseConfigLine(const std::string& line, std::string& key, std::string& value)
{
    if (!line.empty() && line[0] == '#')
        return false;
    size_t keyStart = line.find_first_not_of(kBlanks);
    if (keyStart == std::string::npos)
        return false;
    size_t keyEnd = line.find_first_of(kBlanks, keyStart);
    size_t valueStart = keyEnd == std::string::npos ? std::string::npos : line.find_first_not_of(kBlanks, keyEnd);
    key = line.substr(keyStart, keyEnd - keyStart);
    if (valueStart == std::string::npos)
        value.clear();
    else
        value = line.substr(valueStart, line.find_last_not_of(kBlanks) - valueStart + 1);
    return true;
}

bool LookupInterfaceAddress(const std::string& name, in_addr& address, std::string* reason)
{
    // The kernel wants the name NUL-terminated within IFNAMSIZ bytes and overwrites the last
    // byte with NUL itself, so at most IFNAMSIZ - 1 characters ever reach it. Copy exactly that
    // much into the zeroed request: a longer name is cut the way the kernel would cut it, never
    // read past, and it cannot lose a match because no interface name is longer.
    ifreq request{};
    memcpy(request.ifr_name, name.data(), std::min(name.size(), static_cast<size_t>(IFNAMSIZ - 1)));
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    int result = fd < 0 ? -1 : ioctl(fd, SIOCGIFADDR, &request);
    int error = errno;
    if (fd >= 0)
        close(fd);
    if (result != 0 || request.ifr_addr.sa_family != AF_INET)
    {
        if (reason != nullptr)
            *reason = result != 0 ? strerror(error) : "no IPv4 address";
        return false;
    }
    sockaddr_in reply;
    memcpy(&reply, &request.ifr_addr, sizeof(reply));
    address = reply.sin_addr;
    return true;
}

CConfigFile::EResult CConfigFile::GetInterfaceEndpoint(const std::string& key, CAddress& address,
                                                      std::string* reason) const
{
    const std::string* text = Find(key);
    if (text == nullptr)
        return CONFIG_MISSING;
    if (!IsAddressText(*text, reason))
        return CONFIG_INVALID;
    in_addr v4{};
    CAddress parsed;
    const std::string ipv6Suffix = " ipv6";
    size_t suffix = text->size() > ipv6Suffix.size() ? text->size() - ipv6Suffix.size() : 0;
    in6_addr v6{};
    bool named6 = suffix != 0 && text->compare(suffix, std::string::npos, ipv6Suffix) == 0;
    if (!IsOneWord(named6 ? text->substr(0, suffix) : *text, reason))
        return CONFIG_INVALID;
    if (named6)
    {
        if (!LookupInterfaceAddress6(text->substr(0, suffix), v6, reason))
            return CONFIG_INVALID;
        parsed = CAddress(v6, address.port);
    }
    else if (inet_aton(text->c_str(), &v4) != 0)
        parsed = CAddress(v4, address.port);
    // A literal is tried before the interface names, so that an IPv6 address is never refused
    // with the text of a failed interface look-up.
    else if (!ParseNumericAddress(*text, address.port, parsed))
    {
        if (!LookupInterfaceAddress(*text, v4, reason))
            return CONFIG_INVALID;
        parsed = CAddress(v4, address.port);
    }
    address = parsed;
    return CONFIG_OK;
}

CConfigFile::EResult CConfigFile::GetHostEndpoints(const std::string& key, bool resolve,
                                                   std::vector<CAddress>& addresses, std::string* reason) const
{
    const std::string* text = Find(key);
    if (text == nullptr)
        return CONFIG_MISSING;
    if (!IsAddressText(*text, reason))
        return CONFIG_INVALID;
    if (text->find_first_of(kBlanks) != std::string::npos)
    {
        if (reason != nullptr)
            *reason = "blank inside";
        return CONFIG_INVALID;
    }
    CAddress numeric;
    std::vector<CAddress> found;
    if (ParseNumericAddress(*text, 0, numeric))
        found.push_back(numeric);
    else if (resolve && !LookupHostAddresses(*text, found, reason))
        return CONFIG_INVALID;
    addresses = found;
    return CONFIG_OK;
}

bool LookupHostAddresses(const std::string& name, std::vector<CAddress>& addresses, std::string* reason)
{
    addrinfo* results = ResolveName(name, AF_UNSPEC, reason);
    if (results == nullptr)
        return false;
    std::vector<CAddress> found;
    for (const addrinfo* each = results; each != nullptr; each = each->ai_next)
    {
        CAddress address;
        if (each->ai_addr != nullptr && FromSockAddr(each->ai_addr, address))
            found.push_back(address);
    }
    freeaddrinfo(results);
    addresses = OrderForConnecting(found);
    if (addresses.empty() && reason != nullptr)
        *reason = "no IPv4 or IPv6 address";
    return !addresses.empty();
}

bool LookupInterfaceAddress6(const std::string& name, in6_addr& address, std::string* reason)
{
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0)
    {
        int error = errno;
        if (reason != nullptr)
            *reason = strerror(error);
        return false;
    }
    bool named = false;
    bool found = false;
    for (const ifaddrs* entry = interfaces; entry != nullptr && !found; entry = entry->ifa_next)
    {
        if (name != entry->ifa_name)
            continue;
        named = true;
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET6)
            continue;
        sockaddr_in6 v6;
        memcpy(&v6, entry->ifa_addr, sizeof(v6));
        if (IN6_IS_ADDR_LINKLOCAL(&v6.sin6_addr))
            continue;
        address = v6.sin6_addr;
        found = true;
    }
    freeifaddrs(interfaces);
    if (!found && reason != nullptr)
        *reason = named ? "no IPv6 address that is not link-local" : strerror(ENODEV);
    return found;
}
