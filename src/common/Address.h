#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>

// An IPv4 endpoint. address 0.0.0.0 with port 0 marks an optional endpoint that is not configured.
struct CAddress
{
    in_addr address;  // network byte order, as the system keeps it
    uint16_t port;    // host byte order

    CAddress() : address{0}, port(0) {}
    CAddress(in_addr a, uint16_t p) : address(a), port(p) {}
};

// "10.1.2.3:443": dotted quad as inet_ntop writes it, a colon, the port in decimal.
std::string AddressToString(const CAddress& address);
