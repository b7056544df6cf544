/*
 * A network is kept as its family, address bytes and prefix length, and membership compares an
 * endpoint's first prefix bits with it. ParseNetwork reads the address through
 * ParseNumericAddress, then an optional prefix, and refuses host bits set past it. The list reader
 * and its refusal text both run ParseNetwork through the Words.h templates with the same
 * separators.
 */
#include "common/Network.h"

#include <arpa/inet.h>

#include <cstring>

#include "common/Words.h"

namespace
{
// The address bytes of an endpoint and how many there are.
const unsigned char* AddressBytes(const CAddress& address, size_t& length)
{
    length = address.IsIPv6() ? 16 : 4;
    // The in_addr is read as its four bytes, already in network order, so the first byte is the
    // first octet.
    return address.IsIPv6() ? address.address6.s6_addr : reinterpret_cast<const unsigned char*>(&address.address);
}

// Whether the first bits of two byte strings are equal.
bool LeadingBitsEqual(const unsigned char* a, const unsigned char* b, unsigned bits)
{
    unsigned whole = bits / 8;
    // Below a prefix of 8, whole is 0 and nothing is compared here; prefix 0 matches every address
    // of the family.
    if (memcmp(a, b, whole) != 0)
        return false;
    unsigned rest = bits % 8;
    if (rest == 0)
        return true;
    // Keeps the top rest bits: rest 3 gives 0xff << 5, cut to 0xe0. The byte after the whole ones
    // is read only here, so /32 and /128 never read past the address.
    unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
    return ((a[whole] ^ b[whole]) & mask) == 0;
}

bool ParsePrefix(const std::string& text, unsigned maximum, unsigned& prefix)
{
    // Digits only, at most three, so stoul cannot overflow and signs or blanks are refused; "08"
    // reads as 8.
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    prefix = static_cast<unsigned>(std::stoul(text));
    return prefix <= maximum;
}
}  // namespace

bool CNetwork::Contains(const CAddress& address) const
{
    if (address.family != family)
        return false;
    size_t length = 0;
    const unsigned char* other = AddressBytes(address, length);
    return LeadingBitsEqual(bytes, other, prefix);
}

bool CNetwork::operator==(const CNetwork& other) const
{
    // All 16 bytes count; an IPv4 network's last twelve stay zero because a CNetwork starts
    // zeroed.
    return family == other.family && prefix == other.prefix && memcmp(bytes, other.bytes, sizeof(bytes)) == 0;
}

bool ParseNetwork(const std::string& text, CNetwork& network, std::string* why)
{
    auto refuse = [why](const std::string& reason) {
        if (why != nullptr)
            *why = reason;
        return false;
    };
    size_t slash = text.find('/');
    std::string host = text.substr(0, slash);
    CAddress address;
    // Brackets belong to endpoints with ports, not to networks.
    if (host.empty() || host.front() == '[' || !ParseNumericAddress(host, 0, address))
        return refuse("is not an IPv4 or IPv6 address, with an optional /prefix");
    size_t length = 0;
    const unsigned char* bytes = AddressBytes(address, length);
    CNetwork parsed;
    parsed.family = address.family;
    // With no prefix, every bit counts (/32, /128); this value is also the maximum, copied into
    // ParsePrefix before it writes its output.
    parsed.prefix = static_cast<unsigned>(length * 8);
    if (slash != std::string::npos && !ParsePrefix(text.substr(slash + 1), parsed.prefix, parsed.prefix))
        return refuse("has a prefix length that is not a number from 0 to " + std::to_string(length * 8));
    memcpy(parsed.bytes, bytes, length);
    // Host bits set: the network, written with its own zeros, must say the same.
    CNetwork masked = parsed;
    memset(masked.bytes, 0, sizeof(masked.bytes));
    memcpy(masked.bytes, bytes, parsed.prefix / 8);
    if (parsed.prefix % 8 != 0)
        masked.bytes[parsed.prefix / 8] =
            static_cast<unsigned char>(bytes[parsed.prefix / 8] & (0xff << (8 - parsed.prefix % 8)));
    if (masked != parsed)
        return refuse("has address bits set past its prefix: the network is " + NetworkText(masked) +
                      ", a single address is written without a prefix");
    network = parsed;
    return true;
}

bool ParseNetworkList(const std::string& text, std::vector<CNetwork>& networks)
{
    return ParseWordList(text, " \t", [](const std::string& word, CNetwork& network) { return ParseNetwork(word, network); },
                         networks);
}

std::string NetworkListRefusal(const std::string& text)
{
    return ListRefusal(text, " \t", [](const std::string& word, std::string& why) {
        CNetwork network;
        return ParseNetwork(word, network, &why);
    });
}

std::string NetworkText(const CNetwork& network)
{
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(network.family, network.bytes, text, sizeof(text)) == nullptr)
        return std::string();
    return std::string(text) + "/" + std::to_string(network.prefix);
}
