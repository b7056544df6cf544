#pragma once

#include <string>

#include "common/Address.h"

// The PROXY protocol header that tells the target whom a relayed connection comes from: the
// client's address and port, and the address and port it reached the daemon on. version 1 is
// the text line, version 2 the binary form; anything else gives no header.
std::string ProxyProtocolHeader(int version, const CAddress& client, const CAddress& local);
