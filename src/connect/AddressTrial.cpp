/*
 * Connects to one of the given endpoints, one non-blocking attempt at a time on the reactor: each
 * socket is watched for writability and, when dueMs is not negative, gets a share of the time left
 * as its deadline. A refused or timed-out attempt is logged and the next endpoint taken. The owner
 * learns the outcome through OnTrialDone: the connected socket, or -1.
 */
#include "connect/AddressTrial.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "log/Logger.h"
#include "reactor/SocketUtils.h"

namespace
{
void WarnOfNextAddress(const CAddress& address, int error)
{
    g_Logger.Log(LOG_WARN) << "Failed connecting to " << AddressToString(address) << ": \"" << strerror(error)
                           << "\", trying the next address";
}
}  // namespace

CAddressTrial::CAddressTrial(CNetworkReactor* reactor, IOwner* owner, std::vector<CAddress> addresses,
                             int64_t dueMs)
    : ISocketHandler(reactor), owner(owner), addresses(std::move(addresses)), dueMs(dueMs), index(0), fd(-1)
{
}

CAddressTrial::~CAddressTrial()
{
    reactor->ClearDeadline(this);
    if (fd >= 0)
    {
        reactor->Remove(fd);
        close(fd);
    }
}

void CAddressTrial::Start()
{
    TryFrom(0);
}

void CAddressTrial::TryFrom(size_t first)
{
    for (index = first; index + 1 < addresses.size(); ++index)
    {
        int error = 0;
        fd = ConnectQuietly(addresses[index], &error);
        // errno is read before close can change it, and fd returns to -1 so that neither the
        // destructor nor OnEvents touches the closed descriptor.
        if (fd >= 0 && !reactor->Add(fd, EPOLLOUT, this))
        {
            error = errno;
            close(std::exchange(fd, -1));
        }
        if (fd >= 0)
        {
            if (dueMs >= 0)
            {
                int64_t now = reactor->Now();
                // The time left, split over the endpoints still to try: 9000 ms left at the first
                // of three gives 3000 ms; a passed due time gives 0.
                int64_t share = std::max<int64_t>(0, (dueMs - now) / static_cast<int64_t>(addresses.size() - index));
                reactor->SetDeadline(this, now + share);
            }
            return;
        }
        WarnOfNextAddress(addresses[index], error);
    }
    owner->OnTrialDone(this, addresses[index], -1);
}

void CAddressTrial::OnEvents(uint32_t mask)
{
    if (fd < 0)
        return;
    int error = GetSocketError(fd);
    // EPOLLERR with no pending socket error still counts as a failure, reported as refused.
    Finish(error == 0 && (mask & EPOLLERR) ? ECONNREFUSED : error);
}

void CAddressTrial::OnDeadline()
{
    if (fd >= 0)
        Finish(ETIMEDOUT);
}

void CAddressTrial::Finish(int error)
{
    // Unregistered before the owner or the next attempt runs, so no later event or deadline of
    // this socket reaches the trial.
    reactor->Remove(fd);
    reactor->ClearDeadline(this);
    // The owner frees the trial after this batch: an event later in it finds no socket.
    if (error == 0)
        return owner->OnTrialDone(this, addresses[index], std::exchange(fd, -1));
    WarnOfNextAddress(addresses[index], error);
    close(std::exchange(fd, -1));
    TryFrom(index + 1);
}
