#include "reactor/NetworkReactor.h"

#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log/Logger.h"
#include "reactor/Unchecked.h"

namespace
{
int64_t NowMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
}  // namespace

CNetworkReactor g_Reactor;

CNetworkReactor::CNetworkReactor() : running(0), epollFd(-1), nextTickMs(0), batchMs(NowMs()) {}

CNetworkReactor::~CNetworkReactor()
{
    if (epollFd >= 0)
    {
        close(epollFd);
        epollFd = -1;
    }
    idleActions.clear();
}

bool CNetworkReactor::Init()
{
    // Close-on-exec: a logger program started later must not inherit the event loop.
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    return epollFd >= 0;
}

bool CNetworkReactor::Add(int fd, uint32_t mask, ISocketHandler* handler)
{
    return Control(EPOLL_CTL_ADD, fd, mask, handler);
}

bool CNetworkReactor::Modify(int fd, uint32_t mask, ISocketHandler* handler)
{
    // A relayed pair re-registers both sockets after every transfer, mostly with the masks
    // they already have; each skipped call is one system call less per record.
    if (IsRegisteredAs(fd, mask, handler))
        return true;
    return Control(EPOLL_CTL_MOD, fd, mask, handler);
}

bool CNetworkReactor::Remove(int fd)
{
    return Control(EPOLL_CTL_DEL, fd, 0, nullptr);
}

bool CNetworkReactor::Control(int operation, int fd, uint32_t mask, ISocketHandler* handler)
{
    epoll_event event{};
    event.events = mask;
    event.data.u64 = 0;
    event.data.ptr = handler;
    if (epoll_ctl(epollFd, operation, fd, &event) == 0)
    {
        Remember(fd, mask, handler, operation != EPOLL_CTL_DEL);
        return true;
    }
    int error = errno;
    Remember(fd, 0, nullptr, false);
    g_Logger.Log(LOG_ERROR) << "epoll(" << operation << ", " << fd << ") failed" << ": " << strerror(error) << "\n";
    return false;
}

bool CNetworkReactor::IsRegisteredAs(int fd, uint32_t mask, ISocketHandler* handler) const
{
    if (fd < 0 || static_cast<size_t>(fd) >= registrations.size() || (mask & (EPOLLONESHOT | EPOLLET)) != 0)
        return false;
    const CRegistration& known = registrations[static_cast<size_t>(fd)];
    return known.known && known.mask == mask && known.handler == handler;
}

CNetworkReactor::ISocketHandler* CNetworkReactor::RegisteredHandler(int fd, uint32_t* mask) const
{
    if (fd < 0 || static_cast<size_t>(fd) >= registrations.size() || !registrations[static_cast<size_t>(fd)].known)
        return nullptr;
    *mask = registrations[static_cast<size_t>(fd)].mask;
    return registrations[static_cast<size_t>(fd)].handler;
}

void CNetworkReactor::Remember(int fd, uint32_t mask, ISocketHandler* handler, bool known)
{
    if (fd < 0)
        return;
    if (static_cast<size_t>(fd) >= registrations.size())
    {
        if (!known)
            return;
        registrations.resize(static_cast<size_t>(fd) + 1);
    }
    registrations[static_cast<size_t>(fd)] = CRegistration{handler, mask, known};
}

void CNetworkReactor::Defer(ISocketHandler* handler)
{
    if (std::find(deferred.begin(), deferred.end(), handler) == deferred.end())
        deferred.push_back(handler);
}

void CNetworkReactor::Cancel(ISocketHandler* handler)
{
    deferred.remove(handler);
}

void CNetworkReactor::RunDeferred(bool* endBatch)
{
    // Only those deferred before this round: a handler that defers itself again waits for the
    // next one, after the sockets have been polled.
    for (size_t count = deferred.size(); count > 0 && !deferred.empty() && !*endBatch; --count)
    {
        ISocketHandler* handler = deferred.front();
        deferred.pop_front();
        handler->OnEvents(0, endBatch);
    }
}

void CNetworkReactor::AddIdleAction(IIdleAction* action)
{
    idleActions.push_back(action);
}

void CNetworkReactor::RemoveIdleAction(IIdleAction* action)
{
    auto found = std::find(idleActions.begin(), idleActions.end(), action);
    if (found != idleActions.end())
        idleActions.erase(found);
}

// Idle and tick actions also run while the process is out of descriptors.
UNCHECKED_WHEN_OUT_OF_DESCRIPTORS void CNetworkReactor::RunIdleActions()
{
    for (IIdleAction* action : idleActions)
        action->Execute();
}


void CNetworkReactor::AddTickAction(IIdleAction* action)
{
    if (std::find(tickActions.begin(), tickActions.end(), action) != tickActions.end())
        return;
    if (tickActions.empty())
        nextTickMs = NowMs() + TICK_MS;
    tickActions.push_back(action);
}

void CNetworkReactor::RemoveTickAction(IIdleAction* action)
{
    tickActions.remove(action);
}

void CNetworkReactor::SetDeadline(ISocketHandler* handler, int64_t dueMs)
{
    ClearDeadline(handler);
    deadlines.emplace(dueMs, handler);
    deadlineOf.emplace(handler, dueMs);
}

void CNetworkReactor::ClearDeadline(ISocketHandler* handler)
{
    auto found = deadlineOf.find(handler);
    if (found == deadlineOf.end())
        return;
    deadlines.erase({found->second, handler});
    deadlineOf.erase(found);
}

int CNetworkReactor::WaitMs(bool poll) const
{
    if (poll)
        return 0;
    int64_t waitMs = REACTOR_WAIT_MS;
    if (tickActions.empty() && deadlines.empty())
        return REACTOR_WAIT_MS;
    int64_t now = NowMs();
    if (!tickActions.empty())
        waitMs = std::min(waitMs, nextTickMs - now);
    // Rounded up: the coarse clock may read a millisecond early, and a wait that ends before
    // the deadline only costs another short wait.
    if (!deadlines.empty())
        waitMs = std::min(waitMs, deadlines.begin()->first - now + 1);
    return static_cast<int>(std::max<int64_t>(0, waitMs));
}

void CNetworkReactor::RunDueDeadlines(bool* endBatch)
{
    if (deadlines.empty())
        return;
    int64_t now = NowMs();
    while (!*endBatch && !deadlines.empty() && deadlines.begin()->first <= now)
    {
        ISocketHandler* handler = deadlines.begin()->second;
        deadlines.erase(deadlines.begin());
        deadlineOf.erase(handler);
        handler->OnDeadline(endBatch);
    }
}

UNCHECKED_WHEN_OUT_OF_DESCRIPTORS void CNetworkReactor::RunDueTicks()
{
    if (tickActions.empty())
        return;
    int64_t now = NowMs();
    if (now < nextTickMs)
        return;
    nextTickMs = now + TICK_MS;
    // A copy: an action may remove itself or another.
    std::vector<IIdleAction*> due(tickActions.begin(), tickActions.end());
    for (IIdleAction* action : due)
        action->Execute();
}

bool CNetworkReactor::IsIdleMoment(bool quietWait, bool cutShort, int64_t* activeAt) const
{
    int64_t now = NowMs();
    // A wait ended early for a tick is an idle moment only once the quiet has lasted a whole
    // REACTOR_WAIT_MS, as it would have without ticks.
    bool idle = quietWait && (!cutShort || now - *activeAt >= REACTOR_WAIT_MS);
    if (idle || !quietWait)
        *activeAt = now;
    return idle;
}

void CNetworkReactor::Run()
{
    running = 1;
    batchMs = NowMs();
    epoll_event events[REACTOR_MAX_EVENTS];
    int64_t activeAt = NowMs();  // the last batch with work, or the last idle moment
    while (running)
    {
        bool poll = !deferred.empty();
        int waitMs = WaitMs(poll);
        int count = epoll_wait(epollFd, events, REACTOR_MAX_EVENTS, waitMs);
        batchMs = NowMs();
        bool interrupted = false;
        if (count < 0)
        {
            int error = errno;
            if (error != EINTR)
            {
                g_Logger.Log(LOG_ERROR) << "epoll error" << ": " << strerror(error) << "\n";
                return;
            }
            count = 0;
            interrupted = true;
        }
        bool endBatch = false;
        for (int i = 0; i < count && !endBatch; ++i)
            static_cast<ISocketHandler*>(events[i].data.ptr)->OnEvents(events[i].events, &endBatch);
        RunDeferred(&endBatch);
        RunDueDeadlines(&endBatch);
        // A poll that found nothing is not an idle moment: deferred work is still going on.
        bool quietWait = count == 0 && !poll;
        bool cutShort = !interrupted && waitMs < REACTOR_WAIT_MS;
        if (IsIdleMoment(quietWait, cutShort, &activeAt) || endBatch)
            RunIdleActions();
        RunDueTicks();
    }
}
