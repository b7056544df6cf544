// The daemon's signals as requests on the loop's thread: which action each one starts, and how
// they combine when several arrive before the loop reads the pipe.

#include "lifecycle/SignalPipe.h"

#include <signal.h>
#include <sys/epoll.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reactor/DeadlineTimer.h"

namespace
{

struct SignalRow
{
    const char* name;
    std::vector<int> signals;  // raised in this order before the pipe is read
    bool withDrain;            // OnDrain given
    int reloads;
    int drains;
    int takeovers;
};

void PrintTo(const SignalRow& row, std::ostream* out)
{
    *out << row.name;
}

class SignalRequests : public ::testing::TestWithParam<SignalRow>
{
};

TEST_P(SignalRequests, StartTheirActionsOnTheLoopsThread)
{
    const SignalRow& row = GetParam();
    CNetworkReactor reactor;
    ASSERT_TRUE(reactor.Init());
    CSignalPipe pipe(&reactor);
    ASSERT_TRUE(pipe.Install());
    int reloads = 0;
    int drains = 0;
    int takeovers = 0;
    pipe.OnReload([&] { ++reloads; });
    pipe.OnTakeover([&] { ++takeovers; });
    if (row.withDrain)
        pipe.OnDrain([&] { ++drains; });
    for (int number : row.signals)
        ASSERT_EQ(raise(number), 0);
    // Nothing happens inside a handler.
    EXPECT_EQ(reloads + drains + takeovers, 0);
    pipe.OnEvents(EPOLLIN);
    EXPECT_EQ(reloads, row.reloads);
    EXPECT_EQ(drains, row.drains);
    EXPECT_EQ(takeovers, row.takeovers);
    // The pipe was read to its end: nothing is started twice.
    pipe.OnEvents(EPOLLIN);
    EXPECT_EQ(reloads + drains + takeovers, row.reloads + row.drains + row.takeovers);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, SignalRequests,
    ::testing::Values(SignalRow{"HangUpReloads", {SIGHUP, SIGHUP}, true, 1, 0, 0},
                      SignalRow{"ReopenIsNoReload", {SIGUSR1}, true, 0, 0, 0},
                      SignalRow{"EachTerminateDrains", {SIGTERM, SIGTERM}, true, 0, 2, 0},
                      SignalRow{"UserTwoTakesOver", {SIGUSR2}, true, 0, 0, 1},
                      SignalRow{"ReloadComesBeforeTakeover", {SIGUSR2, SIGHUP}, true, 1, 0, 1},
                      SignalRow{"DrainWinsOverTakeover", {SIGUSR2, SIGTERM}, true, 0, 1, 0},
                      SignalRow{"StopWinsOverDrainAndTakeover", {SIGTERM, SIGUSR2, SIGINT}, true, 0, 0, 0},
                      SignalRow{"TerminateWithoutDrainStops", {SIGTERM}, false, 0, 0, 0}),
    [](const ::testing::TestParamInfo<SignalRow>& info) { return std::string(info.param.name); });

// A stop that comes before the loop starts (which sets its run flag again) is not lost: the loop
// finds the byte at its first wait. The guard only bounds a failing test.
TEST(SignalPipe, StopBeforeTheLoopStartsEndsTheLoop)
{
    for (bool withDrain : {false, true})
    {
        CNetworkReactor reactor;
        ASSERT_TRUE(reactor.Init());
        CSignalPipe pipe(&reactor);
        ASSERT_TRUE(pipe.Install());
        if (withDrain)
        {
            pipe.OnDrain([] { FAIL() << "a stop ends the loop without draining"; });
        }
        bool guardFired = false;
        CDeadlineTimer guard(&reactor, [&] {
            guardFired = true;
            reactor.Stop();
        });
        guard.ArmIn(30000);
        ASSERT_EQ(raise(withDrain ? SIGINT : SIGTERM), 0);
        if (withDrain)
        {
            ASSERT_EQ(raise(SIGTERM), 0);
        }
        reactor.Run();
        EXPECT_FALSE(guardFired) << (withDrain ? "SIGINT" : "SIGTERM without a drain");
    }
}

}  // namespace
