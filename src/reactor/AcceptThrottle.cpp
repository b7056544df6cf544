/*
 * Opens or adopts the listening socket and gates it: Listen hands the new socket to Attach;
 * AcceptClient and OnResourceShortage pause it on a descriptor or memory shortage and arm the
 * retry timer; Retry and SetFull each lift one reason; Apply turns paused and full into the one
 * mask the reactor holds.
 */
#include "reactor/AcceptThrottle.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "log/Logger.h"
#include "reactor/SocketUtils.h"

void CAcceptThrottle::Attach(int listenFd, CNetworkReactor::ISocketHandler* listenHandler)
{
    fd = listenFd;
    handler = listenHandler;
    paused = false;
    full = false;
}

void CAcceptThrottle::Detach()
{
    if (fd < 0)
        return;
    retry.Clear();
    // Detach also stops the retry timer, so a later Attach starts with no pending retry.
    fd = -1;
    handler = nullptr;
    paused = false;
    full = false;
}

void CAcceptThrottle::CloseListener(int* listenFd)
{
    Detach();
    if (*listenFd < 0)
        return;
    reactor->Remove(*listenFd);
    close(*listenFd);
    *listenFd = -1;
}

bool CAcceptThrottle::Listen(int* listenFd, int* adoptedFd, const CAddress& address,
                             CNetworkReactor::ISocketHandler* listenHandler, int backlog, bool reusePort)
{
    int newFd = *adoptedFd >= 0 ? std::exchange(*adoptedFd, -1) : ListenOn(address, backlog, reusePort);
    // A move keeps the listener's pause for fullness; a shortage is looked at again anyway.
    bool wasFull = *listenFd >= 0 && full;
    if (newFd < 0 || !reactor->Add(newFd, wasFull ? 0u : uint32_t{EPOLLIN}, listenHandler))
    {
        if (newFd >= 0)
            close(newFd);
        g_Logger.Log(LOG_ERROR) << "Error listening at " << AddressToString(address);
        return false;
    }
    // The old socket closes only after the new one is registered, so a failed add leaves it
    // listening.
    CloseListener(listenFd);
    *listenFd = newFd;
    Attach(newFd, listenHandler);
    // Attach cleared full; restoring it here gives mask 0, which matches the mask used in Add, so
    // Modify makes no system call.
    SetFull(wasFull);
    return true;
}

void CAcceptThrottle::OnResourceShortage(int error)
{
    if (fd < 0 || paused)
        return;
    if (error != EMFILE && error != ENFILE && error != ENOBUFS && error != ENOMEM)
        return;
    // Counted and retried only when the reactor took the empty mask.
    paused = reactor->Modify(fd, 0, handler);
    if (!paused)
        return;
    ++pauses;
    retry.ArmIn(RETRY_MS);
}

int CAcceptThrottle::AcceptClient(const char* failureText, int level)
{
    int error = 0;
    int client = ::AcceptClient(fd, nullptr, true, &error, level);
    if (client < 0)
    {
        g_Logger.Log(LOG_ERROR) << failureText;
        OnResourceShortage(error);
    }
    return client;
}

void CAcceptThrottle::SetFull(bool isFull)
{
    if (fd < 0 || full == isFull)
        return;
    full = isFull;
    Apply();
}

void CAcceptThrottle::Retry()
{
    if (!paused)
        return;
    paused = false;
    retry.Clear();
    // When full is still set, Apply keeps the mask at 0.
    Apply();
}

void CAcceptThrottle::Apply()
{
    reactor->Modify(fd, paused || full ? 0u : uint32_t{EPOLLIN}, handler);
}
