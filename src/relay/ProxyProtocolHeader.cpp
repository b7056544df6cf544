#include "relay/ProxyProtocolHeader.h"

#include <cstdint>


namespace
{
// The fixed start of every version 2 header.
const char SIGNATURE[] = "\r\n\r\n\0\r\nQUIT\n";
const size_t SIGNATURE_LENGTH = 12;
const unsigned char VERSION_2_PROXY = 0x21;  // version 2, command PROXY
const unsigned char TCP_OVER_IPV4 = 0x11;
const unsigned char TCP_OVER_IPV6 = 0x21;
const uint16_t IPV4_ADDRESSES_LENGTH = 12;   // two addresses, two ports
const uint16_t IPV6_ADDRESSES_LENGTH = 36;

// The address bytes in network order, as they are kept.
void AppendAddress(std::string& header, const CAddress& address)
{
    if (address.IsIPv6())
        header.append(reinterpret_cast<const char*>(&address.address6), sizeof(address.address6));
    else
        header.append(reinterpret_cast<const char*>(&address.address), sizeof(address.address));
}

std::string TextHeader(const CAddress& client, const CAddress& local)
{
    // "PROXY TCP4 " source address, destination address, source port, destination port.
    // Both ends share a family: a client of a listener on "::" shows as IPv4 on both ends.
    return std::string(client.IsIPv6() ? "PROXY TCP6 " : "PROXY TCP4 ") + AddressText(client) + " " +
           AddressText(local) + " " +
           std::to_string(client.port) + " " + std::to_string(local.port) + "\r\n";
}

void AppendPort(std::string& header, uint16_t port)
{
    header += static_cast<char>(port >> 8);
    header += static_cast<char>(port & 0xff);
}

std::string BinaryHeader(const CAddress& client, const CAddress& local)
{
    std::string header(SIGNATURE, SIGNATURE_LENGTH);
    header += static_cast<char>(VERSION_2_PROXY);
    header += static_cast<char>(client.IsIPv6() ? TCP_OVER_IPV6 : TCP_OVER_IPV4);
    AppendPort(header, client.IsIPv6() ? IPV6_ADDRESSES_LENGTH : IPV4_ADDRESSES_LENGTH);
    // Addresses, then the ports in network order.
    AppendAddress(header, client);
    AppendAddress(header, local);
    AppendPort(header, client.port);
    AppendPort(header, local.port);
    return header;
}
}  // namespace

std::string ProxyProtocolHeader(int version, const CAddress& client, const CAddress& local)
{
    if (version == 1)
        return TextHeader(client, local);
    if (version == 2)
        return BinaryHeader(client, local);
    return std::string();
}
