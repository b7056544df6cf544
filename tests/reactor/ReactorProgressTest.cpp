#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "reactor/NetworkReactor.h"

// The loop's progress with a clock the test moves by hand: time that jumps inside a batch (a
// loaded host, a paused process) makes deadlines late, never endless, and never keeps the loop
// from its sockets.
namespace
{
int64_t g_Ms = 0;
int64_t HandClock()
{
    return g_Ms;
}

class Handler : public CNetworkReactor::ISocketHandler
{
public:
    Handler(CNetworkReactor* reactor, std::function<void()> onDeadline, std::function<void(uint32_t)> onEvents = {})
        : ISocketHandler(reactor), onDeadline(std::move(onDeadline)), onEvents(std::move(onEvents))
    {
    }
    ~Handler() override { reactor->ClearDeadline(this); }
    void OnEvents(uint32_t mask) override
    {
        if (onEvents)
            onEvents(mask);
    }
    void OnDeadline() override { onDeadline(); }

private:
    std::function<void()> onDeadline;
    std::function<void(uint32_t)> onEvents;
};

class HandClockTest : public ::testing::Test
{
protected:
    HandClockTest() : reactor((g_Ms = 1000, HandClock)) {}
    void SetUp() override { ASSERT_TRUE(reactor.Init()); }

    CNetworkReactor reactor;
};
}  // namespace

// One pass, step by step: what was due at the batch's time fires, once; a deadline set during the
// pass for a time already past, and one that only the clock's jump inside the pass made due,
// wait for the next pass.
TEST_F(HandClockTest, APassFiresWhatWasDueAtItsBatchTimeOnce)
{
    std::vector<std::string> fired;
    Handler* early = nullptr;
    Handler past(&reactor, [&] {
        fired.push_back("past");
        // Set again for a time before the batch's: the next pass, not this one.
        reactor.SetDeadline(early, reactor.Now() - 50);
    });
    early = &past;
    Handler due(&reactor, [&] {
        fired.push_back("due");
        g_Ms += 4000;  // the batch took four seconds
    });
    Handler future(&reactor, [&] { fired.push_back("future"); });
    reactor.SetDeadline(&past, 900);
    reactor.SetDeadline(&due, 1000);
    reactor.SetDeadline(&future, 1001);

    reactor.Dispatch(nullptr, 0);
    EXPECT_EQ(fired, (std::vector<std::string>{"past", "due"}));

    fired.clear();
    reactor.Dispatch(nullptr, 0);
    EXPECT_EQ(fired, (std::vector<std::string>{"past", "future"}));
    EXPECT_EQ(reactor.Now(), 5000);
}

// The property: however handlers re-arm (at any time from their batch's start to the clock's
// present, or before it) and however far the clock jumps inside a batch, every pass fires each
// deadline at most once and the loop gets back to its sockets: a byte on the signal pipe that
// arrives during a pass is read in the next batch.
TEST_F(HandClockTest, HandlersThatReArmForAnyPastTimeCannotKeepTheLoopFromItsSockets)
{
    constexpr int HANDLERS = 6;
    constexpr int64_t JUMP_MS = 150;    // each call takes this long: a paused process
    constexpr int FIRINGS_ALLOWED = 5000;
    int pipe = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(pipe, 0);
    int firings = 0;
    bool signalled = false;
    bool signalRead = false;
    std::map<int64_t, std::multiset<int>> firedInPass;  // by batch time
    std::vector<std::unique_ptr<Handler>> handlers;
    for (int k = 0; k < HANDLERS; ++k)
    {
        handlers.push_back(std::make_unique<Handler>(&reactor, [&, k] {
            firedInPass[reactor.Now()].insert(k);
            g_Ms += JUMP_MS;
            if (!signalled)
            {
                uint64_t one = 1;
                EXPECT_EQ(write(pipe, &one, sizeof(one)), static_cast<ssize_t>(sizeof(one)));
                signalled = true;
            }
            if (++firings >= FIRINGS_ALLOWED)
                return;  // the loop never came back: let it go, and fail below
            // From the batch's start (k 0) to the present (the last), and the drain's
            // "now + 100 ms", which a 150 ms batch leaves in the past.
            int64_t span = g_Ms - reactor.Now();
            int64_t due = k == HANDLERS - 1 ? reactor.Now() + 100 : reactor.Now() + span * k / (HANDLERS - 2);
            reactor.SetDeadline(handlers[static_cast<size_t>(k)].get(), due);
        }));
        reactor.SetDeadline(handlers.back().get(), g_Ms - k);
    }
    Handler reader(&reactor, [] {}, [&](uint32_t) {
        uint64_t value = 0;
        EXPECT_EQ(read(pipe, &value, sizeof(value)), static_cast<ssize_t>(sizeof(value)));
        signalRead = true;
        reactor.Stop();
    });
    ASSERT_TRUE(reactor.Add(pipe, EPOLLIN, &reader));

    reactor.Run();

    EXPECT_TRUE(signalRead);
    EXPECT_LT(firings, FIRINGS_ALLOWED) << "the deadline pass kept the loop from its sockets";
    EXPECT_LE(firedInPass.size(), 2u) << "the signal waited for more than the pass after its own";
    for (const auto& pass : firedInPass)
    {
        for (int k = 0; k < HANDLERS; ++k)
            EXPECT_LE(pass.second.count(k), 1u) << "handler " << k << " fired twice in the pass at " << pass.first;
    }
    reactor.Remove(pipe);
    close(pipe);
}
