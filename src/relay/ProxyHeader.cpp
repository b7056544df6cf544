#include "relay/ProxyHeader.h"

#include <cstdint>

#include "reactor/SocketUtils.h"

namespace
{
// The fixed start of every version 2 header.
const char SIGNATURE[] = "\r\n\r\n\0\r\nQUIT\n";
const size_t SIGNATURE_LENGTH = 12;
const unsigned char VERSION_2_PROXY = 0x21;  // version 2, command PROXY
const unsigned char TCP_OVER_IPV4 = 0x11;
const uint16_t IPV4_ADDRESSES_LENGTH = 12;   // two addresses, two ports

std::string TextHeader(const CAddress& client, const CAddress& local)
{
    // "PROXY TCP4 " source address, destination address, source port, destination port.
    return "PROXY TCP4 " + IpAddressText(client.address) + " " + IpAddressText(local.address) + " " +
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
    header += static_cast<char>(TCP_OVER_IPV4);
    AppendPort(header, IPV4_ADDRESSES_LENGTH);
    // Addresses in network order as they are kept, then the ports in network order.
    header.append(reinterpret_cast<const char*>(&client.address), 4);
    header.append(reinterpret_cast<const char*>(&local.address), 4);
    AppendPort(header, client.port);
    AppendPort(header, local.port);
    return header;
}
}  // namespace

std::string ProxyHeader(int version, const CAddress& client, const CAddress& local)
{
    if (version == 1)
        return TextHeader(client, local);
    if (version == 2)
        return BinaryHeader(client, local);
    return std::string();
}
