#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

// An IPv4 or IPv6 endpoint. address 0.0.0.0 with port 0 marks an optional endpoint that is not
// configured. family says which member of the union holds the address; a default endpoint is
// IPv4, so code that fills address alone keeps making IPv4 endpoints.
struct CAddress
{
    sa_family_t family;  // AF_INET or AF_INET6
    union
    {
        in_addr address;    // AF_INET: network byte order, as the system keeps it
        in6_addr address6;  // AF_INET6
    };
    uint16_t port;  // host byte order

    CAddress() : family(AF_INET), address6{}, port(0) {}
    CAddress(in_addr a, uint16_t p) : family(AF_INET), address6{}, port(p) { address = a; }
    CAddress(const in6_addr& a, uint16_t p) : family(AF_INET6), address6(a), port(p) {}

    bool IsIPv6() const { return family == AF_INET6; }
    bool operator==(const CAddress& other) const;
    bool operator!=(const CAddress& other) const { return !(*this == other); }
};

// "10.1.2.3:443" for IPv4, as inet_ntop writes the address; "[2001:db8::1]:443" for IPv6, the
// address in its RFC 5952 text (inet_ntop's) between brackets.
std::string AddressToString(const CAddress& address);
// The address alone, without brackets or port.
std::string AddressText(const CAddress& address);
// The address as a URI host: IPv6 between brackets, IPv4 as it is.
std::string HostText(const CAddress& address);

// A numeric address: a strict dotted quad or an IPv6 literal (optionally bracketed), with the
// given port. False for anything else.
bool ParseNumericAddress(const std::string& text, uint16_t port, CAddress& result);

// The socket address of an endpoint; its length is returned.
socklen_t ToSockAddr(const CAddress& address, sockaddr_storage& result);
// The endpoint of a socket address. An IPv4-mapped IPv6 address (a client of a socket listening
// on "::") becomes the IPv4 endpoint it stands for. False for any other family.
bool FromSockAddr(const sockaddr* address, CAddress& result);

// The order in which a name's addresses are tried: each address once, families alternating
// (RFC 8305, without its timers), starting with IPv4 when there is one, so that a name that
// has always reached its IPv4 address first still does; within a family, the order given.
std::vector<CAddress> OrderForConnecting(const std::vector<CAddress>& addresses);

// A configured host: its text as configured (a name or an address), its port, and the
// endpoints it stands for now, in the order they are tried. Empty while a name has no address.
struct CHostEndpoint
{
    std::string name;
    uint16_t port = 0;
    std::vector<CAddress> addresses;

    bool operator==(const CHostEndpoint& other) const
    {
        return name == other.name && port == other.port && addresses == other.addresses;
    }
    bool operator!=(const CHostEndpoint& other) const { return !(*this == other); }
    // The address the host is shown as: its first one, or while it has none only its port.
    CAddress Current() const;
};
