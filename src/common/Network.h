#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/Address.h"

// An IPv4 or IPv6 network: an address and the number of its leading bits that count. A single
// address is the network of all its bits (/32, /128). An IPv4 client never matches an IPv6
// network: clients of a socket listening on "::" arrive as the IPv4 addresses they are
// (FromSockAddr), so IPv4 networks are written as such.
struct CNetwork
{
    sa_family_t family = AF_INET;
    unsigned char bytes[16] = {};  // network byte order; the bits past prefix are 0
    unsigned prefix = 0;

    bool Contains(const CAddress& address) const;
    bool operator==(const CNetwork& other) const;
    bool operator!=(const CNetwork& other) const { return !(*this == other); }
};

// "192.0.2.7", "10.0.0.0/8", "2001:db8::/32", "::1". False for anything else, and for a network
// whose address has bits set past its prefix ("10.0.0.1/8"): which of the two was meant cannot
// be told, and an access list must not guess.
// why, when given, says in words what is wrong with a refused text.
bool ParseNetwork(const std::string& text, CNetwork& network, std::string* why = nullptr);
// Blank-separated networks, at least one; networks is replaced only on success.
bool ParseNetworkList(const std::string& text, std::vector<CNetwork>& networks);
// Why ParseNetworkList refuses the text, in words; empty when it accepts it.
std::string NetworkListRefusal(const std::string& text);
// "10.0.0.0/8", "::1/128".
std::string NetworkText(const CNetwork& network);
