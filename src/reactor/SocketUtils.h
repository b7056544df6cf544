#pragma once

#include <netinet/in.h>

#include <string>

#include "common/Address.h"

// Free functions every socket of the daemon passes through. Each logs its own failure and
// closes whatever it created before it reports -1. Those whose callers tell one failure from
// another (descriptor exhaustion from a lost client) also store the failed call's error number
// in *error when error is not null; errno is no part of their result.
int SetNonBlocking(int fd);
int CreateSocket(bool nonBlocking, int* error = nullptr);
int ConnectTo(const CAddress& target, bool nonBlocking, int* error = nullptr);
// reusePort: SO_REUSEPORT, so that several daemons may listen on the same port.
int ListenOn(const CAddress& local, bool reusePort = false);
int AcceptClient(int listenFd, CAddress* peer, bool nonBlocking, int* error = nullptr);
sockaddr_in MakeSockAddr(const CAddress& address);
// The socket's own address (getsockname); 0.0.0.0:0 when it has none.
CAddress LocalAddress(int fd);
int GetSocketError(int fd);
std::string GetSocketErrorText(int fd);
// The pending error's text or, when none is pending because the failed call has already taken
// it, the text of that call's error number.
std::string GetSocketErrorText(int fd, int callError);
std::string IpAddressText(const in_addr& address);
