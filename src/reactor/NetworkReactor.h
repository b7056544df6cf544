#pragma once

#include <csignal>
#include <cstdint>
#include <list>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

// The process's one epoll event loop. It owns neither handlers nor idle actions: the handler
// pointer stored in each registration is the only link from a socket to its handler, so a
// handler removes its socket before it is destroyed.
class CNetworkReactor
{
public:
    class ISocketHandler
    {
    public:
        explicit ISocketHandler(CNetworkReactor* reactor) : reactor(reactor) {}
        virtual ~ISocketHandler() = default;
        // mask: the bits epoll reported, unchanged. Setting *endBatch stops the batch and
        // runs the idle actions before the next wait.
        virtual void OnEvents(uint32_t mask, bool* endBatch) = 0;
        // The deadline set with SetDeadline has passed; it is cleared before the call.
        virtual void OnDeadline(bool* endBatch) { (void)endBatch; }

    protected:
        CNetworkReactor* reactor;
    };

    // Deferred work run between batches. No virtual destructor: the owner destroys it as its
    // concrete type.
    class IIdleAction
    {
    public:
        virtual void Execute() = 0;

    protected:
        ~IIdleAction() = default;
    };

    static constexpr int EPOLL_SIZE_HINT = 4;
    static constexpr int REACTOR_MAX_EVENTS = 12;
    static constexpr int REACTOR_WAIT_MS = 5000;
    static constexpr int TICK_MS = 1000;

    CNetworkReactor();
    ~CNetworkReactor();
    CNetworkReactor(const CNetworkReactor&) = delete;
    CNetworkReactor& operator=(const CNetworkReactor&) = delete;

    bool Init();
    bool Add(int fd, uint32_t mask, ISocketHandler* handler);
    bool Modify(int fd, uint32_t mask, ISocketHandler* handler);
    bool Remove(int fd);
    // Calls handler->OnEvents with an empty mask after the current batch, before the loop
    // waits again (the wait then only polls): for work a handler could not finish in its
    // turn and that no readiness event will announce. Cancel before the handler goes.
    void Defer(ISocketHandler* handler);
    void Cancel(ISocketHandler* handler);
    // Runs what was deferred before this call, until a handler sets *endBatch.
    void RunDeferred(bool* endBatch);
    bool HasDeferred() const { return !deferred.empty(); }
    // The handler and mask fd is registered with; null when it is not registered.
    ISocketHandler* RegisteredHandler(int fd, uint32_t* mask) const;
    void AddIdleAction(IIdleAction* action);
    void RemoveIdleAction(IIdleAction* action);
    // Run once per TICK_MS, busy or quiet, after the batch that reaches the tick: while any is
    // added, no wait outlasts the next tick. Adding one twice adds it once.
    void AddTickAction(IIdleAction* action);
    void RemoveTickAction(IIdleAction* action);
    // One deadline per handler, on the monotonic clock in milliseconds (see Now): once it has
    // passed, OnDeadline runs after a batch, before the idle step, and no wait outlasts the
    // nearest deadline. Setting it again moves it. Clear before the handler goes.
    void SetDeadline(ISocketHandler* handler, int64_t dueMs);
    void ClearDeadline(ISocketHandler* handler);
    // The monotonic time at which the current batch began, in milliseconds: read once per wait,
    // so handlers may ask for it on every event for free.
    int64_t Now() const { return batchMs; }
    void Run();
    void Stop() { running = 0; }  // async-signal-safe: only clears the flag

private:
    // What the last successful epoll_ctl set for one descriptor, so that a Modify that would
    // change nothing can skip the system call. Only level-triggered registrations without
    // one-shot are skipped: for those an identical EPOLL_CTL_MOD has no effect at all.
    struct CRegistration
    {
        ISocketHandler* handler = nullptr;
        uint32_t mask = 0;
        bool known = false;
    };

    bool Control(int operation, int fd, uint32_t mask, ISocketHandler* handler);
    bool IsRegisteredAs(int fd, uint32_t mask, ISocketHandler* handler) const;
    void Remember(int fd, uint32_t mask, ISocketHandler* handler, bool known);
    void RunIdleActions();
    int WaitMs(bool poll) const;
    bool IsIdleMoment(bool quietWait, bool cutShort, int64_t* activeAt) const;
    void RunDueTicks();
    void RunDueDeadlines(bool* endBatch);

    volatile sig_atomic_t running;
    int epollFd;
    std::list<IIdleAction*> idleActions;
    std::list<IIdleAction*> tickActions;
    int64_t nextTickMs;  // on the coarse monotonic clock
    std::list<ISocketHandler*> deferred;  // not owned, each at most once
    int64_t batchMs;
    // Ordered by due time, and each handler's entry for moving or clearing it; not owned.
    std::set<std::pair<int64_t, ISocketHandler*>> deadlines;
    std::unordered_map<ISocketHandler*, int64_t> deadlineOf;
    // Indexed by descriptor. Forgotten on Remove and on every failed call; a descriptor closed
    // without Remove is always added again before it is modified, which renews its entry.
    std::vector<CRegistration> registrations;
};

extern CNetworkReactor g_Reactor;
