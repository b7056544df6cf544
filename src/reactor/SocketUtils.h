#pragma once

#include <netinet/in.h>

#include <string>

#include "common/Address.h"
#include "log/Logger.h"

// Free functions every socket of the daemon passes through. Each logs its own failure and
// closes whatever it created before it reports -1. Those whose callers tell one failure from
// another (descriptor exhaustion from a lost client) also store the failed call's error number
// in *error when error is not null; errno is no part of their result.
int SetNonBlocking(int fd);

// Descriptors held that may be given back at once when none are left: sockets that only wait
// for their peer's end.
class IDescriptorReserve
{
public:
    // Frees one descriptor; false when none is held.
    virtual bool ReleaseDescriptor() = 0;

protected:
    ~IDescriptorReserve() = default;
};
// While one is set, a call here that finds no descriptor left (EMFILE, ENFILE) has the reserve
// give them back, one at a time, and tries again before it fails: the shortage is then never
// seen, nor logged. Borrowed; null: none.
void UseDescriptorReserve(IDescriptorReserve* reserve);
// family: AF_INET or AF_INET6, the family of the address the socket will serve.
int CreateSocket(bool nonBlocking, int* error = nullptr, int family = AF_INET);
int ConnectTo(const CAddress& target, bool nonBlocking, int* error = nullptr);
// ConnectTo without the failure line: the caller names the address in its own (a target with
// several addresses goes on to the next one).
int ConnectQuietly(const CAddress& target, int* error);
// backlog: the kernel's queue of completed connections not yet accepted (capped by it at
// net.core.somaxconn). reusePort: SO_REUSEPORT, so that several daemons may listen on the same port.
int ListenOn(const CAddress& local, int backlog = 16, bool reusePort = false);
// TCP keepalive probes after KEEPALIVE_IDLE_S of silence, every KEEPALIVE_INTERVAL_S, the
// connection dropped after KEEPALIVE_PROBES unanswered: a dead peer ends its connection after
// about two minutes. Set on a listener, the sockets accepted from it inherit them. A socket that
// refuses works on without them.
constexpr int KEEPALIVE_IDLE_S = 60;
constexpr int KEEPALIVE_INTERVAL_S = 10;
constexpr int KEEPALIVE_PROBES = 6;
void EnableKeepAlive(int fd);
// The kernel's limit of a listen queue, net.core.somaxconn, read now; SOMAXCONN when it cannot be.
int SystemListenLimit();
// A listening socket made elsewhere (passed by the service manager), given what ListenOn gives
// its own: the options every accepted client inherits, and close-on-exec.
void AdoptListener(int fd);
// The next close of fd resets the connection (SO_LINGER with a time of 0) instead of ending it
// in order: for an end that is meant to be abrupt, never one that happens by accident.
void SetAbortiveClose(int fd);
// Accepts one client and logs "New connection from" and its address at level (a scraper polling
// every few seconds is no client worth a line outside the debug log); a failure is logged too.
int AcceptClient(int listenFd, CAddress* peer, bool nonBlocking, int* error = nullptr, int level = LOG_INFO);
// The same without the line for the client: for a caller that may refuse it and says what it
// does with it; peer must not be null. A failure is still logged.
int AcceptSocket(int listenFd, CAddress* peer, bool nonBlocking, int* error = nullptr);
// The IPv4 socket address of an IPv4 endpoint (ToSockAddr serves both families).
sockaddr_in MakeSockAddr(const CAddress& address);
// The socket's own address (getsockname); 0.0.0.0:0 when it has none.
CAddress LocalAddress(int fd);
int GetSocketError(int fd);
// The socket's pending error or, when none is pending because a failed call has already taken
// it, that call's error number (callError; 0: no call failed). Reading the pending error clears
// it, so a caller reads it once.
int SocketErrorOr(int fd, int callError);
// The text of an error GetSocketError gave: its strerror, "Unknown error" for -1.
std::string SocketErrorText(int error);
// The text of SocketErrorOr.
std::string GetSocketErrorText(int fd, int callError = 0);
std::string IpAddressText(const in_addr& address);
