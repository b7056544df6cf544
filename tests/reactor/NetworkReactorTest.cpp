#include "reactor/NetworkReactor.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

using testsupport::LogCapture;
using Clock = std::chrono::steady_clock;

namespace
{

// A readiness source the test switches on and off: an eventfd is readable while its counter is
// not zero.
class EventSource
{
public:
    EventSource() : fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~EventSource() { close(fd); }
    EventSource(const EventSource&) = delete;
    EventSource& operator=(const EventSource&) = delete;
    void Signal() const
    {
        uint64_t one = 1;
        EXPECT_EQ(write(fd, &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
    }
    void Drain() const
    {
        uint64_t value;
        EXPECT_EQ(read(fd, &value, sizeof(value)), static_cast<ssize_t>(sizeof(value)));
    }
    const int fd;
};

class FnHandler : public CNetworkReactor::ISocketHandler
{
public:
    FnHandler(CNetworkReactor* reactor, std::function<void(uint32_t, bool*)> onEvents)
        : ISocketHandler(reactor), onEvents(std::move(onEvents))
    {
    }
    void OnEvents(uint32_t mask, bool* endBatch) override { onEvents(mask, endBatch); }

private:
    std::function<void(uint32_t, bool*)> onEvents;
};

class FnIdle final : public CNetworkReactor::IIdleAction
{
public:
    explicit FnIdle(std::function<void()> execute) : execute(std::move(execute)) {}
    void Execute() override { execute(); }

private:
    std::function<void()> execute;
};

// Runs the loop, but never longer than the limit: a watchdog thread then makes an eventfd
// readable whose handler stops the loop. False when the watchdog had to step in.
bool RunBounded(CNetworkReactor& reactor, std::chrono::seconds limit = std::chrono::seconds(20))
{
    EventSource alarm;
    bool expired = false;
    FnHandler stopper(&reactor, [&](uint32_t, bool*) {
        alarm.Drain();
        expired = true;
        reactor.Stop();
    });
    EXPECT_TRUE(reactor.Add(alarm.fd, EPOLLIN, &stopper));
    std::mutex lock;
    std::condition_variable finished;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> guard(lock);
        if (!finished.wait_for(guard, limit, [&] { return done; }))
            alarm.Signal();
    });
    reactor.Run();
    {
        std::lock_guard<std::mutex> guard(lock);
        done = true;
    }
    finished.notify_one();
    watchdog.join();
    reactor.Remove(alarm.fd);
    return !expired;
}

// Installs a handler for one signal without SA_RESTART and restores the old one when it goes.
class ScopedSignal
{
public:
    ScopedSignal(int number, void (*handler)(int)) : number(number)
    {
        struct sigaction action{};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(number, &action, &saved);
    }
    ~ScopedSignal() { sigaction(number, &saved, nullptr); }
    ScopedSignal(const ScopedSignal&) = delete;
    ScopedSignal& operator=(const ScopedSignal&) = delete;

private:
    int number;
    struct sigaction saved;
};

// Sends a signal to one thread every few milliseconds until told to stop or the limit passes;
// a signal only interrupts epoll_wait if it arrives while the loop waits, so one is not enough.
class SignalSender
{
public:
    SignalSender(int number, const std::atomic<bool>& until)
        : target(pthread_self()), thread([this, number, &until] {
              auto end = Clock::now() + std::chrono::seconds(3);
              while (!until && !quit && Clock::now() < end)
              {
                  pthread_kill(target, number);
                  sent++;
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
              gaveUp = !until;
          })
    {
    }
    ~SignalSender() { Finish(); }
    void Finish()
    {
        quit = true;
        if (thread.joinable())
            thread.join();
    }
    std::atomic<int> sent{0};
    std::atomic<bool> gaveUp{false};

private:
    pthread_t target;
    std::atomic<bool> quit{false};
    std::thread thread;
};

class NetworkReactorTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(reactor.Init()); }

    CNetworkReactor reactor;
    std::vector<std::string> journal;
};

TEST_F(NetworkReactorTest, BatchIsDispatchedInReadinessOrderWithoutIdleStep)
{
    EventSource sources[3];
    const char* names[3] = {"a", "b", "c"};
    std::vector<std::unique_ptr<FnHandler>> handlers;
    for (int i = 0; i < 3; ++i)
    {
        handlers.push_back(std::make_unique<FnHandler>(&reactor, [&, i](uint32_t mask, bool*) {
            EXPECT_EQ(mask, static_cast<uint32_t>(EPOLLIN));
            sources[i].Drain();
            journal.push_back(names[i]);
            if (journal.size() == 3)
                reactor.Stop();
        }));
        ASSERT_TRUE(reactor.Add(sources[i].fd, EPOLLIN, handlers.back().get()));
    }
    FnIdle idle([&] { journal.push_back("idle"); });
    reactor.AddIdleAction(&idle);
    sources[2].Signal();
    sources[0].Signal();
    sources[1].Signal();

    ASSERT_TRUE(RunBounded(reactor));

    EXPECT_EQ(journal, (std::vector<std::string>{"c", "a", "b"}));
    reactor.RemoveIdleAction(&idle);
}

// Connection pairs register their sockets level-triggered for EPOLLIN | EPOLLOUT, without
// EPOLLONESHOT: when a handler cuts a batch short, the undispatched sockets are still ready
// and are reported by the next wait. The one-shot row shows the readiness that would be lost.
struct CutBatch
{
    const char* name;
    uint32_t mask;
    bool restReportedAgain;
};

void PrintTo(const CutBatch& row, std::ostream* out)
{
    *out << row.name;
}

class ReactorCutBatch : public ::testing::TestWithParam<CutBatch>
{
};

TEST_P(ReactorCutBatch, IdleActionsRunBeforeTheRestOfTheBatch)
{
    const CutBatch& row = GetParam();
    CNetworkReactor reactor;
    ASSERT_TRUE(reactor.Init());
    constexpr int SOCKETS = 5;
    int pairs[SOCKETS][2];
    std::vector<std::string> journal;
    std::vector<std::unique_ptr<FnHandler>> handlers;
    for (int i = 0; i < SOCKETS; ++i)
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pairs[i]), 0);
        ASSERT_EQ(write(pairs[i][1], "x", 1), 1);
        handlers.push_back(std::make_unique<FnHandler>(&reactor, [&, i](uint32_t mask, bool* endBatch) {
            EXPECT_EQ(mask, static_cast<uint32_t>(EPOLLIN | EPOLLOUT));
            journal.push_back("socket" + std::to_string(i));
            reactor.Remove(pairs[i][0]);
            if (journal.size() == 1)
                *endBatch = true;
        }));
        ASSERT_TRUE(reactor.Add(pairs[i][0], row.mask, handlers.back().get()));
    }
    // Made ready by the first idle step: it shows which sockets the next wait still reports.
    EventSource closer;
    FnHandler closerHandler(&reactor, [&](uint32_t, bool*) {
        closer.Drain();
        journal.push_back("closer");
        reactor.Stop();
    });
    ASSERT_TRUE(reactor.Add(closer.fd, EPOLLIN, &closerHandler));
    int idleRuns = 0;
    FnIdle idle([&] {
        journal.push_back("idle");
        if (++idleRuns == 1)
            closer.Signal();
    });
    reactor.AddIdleAction(&idle);

    ASSERT_TRUE(RunBounded(reactor));

    ASSERT_GE(journal.size(), 3u);
    EXPECT_EQ(journal[0].rfind("socket", 0), 0u);
    EXPECT_EQ(journal[1], "idle") << "a handler ran after the batch was cut short";
    std::multiset<std::string> rest(journal.begin() + 2, journal.end());
    std::multiset<std::string> expected = {"closer"};
    if (row.restReportedAgain)
    {
        for (int i = 0; i < SOCKETS; ++i)
            if (journal[0] != "socket" + std::to_string(i))
                expected.insert("socket" + std::to_string(i));
    }
    EXPECT_EQ(rest, expected);
    for (auto& pair : pairs)
    {
        close(pair[0]);
        close(pair[1]);
    }
}

INSTANTIATE_TEST_SUITE_P(Masks, ReactorCutBatch,
                         ::testing::Values(CutBatch{"levelTriggered", EPOLLIN | EPOLLOUT, true},
                                           CutBatch{"oneShotLosesTheRest", EPOLLIN | EPOLLOUT | EPOLLONESHOT, false}),
                         [](const ::testing::TestParamInfo<CutBatch>& info) { return info.param.name; });

// The reactor keeps no table of handlers: an event already fetched for a socket reaches its
// handler even if the socket was removed meanwhile, unless the remover cuts the batch short.
struct Removal
{
    const char* name;
    bool beforeWait;
    bool endBatch;
    bool staleCall;
};

void PrintTo(const Removal& row, std::ostream* out)
{
    *out << row.name;
}

class ReactorRemoval : public ::testing::TestWithParam<Removal>
{
};

TEST_P(ReactorRemoval, RemovedHandlerIsNotCalledOnceRemoverEndsTheBatch)
{
    const Removal& row = GetParam();
    CNetworkReactor reactor;
    ASSERT_TRUE(reactor.Init());
    EventSource sources[2];
    bool removed[2] = {false, false};
    int callsAfterRemoval = 0;
    int calls = 0;
    std::unique_ptr<FnHandler> handlers[2];
    for (int i = 0; i < 2; ++i)
    {
        handlers[i] = std::make_unique<FnHandler>(&reactor, [&, i](uint32_t, bool* endBatch) {
            ++calls;
            if (removed[i])
            {
                ++callsAfterRemoval;
                return;
            }
            sources[i].Drain();
            int other = 1 - i;
            if (!row.beforeWait && !removed[other])
            {
                reactor.Remove(sources[other].fd);
                removed[other] = true;
                *endBatch = row.endBatch;
            }
            reactor.Stop();
        });
        ASSERT_TRUE(reactor.Add(sources[i].fd, EPOLLIN, handlers[i].get()));
        sources[i].Signal();
    }
    if (row.beforeWait)
    {
        ASSERT_TRUE(reactor.Remove(sources[1].fd));
        removed[1] = true;
    }

    ASSERT_TRUE(RunBounded(reactor));

    EXPECT_EQ(callsAfterRemoval, row.staleCall ? 1 : 0);
    EXPECT_EQ(calls, row.staleCall ? 2 : 1);
}

INSTANTIATE_TEST_SUITE_P(When, ReactorRemoval,
                         ::testing::Values(Removal{"beforeTheWait", true, false, false},
                                           Removal{"inBatchWithEndBatch", false, true, false},
                                           Removal{"inBatchWithoutEndBatchStillDispatches", false, false, true}),
                         [](const ::testing::TestParamInfo<Removal>& info) { return info.param.name; });

TEST_F(NetworkReactorTest, IdleActionsRunAfterAQuietWait)
{
    auto started = Clock::now();
    FnIdle idle([&] {
        journal.push_back("idle");
        reactor.Stop();
    });
    reactor.AddIdleAction(&idle);

    ASSERT_TRUE(RunBounded(reactor));

    EXPECT_EQ(journal, std::vector<std::string>{"idle"});
    // Nothing but the wait's own timeout could have ended it.
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(CNetworkReactor::REACTOR_WAIT_MS - 100));
    reactor.RemoveIdleAction(&idle);
}

volatile sig_atomic_t g_Interrupts = 0;
CNetworkReactor* g_StoppedReactor = nullptr;

void CountInterrupt(int)
{
    g_Interrupts = g_Interrupts + 1;
}

void StopReactor(int)
{
    g_StoppedReactor->Stop();
}

TEST_F(NetworkReactorTest, InterruptedWaitRunsIdleActionsAndWaitsAgain)
{
    ScopedSignal handler(SIGUSR1, CountInterrupt);
    g_Interrupts = 0;
    EventSource later;
    FnHandler laterHandler(&reactor, [&](uint32_t, bool*) {
        later.Drain();
        journal.push_back("event");
        reactor.Stop();
    });
    ASSERT_TRUE(reactor.Add(later.fd, EPOLLIN, &laterHandler));
    std::atomic<bool> idleRan{false};
    FnIdle idle([&] {
        journal.push_back("idle");
        if (!idleRan)
            later.Signal();
        idleRan = true;
    });
    reactor.AddIdleAction(&idle);
    LogCapture log;
    SignalSender sender(SIGUSR1, idleRan);

    ASSERT_TRUE(RunBounded(reactor));
    sender.Finish();

    EXPECT_FALSE(sender.gaveUp) << "no idle step followed the interrupted wait";
    EXPECT_GE(g_Interrupts, 1);
    ASSERT_GE(journal.size(), 2u);
    EXPECT_EQ(journal[0], "idle");
    EXPECT_EQ(journal.back(), "event") << "the loop ended instead of waiting again";
    EXPECT_FALSE(log.Contains("epoll error"));
    reactor.RemoveIdleAction(&idle);
}

TEST_F(NetworkReactorTest, StopFromSignalHandlerEndsTheLoopAfterItsIdleStep)
{
    g_StoppedReactor = &reactor;
    ScopedSignal handler(SIGUSR2, StopReactor);
    int idleRuns = 0;
    FnIdle idle([&] { ++idleRuns; });
    reactor.AddIdleAction(&idle);
    std::atomic<bool> returned{false};
    SignalSender sender(SIGUSR2, returned);

    bool bounded = RunBounded(reactor);
    returned = true;
    sender.Finish();

    EXPECT_TRUE(bounded) << "the signal did not stop the loop";
    EXPECT_EQ(idleRuns, 1);
    reactor.RemoveIdleAction(&idle);
    g_StoppedReactor = nullptr;
}

TEST_F(NetworkReactorTest, StopBeforeRunHasNoEffect)
{
    EventSource ready;
    int calls = 0;
    FnHandler handler(&reactor, [&](uint32_t, bool*) {
        ready.Drain();
        ++calls;
        reactor.Stop();
    });
    ASSERT_TRUE(reactor.Add(ready.fd, EPOLLIN, &handler));
    ready.Signal();

    reactor.Stop();
    ASSERT_TRUE(RunBounded(reactor));

    EXPECT_EQ(calls, 1);
}

TEST_F(NetworkReactorTest, IdleActionsRunInOrderOncePerEntry)
{
    EventSource ready;
    FnIdle first([&] { journal.push_back("A"); });
    FnIdle second([&] { journal.push_back("B"); });
    FnIdle neverAdded([&] { journal.push_back("C"); });
    int calls = 0;
    // Stays ready: each wait brings one call, and each call ends its batch.
    FnHandler handler(&reactor, [&](uint32_t, bool* endBatch) {
        journal.push_back("event");
        *endBatch = true;
        if (++calls == 2)
        {
            reactor.RemoveIdleAction(&first);
            reactor.RemoveIdleAction(&neverAdded);
        }
        if (calls == 3)
            reactor.Stop();
    });
    ASSERT_TRUE(reactor.Add(ready.fd, EPOLLIN, &handler));
    ready.Signal();
    reactor.AddIdleAction(&first);
    reactor.AddIdleAction(&second);
    reactor.AddIdleAction(&first);

    ASSERT_TRUE(RunBounded(reactor));

    EXPECT_EQ(journal, (std::vector<std::string>{"event", "A", "B", "A", "event", "B", "A", "event", "B", "A"}));
    reactor.RemoveIdleAction(&first);
    reactor.RemoveIdleAction(&second);
}

// Each failure ends with the system's text and a line feed of its own: an empty line follows.
TEST_F(NetworkReactorTest, FailedRegistrationsAreLoggedAndReported)
{
    EventSource source;
    FnHandler handler(&reactor, [](uint32_t, bool*) {});
    std::string fd = std::to_string(source.fd);
    struct Row
    {
        const char* name;
        std::function<bool()> call;
        std::string line;
    };
    const Row rows[] = {
        {"removeUnregistered", [&] { return reactor.Remove(source.fd); },
         "epoll(2, " + fd + ") failed: No such file or directory"},
        {"modifyUnregistered", [&] { return reactor.Modify(source.fd, EPOLLIN, &handler); },
         "epoll(3, " + fd + ") failed: No such file or directory"},
        {"addTwice", [&] { return reactor.Add(source.fd, EPOLLIN, &handler) && reactor.Add(source.fd, EPOLLIN, &handler); },
         "epoll(1, " + fd + ") failed: File exists"},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        LogCapture log;
        EXPECT_FALSE(row.call());
        EXPECT_EQ(log.Tagged(), (std::vector<std::string>{"ERR  " + row.line, ""}));
    }
    EXPECT_TRUE(reactor.Remove(source.fd));
}

// Hang-up and error bits arrive even when not asked for, exactly as epoll reports them.
TEST_F(NetworkReactorTest, HangupAndErrorBitsReachTheHandlerUnchanged)
{
    struct Row
    {
        const char* name;
        bool reset;
        uint32_t mustContain;
    };
    const Row rows[] = {{"peerClosed", false, EPOLLHUP}, {"peerReset", true, EPOLLHUP | EPOLLERR}};
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        int ours = -1;
        if (row.reset)
        {
            testsupport::LoopbackListener listener;
            int theirs = testsupport::ConnectLoopback(listener.port);
            ASSERT_GE(theirs, 0);
            ours = listener.Accept();
            ASSERT_GE(ours, 0);
            linger abort{1, 0};
            setsockopt(theirs, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
            close(theirs);
        }
        else
        {
            int pair[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
            ours = pair[0];
            close(pair[1]);
        }
        pollfd settled{ours, 0, 0};
        ASSERT_EQ(poll(&settled, 1, 5000), 1) << "the far end's close did not arrive";
        // What epoll itself reports for the same registration.
        int probe = epoll_create1(EPOLL_CLOEXEC);
        epoll_event registration{};
        registration.events = EPOLLOUT;
        ASSERT_EQ(epoll_ctl(probe, EPOLL_CTL_ADD, ours, &registration), 0);
        epoll_event reported{};
        ASSERT_EQ(epoll_wait(probe, &reported, 1, 5000), 1);
        close(probe);
        uint32_t delivered = 0;
        FnHandler handler(&reactor, [&](uint32_t mask, bool*) {
            delivered = mask;
            reactor.Remove(ours);
            reactor.Stop();
        });
        ASSERT_TRUE(reactor.Add(ours, EPOLLOUT, &handler));

        ASSERT_TRUE(RunBounded(reactor));

        EXPECT_EQ(delivered, reported.events);
        EXPECT_EQ(delivered & row.mustContain, row.mustContain);
        close(ours);
    }
}

TEST(NetworkReactor, FailedWaitIsLoggedAndEndsTheLoop)
{
    CNetworkReactor uninitialised;
    int idleRuns = 0;
    FnIdle idle([&] { ++idleRuns; });
    uninitialised.AddIdleAction(&idle);
    LogCapture log;

    uninitialised.Run();

    EXPECT_EQ(log.Tagged(), (std::vector<std::string>{"ERR  epoll error: Bad file descriptor", ""}));
    EXPECT_EQ(idleRuns, 0);
}

std::set<int> OpenFds()
{
    std::set<int> fds;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.')
            fds.insert(std::stoi(entry->d_name));
    fds.erase(dirfd(dir));
    closedir(dir);
    return fds;
}

TEST(NetworkReactor, EpollDescriptorIsCloseOnExecAndClosedWithTheReactor)
{
    std::set<int> before = OpenFds();
    {
        CNetworkReactor reactor;
        ASSERT_TRUE(reactor.Init());
        std::set<int> after = OpenFds();
        std::vector<int> added;
        std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
        ASSERT_EQ(added.size(), 1u);
        int epollFd = added[0];
        char target[64] = {};
        ASSERT_GT(readlink(("/proc/self/fd/" + std::to_string(epollFd)).c_str(), target, sizeof(target) - 1), 0);
        EXPECT_STREQ(target, "anon_inode:[eventpoll]");
        EXPECT_NE(fcntl(epollFd, F_GETFD) & FD_CLOEXEC, 0);
    }
    EXPECT_EQ(OpenFds(), before);
}

}  // namespace

TEST_F(NetworkReactorTest, DeferredWorkRunsAfterTheBatchWithoutWaitingAndYieldsToPolledEvents)
{
    // A handler that defers itself runs again after each batch, and the loop only polls while
    // it does: a socket that becomes ready meanwhile is served between two of its turns. Work
    // cancelled before its turn never runs; quiet polls are not idle moments.
    EventSource source;
    int turns = 0;
    CNetworkReactor::ISocketHandler* self = nullptr;
    FnHandler cancelled(&reactor, [&](uint32_t, bool*) { journal.push_back("cancelled"); });
    FnHandler worker(&reactor, [&](uint32_t mask, bool*) {
        EXPECT_EQ(0u, mask);
        journal.push_back("work");
        if (++turns == 2)
            source.Signal();
        if (turns < 4)
            reactor.Defer(self);
        else
            reactor.Stop();
    });
    FnHandler reader(&reactor, [&](uint32_t, bool*) {
        source.Drain();
        journal.push_back("event");
    });
    FnIdle idle([&] { journal.push_back("idle"); });
    reactor.AddIdleAction(&idle);
    ASSERT_TRUE(reactor.Add(source.fd, EPOLLIN, &reader));
    self = &worker;
    reactor.Defer(&worker);
    reactor.Defer(&worker);  // once only
    reactor.Defer(&cancelled);
    reactor.Cancel(&cancelled);
    auto started = Clock::now();

    ASSERT_TRUE(RunBounded(reactor));

    EXPECT_EQ(journal, (std::vector<std::string>{"work", "work", "event", "work", "work"}));
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(CNetworkReactor::REACTOR_WAIT_MS / 2))
        << "the loop slept with work deferred";
    EXPECT_FALSE(reactor.HasDeferred());
    reactor.Remove(source.fd);
    reactor.RemoveIdleAction(&idle);
}

TEST_F(NetworkReactorTest, TickActionsRunOncePerTickWhetherTheLoopSleepsOrStaysBusy)
{
    // First quiet: nothing is registered, so only the tick can end the waits, well before the
    // loop's own timeout. Then busy: a handler that defers itself keeps the loop polling, and
    // the tick still comes, neither before its time nor for every turn. A wait that a tick
    // ended early is no idle moment: those still take REACTOR_WAIT_MS of quiet.
    using std::chrono::milliseconds;
    int ticks = 0;
    int idleSteps = 0;
    FnIdle idle([&] { ++idleSteps; });
    reactor.AddIdleAction(&idle);
    long busyTurns = 0;
    bool busy = false;
    std::vector<Clock::time_point> at;
    CNetworkReactor::ISocketHandler* self = nullptr;
    FnHandler spinner(&reactor, [&](uint32_t, bool*) {
        ++busyTurns;
        if (busy)
            reactor.Defer(self);
    });
    self = &spinner;
    FnIdle tick([&] {
        at.push_back(Clock::now());
        if (++ticks == 2)
        {
            busy = true;
            reactor.Defer(self);
        }
        if (ticks == 4)
        {
            busy = false;
            reactor.Stop();
        }
    });
    reactor.AddTickAction(&tick);
    reactor.AddTickAction(&tick);  // once only
    auto started = Clock::now();

    ASSERT_TRUE(RunBounded(reactor));

    ASSERT_EQ(ticks, 4);
    EXPECT_GT(busyTurns, 4) << "the loop did not stay busy between the ticks";
    EXPECT_EQ(idleSteps, 0);
    Clock::time_point previous = started;
    for (Clock::time_point when : at)
    {
        EXPECT_GE(when - previous, milliseconds(CNetworkReactor::TICK_MS - 50));
        EXPECT_LT(when - previous, milliseconds(CNetworkReactor::REACTOR_WAIT_MS / 2));
        previous = when;
    }
    reactor.RemoveTickAction(&tick);
    reactor.RemoveIdleAction(&idle);
    reactor.Cancel(&spinner);
}

namespace
{
// A handler that only hears its deadlines.
class DeadlineHandler : public CNetworkReactor::ISocketHandler
{
public:
    DeadlineHandler(CNetworkReactor* reactor, std::function<void(bool*)> onDeadline)
        : ISocketHandler(reactor), onDeadline(std::move(onDeadline))
    {
    }
    void OnEvents(uint32_t, bool*) override {}
    void OnDeadline(bool* endBatch) override { onDeadline(endBatch); }

private:
    std::function<void(bool*)> onDeadline;
};
}  // namespace

TEST_F(NetworkReactorTest, DeadlinesFireOnceInTheirOrderAndEndTheWaitsForThem)
{
    // Nothing is registered, so only the deadlines can end the waits before the loop's own
    // timeout. One deadline is moved later, one is cleared, one is set again from its own call;
    // a wait ended for a deadline is no idle moment.
    using std::chrono::milliseconds;
    int idleSteps = 0;
    FnIdle idle([&] { ++idleSteps; });
    reactor.AddIdleAction(&idle);
    auto started = Clock::now();
    std::vector<std::pair<std::string, Clock::duration>> fired;
    DeadlineHandler* self = nullptr;
    DeadlineHandler again(&reactor, [&](bool*) {
        fired.emplace_back("again", Clock::now() - started);
        if (fired.size() == 1)
            reactor.SetDeadline(self, reactor.Now() + 300);
    });
    self = &again;
    DeadlineHandler moved(&reactor, [&](bool*) {
        fired.emplace_back("moved", Clock::now() - started);
        reactor.Stop();
    });
    DeadlineHandler cleared(&reactor, [&](bool*) { fired.emplace_back("cleared", Clock::now() - started); });
    reactor.SetDeadline(&moved, reactor.Now() + 100);
    reactor.SetDeadline(&again, reactor.Now() + 200);
    reactor.SetDeadline(&cleared, reactor.Now() + 300);
    reactor.SetDeadline(&moved, reactor.Now() + 900);
    reactor.ClearDeadline(&cleared);

    ASSERT_TRUE(RunBounded(reactor));

    ASSERT_EQ(fired.size(), 3u);
    EXPECT_EQ(fired[0].first, "again");
    EXPECT_EQ(fired[1].first, "again");
    EXPECT_EQ(fired[2].first, "moved");
    // The coarse clock may read a few milliseconds behind; a late call is bounded far below the
    // loop's own timeout, which an unbounded wait would have taken.
    const Clock::duration due[] = {milliseconds(200), milliseconds(500), milliseconds(900)};
    for (size_t i = 0; i < fired.size(); ++i)
    {
        EXPECT_GE(fired[i].second, due[i] - milliseconds(20)) << i;
        EXPECT_LT(fired[i].second, due[i] + milliseconds(CNetworkReactor::REACTOR_WAIT_MS / 2)) << i;
    }
    EXPECT_EQ(idleSteps, 0);
    reactor.RemoveIdleAction(&idle);
}
