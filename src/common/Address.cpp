#include "common/Address.h"

#include <arpa/inet.h>

std::string AddressToString(const CAddress& address)
{
    char text[INET_ADDRSTRLEN + 8];
    if (inet_ntop(AF_INET, &address.address, text, INET_ADDRSTRLEN) == nullptr)
        text[0] = '\0';
    std::string result(text);
    result += ':';
    result += std::to_string(address.port);
    return result;
}
