#pragma once

#include <cstdint>

#include "common/Address.h"
#include "log/Logger.h"
#include "reactor/DeadlineTimer.h"
#include "reactor/NetworkReactor.h"

// Keeps a level-triggered listening socket from spinning while accept fails for want of
// descriptors (EMFILE, ENFILE) or memory: the socket stops reporting readiness, and reports again
// when the owner has freed descriptors (Retry, once a pair is gone) or RETRY_MS later, so waiting
// clients are served again as soon as there is room, and a lasting shortage costs one failed
// accept per retry, not a busy loop. The retry is slow on purpose: when the target's socket is
// what fails, each retry drops the client it accepted. The listener also leaves the loop while its owner says it
// is full (a connection limit), and comes back when both reasons are gone: this object alone
// decides the listener's mask. Owned by the listening socket's owner.
class CAcceptThrottle
{
public:
    static constexpr int64_t RETRY_MS = 5000;

    explicit CAcceptThrottle(CNetworkReactor* reactor)
        : reactor(reactor), fd(-1), handler(nullptr), paused(false), full(false), pauses(0),
          retry(reactor, [this] { Retry(); })
    {
    }
    CAcceptThrottle(const CAcceptThrottle&) = delete;
    CAcceptThrottle& operator=(const CAcceptThrottle&) = delete;

    void Attach(int listenFd, CNetworkReactor::ISocketHandler* listenHandler);
    // Starts, or moves, the owner's listening socket *listenFd: to *adoptedFd when it is a socket
    // passed at start-up (taken, leaving -1), else to a new socket bound to address. A move opens
    // the new socket before the old one closes. False after "Error listening at"; a move keeps
    // the old socket then.
    bool Listen(int* listenFd, int* adoptedFd, const CAddress& address, CNetworkReactor::ISocketHandler* listenHandler,
                int backlog = 16, bool reusePort = false);
    void Detach();
    // Detaches, then takes *listenFd out of the reactor and closes it, leaving -1 behind: the
    // owner's stop step, harmless when the socket is already closed.
    void CloseListener(int* listenFd);
    // After an accept, or the socket a new client needs, failed: pauses the listening socket
    // when error means that no descriptors or memory are left.
    void OnResourceShortage(int error);
    // Accepts one client of a service that has no use for its address, non-blocking. On failure
    // logs failureText after the reason AcceptClient gave, pauses on a shortage, and gives -1.
    // The client's line is logged at level.
    int AcceptClient(const char* failureText, int level = LOG_INFO);
    // Whether the owner takes no more clients for now.
    void SetFull(bool isFull);
    // Descriptors may have been freed: a paused socket reports again.
    void Retry();
    bool Paused() const { return paused; }
    bool Full() const { return full; }
    // How often the socket has been paused for a shortage since construction.
    uint64_t Pauses() const { return pauses; }

private:
    CNetworkReactor* reactor;
    int fd;
    CNetworkReactor::ISocketHandler* handler;
    bool paused;  // for want of descriptors or memory
    bool full;
    uint64_t pauses;
    CDeadlineTimer retry;

    void Apply();
};
