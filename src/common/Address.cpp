/*
 * Converts endpoint addresses between text, socket address structures and the internal IPv4/IPv6
 * value, and orders resolved candidates for connecting. Parsing accepts dotted IPv4 or IPv6 text,
 * bracketed or not, and formatting brackets IPv6 hosts before appending the port. Reading a socket
 * address unwraps IPv4-mapped IPv6 peers into plain IPv4 values.
 */
#include "common/Address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

bool CAddress::operator==(const CAddress& other) const
{
    // Family and port are checked first, so only the address field that matches the family gets
    // compared.
    if (family != other.family || port != other.port)
        return false;
    return IsIPv6() ? memcmp(&address6, &other.address6, sizeof(address6)) == 0
                    : address.s_addr == other.address.s_addr;
}

std::string AddressText(const CAddress& address)
{
    char text[INET6_ADDRSTRLEN];
    const void* bytes = address.IsIPv6() ? static_cast<const void*>(&address.address6) : &address.address;
    // On failure an empty string comes back, so AddressToString would yield just ":port".
    if (inet_ntop(address.family, bytes, text, sizeof(text)) == nullptr)
        return std::string();
    return text;
}

std::string HostText(const CAddress& address)
{
    return address.IsIPv6() ? "[" + AddressText(address) + "]" : AddressText(address);
}

std::string AddressToString(const CAddress& address)
{
    return HostText(address) + ':' + std::to_string(address.port);
}

bool ParseNumericAddress(const std::string& text, uint16_t port, CAddress& result)
{
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1)
    {
        result = CAddress(v4, port);
        return true;
    }
    std::string bare = text;
    // Brackets are stripped only when both are present around some content, so "[::1]" becomes
    // "::1" while "[]" is left as it is and fails.
    if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    in6_addr v6{};
    if (inet_pton(AF_INET6, bare.c_str(), &v6) != 1)
        return false;
    result = CAddress(v6, port);
    return true;
}

socklen_t ToSockAddr(const CAddress& address, sockaddr_storage& result)
{
    // Zeroing first leaves every field not set below, such as IPv6 flow info and scope id, at
    // zero.
    memset(&result, 0, sizeof(result));
    if (address.IsIPv6())
    {
        sockaddr_in6& v6 = reinterpret_cast<sockaddr_in6&>(result);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(address.port);
        v6.sin6_addr = address.address6;
        return sizeof(v6);
    }
    sockaddr_in& v4 = reinterpret_cast<sockaddr_in&>(result);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(address.port);
    v4.sin_addr = address.address;
    return sizeof(v4);
}

bool FromSockAddr(const sockaddr* address, CAddress& result)
{
    if (address->sa_family == AF_INET)
    {
        sockaddr_in v4;
        memcpy(&v4, address, sizeof(v4));
        result = CAddress(v4.sin_addr, ntohs(v4.sin_port));
        return true;
    }
    if (address->sa_family != AF_INET6)
        return false;
    sockaddr_in6 v6;
    memcpy(&v6, address, sizeof(v6));
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr))
    {
        in_addr mapped;
        memcpy(&mapped, &v6.sin6_addr.s6_addr[12], sizeof(mapped));
        result = CAddress(mapped, ntohs(v6.sin6_port));
        return true;
    }
    result = CAddress(v6.sin6_addr, ntohs(v6.sin6_port));
    return true;
}

std::vector<CAddress> OrderForConnecting(const std::vector<CAddress>& addresses)
{
    std::vector<CAddress> families[2];  // IPv4, IPv6
    for (const CAddress& address : addresses)
    {
        std::vector<CAddress>& family = families[address.IsIPv6() ? 1 : 0];
        // Duplicates are dropped with operator==, keeping the first occurrence.
        if (std::find(family.begin(), family.end(), address) == family.end())
            family.push_back(address);
    }
    std::vector<CAddress> ordered;
    // Families alternate with IPv4 first, so IPv4 A, B and IPv6 X give A, X, B.
    for (size_t i = 0; i < std::max(families[0].size(), families[1].size()); ++i)
        for (const std::vector<CAddress>& family : families)
            if (i < family.size())
                ordered.push_back(family[i]);
    return ordered;
}

CAddress CHostEndpoint::Current() const
{
    if (!addresses.empty())
        return addresses.front();
    // With no resolved addresses, a default address carrying only the endpoint's port is returned.
    CAddress portOnly;
    portOnly.port = port;
    return portOnly;
}
