#include "reactor/SocketUtils.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log/Logger.h"
#include "reactor/Unchecked.h"

int SetNonBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    // A failed F_GETFL can only mean a bad descriptor; report it as the failed switch it causes.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    {
        int error = errno;
        g_Logger.Log(LOG_ERROR) << "Failed setting socket to nonblocking" << ": " << strerror(error) << "\n";
        return -1;
    }
    return 0;
}

namespace
{
// The failure's error number for a caller that asked for it.
void StoreError(int* error, int value)
{
    if (error != nullptr)
        *error = value;
}
}  // namespace

namespace
{
IDescriptorReserve* descriptorReserve = nullptr;

// Runs a call that makes a descriptor again while it fails for want of one and the reserve has
// one to give back; errno is the call's own.
template <typename Call>
UNCHECKED_WHEN_OUT_OF_DESCRIPTORS int WithReserve(Call call)
{
    int fd = call();
    while (fd < 0 && (errno == EMFILE || errno == ENFILE) && descriptorReserve != nullptr)
    {
        int failure = errno;
        if (!descriptorReserve->ReleaseDescriptor())
        {
            errno = failure;
            break;
        }
        fd = call();
    }
    return fd;
}
}  // namespace

void UseDescriptorReserve(IDescriptorReserve* reserve)
{
    descriptorReserve = reserve;
}

int CreateSocket(bool nonBlocking, int* error, int family)
{
    // Close-on-exec: the logger program started with execve must never inherit relay sockets.
    // Non-blocking from birth: the same state SetNonBlocking gives, without its two system calls
    // per socket.
    int fd = WithReserve(
        [&] { return socket(family, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), IPPROTO_TCP); });
    if (fd < 0)
    {
        int failure = errno;
        g_Logger.Log(LOG_ERROR) << "Failed creating socket" << ": " << strerror(failure) << "\n";
        StoreError(error, failure);
        return -1;
    }
    return fd;
}

namespace
{
// Relayed bytes go out as soon as they are read. With Nagle's algorithm a small write waits for
// the acknowledgement of the previous one, which the peer may delay by 40 ms: after the TLS
// client's last handshake flight, the first data record sat in the kernel until then. Only the
// segmentation changes, never the bytes; a socket that refuses keeps Nagle and works as before.
// An urgent byte (telnet's interrupt, an FTP abort) stays in the stream like any other byte:
// out of line, a read would stop short at its mark and the byte itself would never be relayed.
// A listener gets both too: every socket accepted from it inherits them, so a client costs no
// system call for them.
void PrepareRelaySocket(int fd)
{
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &one, sizeof(one));
}

// A socket of the target's family with a connect started; -1 with failure set when either fails.
int StartConnect(const CAddress& target, bool nonBlocking, int* error, int& failure)
{
    failure = 0;
    int fd = CreateSocket(nonBlocking, error, target.family);
    if (fd < 0)
        return -1;
    PrepareRelaySocket(fd);
    g_Logger.Log(LOG_DEBUG) << "Connecting to " << AddressToString(target);
    sockaddr_storage address;
    socklen_t length = ToSockAddr(target, address);
    // EINPROGRESS: the outcome arrives as writability or an error event, read by GetSocketError.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) < 0 && errno != EINPROGRESS)
    {
        failure = errno;
        close(fd);
        StoreError(error, failure);
        return -1;
    }
    return fd;
}
}  // namespace

int ConnectQuietly(const CAddress& target, int* error)
{
    int failure = 0;
    return StartConnect(target, true, error, failure);
}

int ConnectTo(const CAddress& target, bool nonBlocking, int* error)
{
    int failure = 0;
    int fd = StartConnect(target, nonBlocking, error, failure);
    if (fd < 0 && failure != 0)
        g_Logger.Log(LOG_ERROR) << "Failed connecting to remote host" << ": " << strerror(failure) << "\n";
    return fd;
}

static bool SetListenOption(int fd, int option, const char* name)
{
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, option, &one, sizeof(one)) == 0)
        return true;
    int error = errno;
    g_Logger.Log(LOG_ERROR) << "Failed setting " << name << " option on server socket" << ": " << strerror(error) << "\n";
    return false;
}

void EnableKeepAlive(int fd)
{
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof(one));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &KEEPALIVE_IDLE_S, sizeof(KEEPALIVE_IDLE_S));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &KEEPALIVE_INTERVAL_S, sizeof(KEEPALIVE_INTERVAL_S));
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &KEEPALIVE_PROBES, sizeof(KEEPALIVE_PROBES));
}

int ListenOn(const CAddress& local, int backlog, bool reusePort)
{
    // Stays blocking: it is only accepted from after the reactor reported it readable.
    int fd = CreateSocket(false, nullptr, local.family);
    if (fd < 0)
        return -1;
    // "::" means every address, IPv4 ones included (their clients appear as IPv4 endpoints);
    // a particular IPv6 address serves that address alone either way.
    int v6Only = 0;
    if (local.IsIPv6())
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof(v6Only));
    if (!SetListenOption(fd, SO_REUSEADDR, "reuseaddr") ||
        (reusePort && !SetListenOption(fd, SO_REUSEPORT, "reuseport")))
    {
        close(fd);
        return -1;
    }
    PrepareRelaySocket(fd);
    sockaddr_storage address;
    socklen_t length = ToSockAddr(local, address);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) < 0)
    {
        int error = errno;
        g_Logger.Log(LOG_ERROR) << "Failed binding to port " << local.port << ": " << strerror(error) << "\n";
        close(fd);
        return -1;
    }
    if (listen(fd, backlog) < 0)
    {
        int error = errno;
        g_Logger.Log(LOG_ERROR) << "Failed listening on port " << local.port << ": " << strerror(error) << "\n";
        close(fd);
        return -1;
    }
    return fd;
}

int SystemListenLimit()
{
    int limit = 0;
    FILE* file = fopen("/proc/sys/net/core/somaxconn", "re");
    if (file != nullptr)
    {
        if (fscanf(file, "%d", &limit) != 1)
            limit = 0;
        fclose(file);
    }
    return limit > 0 ? limit : SOMAXCONN;
}

void AdoptListener(int fd)
{
    PrepareRelaySocket(fd);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void SetAbortiveClose(int fd)
{
    linger abortive{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
}

int AcceptClient(int listenFd, CAddress* peer, bool nonBlocking, int* error, int level)
{
    CAddress client;
    int fd = AcceptSocket(listenFd, &client, nonBlocking, error);
    if (fd < 0)
        return -1;
    g_Logger.Log(level) << "New connection from " << AddressToString(client);
    if (peer != nullptr)
        *peer = client;
    return fd;
}

int AcceptSocket(int listenFd, CAddress* peer, bool nonBlocking, int* error)
{
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    int fd = WithReserve([&] {
        length = sizeof(address);
        return accept4(listenFd, reinterpret_cast<sockaddr*>(&address), &length,
                       SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0));
    });
    if (fd < 0)
    {
        int failure = errno;
        g_Logger.Log(LOG_ERROR) << "Failed to accept new client" << ": " << strerror(failure) << "\n";
        StoreError(error, failure);
        return -1;
    }
    FromSockAddr(reinterpret_cast<const sockaddr*>(&address), *peer);
    return fd;
}

sockaddr_in MakeSockAddr(const CAddress& address)
{
    sockaddr_in result;
    memset(&result, 0, sizeof(result));
    result.sin_family = AF_INET;
    result.sin_port = htons(address.port);
    result.sin_addr = address.address;
    return result;
}

int GetSocketError(int fd)
{
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0)
        return -1;
    return error;
}

std::string SocketErrorText(int error)
{
    return error < 0 ? "Unknown error" : strerror(error);
}

int SocketErrorOr(int fd, int callError)
{
    int error = GetSocketError(fd);
    return error > 0 || callError == 0 ? error : callError;
}

std::string GetSocketErrorText(int fd, int callError)
{
    return SocketErrorText(SocketErrorOr(fd, callError));
}

std::string IpAddressText(const in_addr& address)
{
    char text[16];
    if (inet_ntop(AF_INET, &address, text, sizeof(text)) == nullptr)
        return std::string();
    return text;
}

CAddress LocalAddress(int fd)
{
    CAddress bound;
    sockaddr_storage local{};
    socklen_t length = sizeof(local);
    if (fd >= 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0)
        FromSockAddr(reinterpret_cast<const sockaddr*>(&local), bound);
    return bound;
}
