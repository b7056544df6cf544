#pragma once

#include <sys/epoll.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

// The process's one event loop, and the three things it offers: readiness of sockets, deadlines,
// and work posted to run after the batch. It owns neither handlers nor posted work: the handler
// pointer stored in each registration is the only link from a socket to its handler, so a
// handler removes its socket, clears its deadline and cancels what it deferred before it is
// destroyed, and posted work is withdrawn before it goes.
//
// Time in the loop is one reading of the clock per batch, taken right after the wait: every
// handler sees it through Now, and the deadline pass fires against it. A pass fires what was due
// at that instant, each deadline once; a deadline set during the pass for a time already past
// fires in the next pass, after a wait that only polls. So however a handler computes its next
// time, a slow batch or a paused process makes deadlines late, never endless, and the loop
// always gets back to its sockets (the signal pipe among them).
class CNetworkReactor
{
public:
    class ISocketHandler
    {
    public:
        explicit ISocketHandler(CNetworkReactor* reactor) : reactor(reactor) {}
        virtual ~ISocketHandler() = default;
        // mask: the bits epoll reported, unchanged; 0 for work the handler deferred. An event of
        // a batch may reach a handler whose object has ended earlier in the same batch: objects
        // are freed only by work posted after the batch, so the handler is still there to
        // ignore it.
        virtual void OnEvents(uint32_t mask) = 0;
        // The deadline set with SetDeadline has passed; it is cleared before the call.
        virtual void OnDeadline() {}

    protected:
        CNetworkReactor* reactor;
    };

    // Work run once after the batch in which it was posted. No virtual destructor: the owner
    // destroys it as its concrete type, after withdrawing it.
    class ITask
    {
    public:
        virtual void Execute() = 0;

    protected:
        ~ITask() = default;
    };

    // Milliseconds on a monotonic clock. Tests give a reactor a clock they move by hand.
    using CClock = int64_t (*)();
    static int64_t MonotonicMs();

    static constexpr int REACTOR_MAX_EVENTS = 12;
    static constexpr int REACTOR_WAIT_MS = 5000;

    explicit CNetworkReactor(CClock clock = MonotonicMs);
    ~CNetworkReactor();
    CNetworkReactor(const CNetworkReactor&) = delete;
    CNetworkReactor& operator=(const CNetworkReactor&) = delete;

    bool Init();
    bool Add(int fd, uint32_t mask, ISocketHandler* handler);
    bool Modify(int fd, uint32_t mask, ISocketHandler* handler);
    bool Remove(int fd);
    // Calls handler->OnEvents with an empty mask after the current batch's events, before the
    // loop waits again (the wait then only polls): for work a handler could not finish in its
    // turn and that no readiness event will announce. Cancel before the handler goes.
    void Defer(ISocketHandler* handler);
    void Cancel(ISocketHandler* handler);
    // Runs what was deferred before this call.
    void RunDeferred();
    bool HasDeferred() const { return !deferred.empty(); }
    // Runs task once after the current batch (its events, deferred work and deadline pass), or
    // after the next one when none is running. Posting it again before it runs changes nothing;
    // work posted while posted work runs waits for the next batch, which then only polls.
    void Post(ITask* task);
    void Withdraw(ITask* task);
    // The handler and mask fd is registered with; null when it is not registered.
    ISocketHandler* RegisteredHandler(int fd, uint32_t* mask) const;
    // One deadline per handler, on the reactor's clock (see Now): OnDeadline runs in the first
    // deadline pass whose batch time has reached it, and no wait outlasts the nearest deadline.
    // Setting it again moves it. Clear before the handler goes.
    void SetDeadline(ISocketHandler* handler, int64_t dueMs);
    void ClearDeadline(ISocketHandler* handler);
    bool HasDeadline(const ISocketHandler* handler) const { return deadlineOf.count(handler) != 0; }
    // The handler's deadline, -1 when it has none.
    int64_t DueOf(const ISocketHandler* handler) const
    {
        auto found = deadlineOf.find(handler);
        return found == deadlineOf.end() ? -1 : found->second.first;
    }
    // The time of the current batch, read once right after its wait.
    int64_t Now() const { return batchMs; }
    // Until Stop. The log's lines of each batch leave together once its posted work is done
    // (CLogger::HoldLines): nothing is held while the loop waits, or once Run returns.
    void Run();
    // One batch without waiting: the clock is read, then the given events are dispatched, and
    // the deferred work, the deadline pass and the posted work follow, as after a wait. Run uses
    // it after every wait; a harness that makes its own events may call it directly.
    void Dispatch(const epoll_event* events, int count);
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
    // A deadline's place in the order: its due time, then when it was set, so that a pass can
    // tell the deadlines set before it from those set during it.
    using CDeadlineKey = std::pair<int64_t, uint64_t>;

    bool Control(int operation, int fd, uint32_t mask, ISocketHandler* handler);
    bool IsRegisteredAs(int fd, uint32_t mask, ISocketHandler* handler) const;
    void Remember(int fd, uint32_t mask, ISocketHandler* handler, bool known);
    int WaitMs() const;
    void RunDueDeadlines();
    void RunPosted();

    volatile sig_atomic_t running;
    int epollFd;
    CClock clock;
    int64_t batchMs;
    std::list<ISocketHandler*> deferred;  // not owned, each at most once
    std::vector<ITask*> posted;           // not owned, each at most once
    std::vector<ITask*>* runningRound;    // the posted work being run, while it runs
    // Ordered by due time, and each handler's entry for moving or clearing it; not owned.
    std::map<CDeadlineKey, ISocketHandler*> deadlines;
    std::unordered_map<const ISocketHandler*, CDeadlineKey> deadlineOf;
    uint64_t deadlinesSet;
    // Indexed by descriptor. Forgotten on Remove and on every failed call; a descriptor closed
    // without Remove is always added again before it is modified, which renews its entry.
    std::vector<CRegistration> registrations;
};

extern CNetworkReactor g_Reactor;

// Work of one owner posted to run after the batch: posting it again before it ran runs it once.
// A member of its owner; going, it withdraws what is pending.
class CPostedTask : public CNetworkReactor::ITask
{
public:
    CPostedTask(CNetworkReactor* reactor, std::function<void()> action) : reactor(reactor), action(std::move(action)) {}
    ~CPostedTask() { reactor->Withdraw(this); }
    CPostedTask(const CPostedTask&) = delete;
    CPostedTask& operator=(const CPostedTask&) = delete;

    void Post() { reactor->Post(this); }
    void Execute() override { action(); }

private:
    CNetworkReactor* reactor;
    std::function<void()> action;
};

// Objects that ended inside a handler of theirs, freed after the batch, when no event of it can
// reach them any more. Owns what it is given; a member of the objects' owner, which frees the
// rest with it.
template <typename T>
class CDeferredDelete : public CNetworkReactor::ITask
{
public:
    explicit CDeferredDelete(CNetworkReactor* reactor) : reactor(reactor) {}
    ~CDeferredDelete() { reactor->Withdraw(this); }
    CDeferredDelete(const CDeferredDelete&) = delete;
    CDeferredDelete& operator=(const CDeferredDelete&) = delete;

    void Delete(std::unique_ptr<T> object)
    {
        ended.push_back(std::move(object));
        reactor->Post(this);
    }
    size_t Count() const { return ended.size(); }
    // Frees on a private list: an object that ends another as it goes queues it for the next batch.
    void Execute() override
    {
        std::vector<std::unique_ptr<T>> freeing;
        freeing.swap(ended);
    }

private:
    CNetworkReactor* reactor;
    std::vector<std::unique_ptr<T>> ended;
};
