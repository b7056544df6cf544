#include "reactor/NetworkReactor.h"

#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log/Logger.h"
#include "reactor/Unchecked.h"

int64_t CNetworkReactor::MonotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

CNetworkReactor g_Reactor;

CNetworkReactor::CNetworkReactor(CClock clock)
    : running(0), epollFd(-1), clock(clock), batchMs(clock()), runningRound(nullptr), deadlinesSet(0)
{
}

CNetworkReactor::~CNetworkReactor()
{
    if (epollFd >= 0)
    {
        close(epollFd);
        epollFd = -1;
    }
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

void CNetworkReactor::RunDeferred()
{
    // Only those deferred before this round: a handler that defers itself again waits for the
    // next one, after the sockets have been polled.
    for (size_t count = deferred.size(); count > 0 && !deferred.empty(); --count)
    {
        ISocketHandler* handler = deferred.front();
        deferred.pop_front();
        handler->OnEvents(0);
    }
}

void CNetworkReactor::Post(ITask* task)
{
    if (std::find(posted.begin(), posted.end(), task) == posted.end())
        posted.push_back(task);
}

void CNetworkReactor::Withdraw(ITask* task)
{
    posted.erase(std::remove(posted.begin(), posted.end(), task), posted.end());
    if (runningRound != nullptr)
        std::replace(runningRound->begin(), runningRound->end(), task, static_cast<ITask*>(nullptr));
}

// Posted work also runs while the process is out of descriptors.
UNCHECKED_WHEN_OUT_OF_DESCRIPTORS void CNetworkReactor::RunPosted()
{
    // The round is taken out first: what is posted meanwhile waits for the next batch, and a
    // task of the round that an earlier one withdraws (its owner went) is struck from it.
    std::vector<ITask*> round;
    round.swap(posted);
    runningRound = &round;
    for (size_t i = 0; i < round.size(); ++i)
    {
        if (round[i] != nullptr)
            round[i]->Execute();
    }
    runningRound = nullptr;
}

void CNetworkReactor::SetDeadline(ISocketHandler* handler, int64_t dueMs)
{
    ClearDeadline(handler);
    CDeadlineKey key{dueMs, deadlinesSet++};
    deadlines.emplace(key, handler);
    deadlineOf.emplace(handler, key);
}

void CNetworkReactor::ClearDeadline(ISocketHandler* handler)
{
    auto found = deadlineOf.find(handler);
    if (found == deadlineOf.end())
        return;
    deadlines.erase(found->second);
    deadlineOf.erase(found);
}

int CNetworkReactor::WaitMs() const
{
    if (!deferred.empty() || !posted.empty())
        return 0;
    if (deadlines.empty())
        return REACTOR_WAIT_MS;
    // Rounded up: the coarse clock may read a millisecond early, and a wait that ends before
    // the deadline only costs another short wait. A deadline already due makes it a poll.
    int64_t waitMs = deadlines.begin()->first.first - clock() + 1;
    return static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(waitMs, REACTOR_WAIT_MS)));
}

void CNetworkReactor::RunDueDeadlines()
{
    // Each step takes the first deadline that was due at the batch's time and set before the
    // pass began; one set during the pass has a later stamp and waits for the next pass, however
    // early its time.
    uint64_t passBegan = deadlinesSet;
    auto next = deadlines.begin();
    while (next != deadlines.end() && next->first.first <= batchMs)
    {
        if (next->first.second >= passBegan)
        {
            ++next;
            continue;
        }
        CDeadlineKey fired = next->first;
        ISocketHandler* handler = next->second;
        deadlines.erase(next);
        deadlineOf.erase(handler);
        handler->OnDeadline();
        // The handler may have set, moved or cleared any deadline: look again from where the
        // fired one stood. Nothing set before the pass can have come to stand before it.
        next = deadlines.upper_bound(fired);
    }
}

void CNetworkReactor::Dispatch(const epoll_event* events, int count)
{
    batchMs = clock();
    for (int i = 0; i < count; ++i)
        static_cast<ISocketHandler*>(events[i].data.ptr)->OnEvents(events[i].events);
    RunDeferred();
    RunDueDeadlines();
    RunPosted();
}

void CNetworkReactor::Run()
{
    running = 1;
    bool outer = g_Logger.HoldLines(true);
    epoll_event events[REACTOR_MAX_EVENTS];
    while (running)
    {
        int count = epoll_wait(epollFd, events, REACTOR_MAX_EVENTS, WaitMs());
        // An interrupted wait reported no readiness, yet the batch's clock may have jumped: a
        // stop and continue (SIGSTOP, SIGCONT) interrupts it too. Without a look at the sockets
        // the deadline pass would judge pairs by the new time and the old readiness, and end
        // busy pairs as idle.
        if (count < 0 && errno == EINTR)
            count = epoll_wait(epollFd, events, REACTOR_MAX_EVENTS, 0);
        if (count < 0)
        {
            int error = errno;
            if (error != EINTR)
            {
                g_Logger.Log(LOG_ERROR) << "epoll error" << ": " << strerror(error) << "\n";
                break;
            }
            count = 0;
        }
        Dispatch(events, count);
        g_Logger.Flush();
    }
    g_Logger.HoldLines(outer);
}
