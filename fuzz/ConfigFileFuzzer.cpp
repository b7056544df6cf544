// Configuration files of arbitrary bytes: Load takes them, every key read back matches a second,
// deliberately plain reading of the same lines, and every typed reader judges each value as the
// daemon's documented rules say.
//
// No input may reach the system resolver: GetHostEndpoints is asked without resolving, and
// checked only for values it settles without a look-up (a strict dotted quad, or a value with a
// NUL that is refused first). GetInterfaceEndpoint is asked for every value; its fallbacks are
// local interface requests, which send nothing anywhere.

#include <arpa/inet.h>
#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>
#include <string>

#include "config/ConfigFile.h"
#include "FuzzCheck.h"

namespace
{

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The line rules read once more, character by character, without the string searches the
// daemon uses: "#" in column 0 is a comment; blanks are space and tab; the key runs to the next
// blank; a key alone has an empty value; the value keeps inner blanks and loses trailing ones.
bool PlainParse(const std::string& line, std::string& key, std::string& value)
{
    if (!line.empty() && line[0] == '#')
        return false;
    size_t i = 0;
    while (i < line.size() && IsBlank(line[i]))
        ++i;
    if (i == line.size())
        return false;
    size_t keyStart = i;
    while (i < line.size() && !IsBlank(line[i]))
        ++i;
    key.assign(line, keyStart, i - keyStart);
    while (i < line.size() && IsBlank(line[i]))
        ++i;
    size_t end = line.size();
    while (end > i && IsBlank(line[end - 1]))
        --end;
    value = line.substr(i, end - i);
    return true;
}

// Every entry of a file: lines end at a line feed, a last line without one counts too, and the
// first occurrence of a key wins.
std::map<std::string, std::string> PlainEntries(const std::string& text)
{
    std::map<std::string, std::string> entries;
    size_t start = 0;
    while (start < text.size())
    {
        size_t feed = text.find('\n', start);
        size_t end = feed == std::string::npos ? text.size() : feed;
        std::string key;
        std::string value;
        if (PlainParse(text.substr(start, end - start), key, value))
            entries.emplace(key, value);
        start = end + 1;
    }
    return entries;
}

bool EqualsIgnoringCase(const std::string& value, const char* word)
{
    return value.size() == strlen(word) && strncasecmp(value.data(), word, value.size()) == 0;
}

// A port is a decimal number that makes up the whole value, after optional leading white space
// and an optional plus sign; a minus sign makes any value invalid.
bool PlainPort(const std::string& value, uint16_t& port)
{
    size_t i = 0;
    while (i < value.size() && strchr(" \t\n\v\f\r", value[i]) != nullptr && value[i] != '\0')
        ++i;
    if (i < value.size() && value[i] == '-')
        return false;
    if (i < value.size() && value[i] == '+')
        ++i;
    if (i == value.size())
        return false;
    unsigned long number = 0;
    for (; i < value.size(); ++i)
    {
        if (value[i] < '0' || value[i] > '9')
            return false;
        number = number > 65535 ? number : number * 10 + static_cast<unsigned long>(value[i] - '0');
    }
    if (number > 65535)
        return false;
    port = static_cast<uint16_t>(number);
    return true;
}

void CheckReaders(const CConfigFile& config, const std::string& key, const std::string& expected)
{
    std::string text;
    CHECK(config.HasValue(key), "a parsed key is present");
    CHECK(config.GetString(key, text) == CConfigFile::CONFIG_OK && text == expected, "GetString gives the first value");
    bool hasNul = expected.find('\0') != std::string::npos;

    bool flag = false;
    CConfigFile::EResult result = config.GetBool(key, flag);
    // A flag alone on its line means yes.
    bool isTrue = expected.empty() || EqualsIgnoringCase(expected, "yes") || EqualsIgnoringCase(expected, "on") ||
                  EqualsIgnoringCase(expected, "true") || expected == "1";
    bool isFalse = EqualsIgnoringCase(expected, "no") || EqualsIgnoringCase(expected, "off") ||
                   EqualsIgnoringCase(expected, "false") || expected == "0";
    if (isTrue || isFalse)
        CHECK(result == CConfigFile::CONFIG_OK && flag == isTrue, "GetBool takes the eight words");
    else
        CHECK(result == CConfigFile::CONFIG_INVALID && !flag, "GetBool refuses other values and keeps the output");

    uint32_t port = 7;
    uint16_t expectedPort = 0;
    result = config.GetNumber(key, 65535, port);
    if (PlainPort(expected, expectedPort))
        CHECK(result == CConfigFile::CONFIG_OK && port == expectedPort, "GetNumber takes a whole decimal number");
    else
        CHECK(result == CConfigFile::CONFIG_INVALID && port == 7, "GetNumber refuses and keeps the output");

    CAddress untouched;
    untouched.address.s_addr = htonl(0x01020304);
    CAddress address = untouched;
    result = config.GetInterfaceEndpoint(key, address);
    in_addr numeric{};
    const std::string ipv6Suffix = " ipv6";
    bool named6 = expected.size() > ipv6Suffix.size() &&
                  expected.compare(expected.size() - ipv6Suffix.size(), std::string::npos, ipv6Suffix) == 0;
    if (hasNul || expected.empty())
        CHECK(result == CConfigFile::CONFIG_INVALID && address == untouched,
              "an interface value with a NUL, or none, is refused");
    else if (expected.substr(0, named6 ? expected.size() - ipv6Suffix.size() : std::string::npos)
                 .find_first_of(" \t\n\v\f\r") != std::string::npos)
        CHECK(result == CConfigFile::CONFIG_INVALID && address == untouched,
              "an interface value with anything after a blank is refused");
    else if (named6)
        CHECK((result == CConfigFile::CONFIG_OK && address.IsIPv6()) ||
                  (result == CConfigFile::CONFIG_INVALID && address == untouched),
              "an interface named for IPv6 gives an IPv6 address or is refused and keeps the output");
    else if (inet_aton(expected.c_str(), &numeric) != 0)
        CHECK(result == CConfigFile::CONFIG_OK && !address.IsIPv6() && address.address.s_addr == numeric.s_addr,
              "an inet_aton form is taken as it is");
    else if (result != CConfigFile::CONFIG_OK)
        CHECK(result == CConfigFile::CONFIG_INVALID && address == untouched,
              "an unknown interface is refused and keeps the output");

    std::vector<CAddress> addresses{untouched};
    if (hasNul || expected.empty())
    {
        result = config.GetHostEndpoints(key, false, addresses);
        CHECK(result == CConfigFile::CONFIG_INVALID && addresses == std::vector<CAddress>{untouched},
              "a host value with a NUL, or none, is refused without a look-up");
    }
    else if (inet_pton(AF_INET, expected.c_str(), &numeric) == 1)
    {
        result = config.GetHostEndpoints(key, false, addresses);
        CHECK(result == CConfigFile::CONFIG_OK && addresses.size() == 1 && !addresses[0].IsIPv6() &&
                  addresses[0].address.s_addr == numeric.s_addr,
              "a dotted quad is taken as it is");
    }
}

// The input is written to an anonymous in-memory file once per run and opened by its path, the
// way the daemon opens its configuration.
int InputFile()
{
    static int fd = memfd_create("fuzz-config", MFD_CLOEXEC);
    CHECK(fd >= 0, "memfd_create");
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int fd = InputFile();
    CHECK(ftruncate(fd, 0) == 0, "ftruncate");
    CHECK(size == 0 || pwrite(fd, data, size, 0) == static_cast<ssize_t>(size), "pwrite");
    std::string path = "/proc/self/fd/" + std::to_string(fd);

    CConfigFile config;
    CHECK(config.Load(path), "Load reads any readable file");
    std::string text(reinterpret_cast<const char*>(data), size);
    // A byte-order mark in front of the first key is no part of the file's entries.
    const std::string byteOrderMark = "\xEF\xBB\xBF";
    bool marked = text.compare(0, byteOrderMark.size(), byteOrderMark) == 0;
    std::map<std::string, std::string> entries = PlainEntries(marked ? text.substr(byteOrderMark.size()) : text);
    for (const auto& entry : entries)
        CheckReaders(config, entry.first, entry.second);

    // The line parser alone: every line, also the unended last one, parses the same both ways.
    size_t start = 0;
    while (start <= text.size())
    {
        size_t feed = text.find('\n', start);
        std::string line = text.substr(start, feed == std::string::npos ? std::string::npos : feed - start);
        std::string key = "unchanged";
        std::string value = "unchanged";
        std::string plainKey;
        std::string plainValue;
        bool parsed = ParseConfigLine(line, key, value);
        CHECK(parsed == PlainParse(line, plainKey, plainValue), "the line carries an entry or not");
        if (parsed)
            CHECK(key == plainKey && value == plainValue, "key and value");
        else
            CHECK(key == "unchanged" && value == "unchanged", "no entry leaves the outputs alone");
        if (feed == std::string::npos)
            break;
        start = feed + 1;
    }

    // Nothing but those entries, listed in byte order of the keys.
    std::map<std::string, std::string> stored;
    for (const auto& entry : config.Entries())
        stored[entry.first] = entry.second.value;
    CHECK(stored == entries, "the map holds exactly the entries");

    // An absent key reads as missing and leaves the outputs alone.
    std::string missingKey = "\x01not-a-key";
    if (entries.count(missingKey) == 0)
    {
        std::string value = "kept";
        uint32_t port = 9;
        CHECK(!config.HasValue(missingKey) && config.GetString(missingKey, value) == CConfigFile::CONFIG_MISSING &&
                  value == "kept" && config.GetNumber(missingKey, 65535, port) == CConfigFile::CONFIG_MISSING &&
                  port == 9,
              "an absent key is missing");
    }
    return 0;
}
