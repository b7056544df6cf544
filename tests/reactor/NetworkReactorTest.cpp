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
    FnHandler(CNetworkReactor* reactor, std::function<void(uint32_t)> onEvents)
        : ISocketHandler(reactor), onEvents(std::move(onEvents))
    {
    }
    void OnEvents(uint32_t mask) override { onEvents(mask); }

private:
    std::function<void(uint32_t)> onEvents;
};

class FnTask final : public CNetworkReactor::ITask
{
public:
    explicit FnTask(std::function<void()> execute) : execute(std::move(execute)) {}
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
    FnHandler stopper(&reactor, [&](uint32_t) {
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

TEST_F(NetworkReactorTest, BatchIsDispatchedInReadinessOrder)
{
    EventSource sources[3];
    const char* names[3] = {"a", "b", "c"};
    std::vector<std::unique_ptr<FnHandler>> handlers;
    for (int i = 0; i < 3; ++i)
    {
        handlers.push_back(std::make_unique<FnHandler>(&reactor, [&, i](uint32_t mask) {
            EXPECT_EQ(mask, static_cast<uint32_t>(EPOLLIN));
            sources[i].Drain();
            journal.push_back(names[i]);
            if (journal.size() == 3)
                reactor.Stop();
        }));
        ASSERT_TRUE(reactor.Add(sources[i].fd, EPOLLIN, handlers.back().get()));
    }
    sources[2].Signal();
    sources[0].Signal();
    sources[1].Signal();

    ASSERT_TRUE(RunBounded(reactor));

    EXPECT_EQ(journal, (std::vector<std::string>{"c", "a", "b"}));
}

// Work posted by a handler runs after the whole batch: every event already fetched is
// dispatched first, so an object freed by posted work is never freed under a later event of its
// batch. Posting twice runs once; work withdrawn before its turn never runs; work posted by
// posted work waits for the next batch, and the loop only polls before it.
TEST_F(NetworkReactorTest, PostedWorkRunsOnceAfterTheWholeBatch)
{
    constexpr int SOCKETS = 5;
    int pairs[SOCKETS][2];
    std::vector<std::unique_ptr<FnHandler>> handlers;
    FnTask withdrawn([&] { journal.push_back("withdrawn"); });
    FnTask later([&] {
        journal.push_back("later");
        reactor.Stop();
    });
    FnTask posted([&] {
        journal.push_back("posted");
        reactor.Post(&later);
    });
    for (int i = 0; i < SOCKETS; ++i)
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pairs[i]), 0);
        ASSERT_EQ(write(pairs[i][1], "x", 1), 1);
        handlers.push_back(std::make_unique<FnHandler>(&reactor, [&, i](uint32_t) {
            journal.push_back("socket");
            reactor.Remove(pairs[i][0]);
            reactor.Post(&posted);
            reactor.Post(&withdrawn);
            if (journal.size() == 2)
                reactor.Withdraw(&withdrawn);
        }));
        ASSERT_TRUE(reactor.Add(pairs[i][0], EPOLLIN, handlers.back().get()));
    }
    auto started = Clock::now();

    ASSERT_TRUE(RunBounded(reactor));

    std::vector<std::string> expected(SOCKETS, "socket");
    expected.insert(expected.end(), {"posted", "withdrawn", "later"});
    EXPECT_EQ(journal, expected);
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(CNetworkReactor::REACTOR_WAIT_MS / 2))
        << "the loop slept with work posted";
    for (auto& pair : pairs)
    {
        close(pair[0]);
        close(pair[1]);
    }
}

// The reactor keeps no table of handlers: an event already fetched for a socket reaches its
// handler even if the socket was removed meanwhile: handlers stay alive until the batch's posted
// work, and tell such an event by their own state.
struct Removal
{
    const char* name;
    bool beforeWait;
    bool staleCall;
};

void PrintTo(const Removal& row, std::ostream* out)
{
    *out << row.name;
}

class ReactorRemoval : public ::testing::TestWithParam<Removal>
{
};

TEST_P(ReactorRemoval, RemovedHandlerHearsOnlyTheEventsAlreadyFetched)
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
        handlers[i] = std::make_unique<FnHandler>(&reactor, [&, i](uint32_t) {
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
                         ::testing::Values(Removal{"beforeTheWait", true, false},
                                           Removal{"inTheBatchStillDispatches", false, true}),
                         [](const ::testing::TestParamInfo<Removal>& info) { return info.param.name; });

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

TEST_F(NetworkReactorTest, InterruptedWaitWaitsAgain)
{
    ScopedSignal handler(SIGUSR1, CountInterrupt);
    g_Interrupts = 0;
    EventSource later;
    FnHandler laterHandler(&reactor, [&](uint32_t) {
        later.Drain();
        journal.push_back("event");
        reactor.Stop();
    });
    ASSERT_TRUE(reactor.Add(later.fd, EPOLLIN, &laterHandler));
    // The event comes only once a few signals have interrupted waits.
    std::atomic<bool> interrupted{false};
    LogCapture log;
    SignalSender sender(SIGUSR1, interrupted);
    std::thread signaller([&] {
        auto end = Clock::now() + std::chrono::seconds(3);
        while (g_Interrupts < 3 && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        interrupted = true;
        later.Signal();
    });

    ASSERT_TRUE(RunBounded(reactor));
    signaller.join();
    sender.Finish();

    EXPECT_GE(g_Interrupts, 1);
    EXPECT_EQ(journal, std::vector<std::string>{"event"}) << "the loop ended instead of waiting again";
    EXPECT_FALSE(log.Contains("epoll error"));
}

TEST_F(NetworkReactorTest, StopFromSignalHandlerEndsTheLoop)
{
    g_StoppedReactor = &reactor;
    ScopedSignal handler(SIGUSR2, StopReactor);
    std::atomic<bool> returned{false};
    SignalSender sender(SIGUSR2, returned);

    bool bounded = RunBounded(reactor);
    returned = true;
    sender.Finish();

    EXPECT_TRUE(bounded) << "the signal did not stop the loop";
    g_StoppedReactor = nullptr;
}

TEST_F(NetworkReactorTest, StopBeforeRunHasNoEffect)
{
    EventSource ready;
    int calls = 0;
    FnHandler handler(&reactor, [&](uint32_t) {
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

// Each failure ends with the system's text and a line feed of its own: an empty line follows.
TEST_F(NetworkReactorTest, FailedRegistrationsAreLoggedAndReported)
{
    EventSource source;
    FnHandler handler(&reactor, [](uint32_t) {});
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
        FnHandler handler(&reactor, [&](uint32_t mask) {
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
    int posts = 0;
    FnTask task([&] { ++posts; });
    uninitialised.Post(&task);
    LogCapture log;

    uninitialised.Run();

    EXPECT_EQ(log.Tagged(), (std::vector<std::string>{"ERR  epoll error: Bad file descriptor", ""}));
    EXPECT_EQ(posts, 0);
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
    // cancelled before its turn never runs.
    EventSource source;
    int turns = 0;
    CNetworkReactor::ISocketHandler* self = nullptr;
    FnHandler cancelled(&reactor, [&](uint32_t) { journal.push_back("cancelled"); });
    FnHandler worker(&reactor, [&](uint32_t mask) {
        EXPECT_EQ(0u, mask);
        journal.push_back("work");
        if (++turns == 2)
            source.Signal();
        if (turns < 4)
            reactor.Defer(self);
        else
            reactor.Stop();
    });
    FnHandler reader(&reactor, [&](uint32_t) {
        source.Drain();
        journal.push_back("event");
    });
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
}

namespace
{
// A handler that only hears its deadlines.
class DeadlineHandler : public CNetworkReactor::ISocketHandler
{
public:
    DeadlineHandler(CNetworkReactor* reactor, std::function<void()> onDeadline)
        : ISocketHandler(reactor), onDeadline(std::move(onDeadline))
    {
    }
    void OnEvents(uint32_t) override {}
    void OnDeadline() override { onDeadline(); }

private:
    std::function<void()> onDeadline;
};
}  // namespace

TEST_F(NetworkReactorTest, DeadlinesFireOnceInTheirOrderAndEndTheWaitsForThem)
{
    // Nothing is registered, so only the deadlines can end the waits before the loop's own
    // timeout. One deadline is moved later, one is cleared, one is set again from its own call
    // (periodic work).
    using std::chrono::milliseconds;
    auto started = Clock::now();
    std::vector<std::pair<std::string, Clock::duration>> fired;
    DeadlineHandler* self = nullptr;
    DeadlineHandler again(&reactor, [&] {
        fired.emplace_back("again", Clock::now() - started);
        if (fired.size() == 1)
            reactor.SetDeadline(self, reactor.Now() + 300);
    });
    self = &again;
    DeadlineHandler moved(&reactor, [&] {
        fired.emplace_back("moved", Clock::now() - started);
        reactor.Stop();
    });
    DeadlineHandler cleared(&reactor, [&] { fired.emplace_back("cleared", Clock::now() - started); });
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
    // The clock may read a few milliseconds behind; a late call is bounded far below the
    // loop's own timeout, which an unbounded wait would have taken.
    const Clock::duration due[] = {milliseconds(200), milliseconds(500), milliseconds(900)};
    for (size_t i = 0; i < fired.size(); ++i)
    {
        EXPECT_GE(fired[i].second, due[i] - milliseconds(20)) << i;
        EXPECT_LT(fired[i].second, due[i] + milliseconds(CNetworkReactor::REACTOR_WAIT_MS / 2)) << i;
    }
}
