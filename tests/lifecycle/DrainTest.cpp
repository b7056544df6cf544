// The drain's decisions over a real relay with pairs on loopback. The reactor's clock is moved by
// hand, one step per tick of the driver (a jump inside that tick's batch), so the limit, the
// checks and the linger limits fall at known times however slow the machine is.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lifecycle/Drain.h"
#include "socketop/LingerSet.h"
#include "support/RelayFixture.h"
#include "support/StalledForwarder.h"

using namespace testsupport;

namespace
{
int64_t g_Ms = 0;
int64_t HandClock()
{
    return g_Ms;
}

constexpr uint32_t LIMIT_S = 5;
constexpr int64_t LIMIT_MS = int64_t{LIMIT_S} * 1000;
constexpr int64_t STEP_MS = 50;  // divides CHECK_MS: every check falls on a batch of its own
constexpr int64_t LAST_MS = CLingerSet::LINGER_DELIVERY_MS + CDrain::CHECK_MS;  // after the limit
constexpr int MAX_TICKS = 3000;  // far more than the longest drain here takes in steps

std::string DrainingLine(size_t pairs)
{
    return "Info Draining " + std::to_string(pairs) + (pairs == 1 ? " connection" : " connections") +
           " for at most " + std::to_string(LIMIT_S) + " s; no new client is taken";
}

std::string EndingLine(size_t pairs)
{
    return "Info Ending the " + std::to_string(pairs) + " connections still open after " + std::to_string(LIMIT_S) +
           " s";
}

// A relay with a drain over it, on a reactor whose clock only the test moves. One per case: a
// drain's listener does not come back.
class DrainBench
{
public:
    DrainBench()
        : relay((g_Ms = 1000000, false), HandClock),
          drain(relay.driver.Reactor(), &relay.service, LIMIT_S),
          begin(relay.driver.Reactor(), [this] {
              beganMs = Now();
              drain.Begin(false);
          })
    {
    }

    // The relay started and count pairs connected, their targets accepted.
    std::vector<RelayHarness::Pair> Start(size_t count)
    {
        std::vector<RelayHarness::Pair> pairs;
        EXPECT_TRUE(relay.Start());
        for (size_t i = 0; i < count; ++i)
        {
            pairs.push_back(relay.Connect());
            EXPECT_GE(pairs.back().target.fd, 0);
        }
        return pairs;
    }

    // Begin runs inside the loop, after the next batch, as the signal pipe calls it.
    void PostBegin() { begin.Post(); }

    // Runs the loop, calling step on every tick, until the drain stops it (true) or until holds
    // or MAX_TICKS pass (false).
    bool Run(const std::function<void()>& step, const std::function<bool()>& until = nullptr)
    {
        int ticks = 0;
        relay.RunUntil(
            [&] {
                step();
                return ++ticks > MAX_TICKS || (until && until());
            },
            std::chrono::seconds(120));
        return relay.driver.StoppedFromInside();
    }

    // Moves the clock a step on every tick once Begin has run, up to capMs.
    std::function<void()> Steps(int64_t capMs = INT64_MAX)
    {
        return [this, capMs] {
            if (beganMs >= 0)
                g_Ms = std::min(g_Ms + STEP_MS, capMs);
        };
    }

    int64_t Now() { return relay.driver.Reactor()->Now(); }
    bool RanUntil(int64_t atMs)
    {
        return beganMs >= 0 && Now() >= atMs;
    }

    RelayHarness relay;
    CDrain drain;
    CPostedTask begin;
    int64_t beganMs = -1;
};

// Moves every peer's bytes and closes a peer once it has seen the end of its stream, as a
// client or target that ends in order does.
void PumpAndAnswerEnds(std::vector<RelayHarness::Pair>& pairs)
{
    for (RelayHarness::Pair& pair : pairs)
        for (Peer* peer : {&pair.client, &pair.target})
            if (peer->fd >= 0 && peer->Pump().ended)
                peer->Close();
}

void CloseAll(std::vector<RelayHarness::Pair>& pairs)
{
    for (RelayHarness::Pair& pair : pairs)
    {
        pair.client.Close();
        pair.target.Close();
    }
}

// Both ways through every pair.
bool RelayedBothWays(RelayHarness& relay, std::vector<RelayHarness::Pair>& pairs)
{
    for (RelayHarness::Pair& pair : pairs)
    {
        pair.client.Queue("still relayed");
        pair.target.Queue("and answered");
    }
    return relay.RunUntil([&] {
        bool all = true;
        for (RelayHarness::Pair& pair : pairs)
            all = Exchanged(pair.client, "and answered", pair.target, "still relayed") && all;
        return all;
    });
}
}  // namespace

// Before the limit the pairs relay on and no client is taken; the loop stops at the first check
// after the last pair and its sockets have gone, and nothing is ended by force. Without pairs
// it stops in the batch of Begin.
TEST(DrainDecisions, BeginTakesNoMoreClientsAndTheLoopStopsOnceNothingIsLeft)
{
    for (size_t count : {0u, 1u, 2u})
    {
        SCOPED_TRACE(count);
        DrainBench bench;
        std::vector<RelayHarness::Pair> pairs = bench.Start(count);
        bench.PostBegin();
        int64_t halfMs = 0;
        bool stopped = bench.Run(bench.Steps(), [&] {
            halfMs = bench.beganMs + LIMIT_MS / 2;
            return bench.RanUntil(halfMs);
        });
        EXPECT_TRUE(InOrder(bench.relay.log.Tagged(), {DrainingLine(count)}));
        EXPECT_LT(ConnectLoopback(bench.relay.relayPort, 1000), 0) << "a client was taken while draining";
        if (count == 0)
        {
            EXPECT_TRUE(stopped);
            EXPECT_EQ(bench.beganMs, bench.Now());
            continue;
        }
        EXPECT_FALSE(stopped) << "stopped with pairs open, at " << bench.Now() - bench.beganMs << " ms";
        EXPECT_TRUE(RelayedBothWays(bench.relay, pairs));
        // The peers end: the loop stops at the first check after the pairs and sockets have gone.
        CloseAll(pairs);
        int64_t drainedMs = -1;
        EXPECT_TRUE(bench.Run([&] {
            if (drainedMs < 0 && bench.relay.service.Drained())
                drainedMs = g_Ms;
            if (drainedMs >= 0 || g_Ms + STEP_MS < bench.beganMs + LIMIT_MS)
                g_Ms += STEP_MS;
        }));
        EXPECT_GE(drainedMs, halfMs) << "the loop stopped before the pairs had gone";
        EXPECT_LE(bench.Now(), drainedMs + CDrain::CHECK_MS + STEP_MS);
        EXPECT_EQ(0u, bench.relay.log.Count("Ending the"));
    }
}

// At the limit the open pairs are ended in order: what was relayed arrives, then the end of the
// stream, not a reset; the loop stops at the first check after the peers have answered.
TEST(DrainDecisions, AtTheLimitTheOpenPairsEndInOrder)
{
    DrainBench bench;
    std::vector<RelayHarness::Pair> pairs = bench.Start(2);
    bench.PostBegin();
    int64_t firstEndMs = -1;
    for (RelayHarness::Pair& pair : pairs)
        pair.target.Queue(PatternBytes(100000, 7));
    EXPECT_TRUE(bench.Run(
        [&] {
            bench.Steps()();
            PumpAndAnswerEnds(pairs);
            for (RelayHarness::Pair& pair : pairs)
                if (firstEndMs < 0 && pair.client.ended)
                    firstEndMs = bench.Now();
        }));
    EXPECT_GE(firstEndMs, bench.beganMs + LIMIT_MS) << "a pair was ended before the limit";
    for (RelayHarness::Pair& pair : pairs)
    {
        EXPECT_EQ(PatternBytes(100000, 7), pair.client.received);
        EXPECT_EQ(0, pair.client.error);
        EXPECT_EQ(0, pair.target.error);
        EXPECT_TRUE(pair.target.ended);
    }
    EXPECT_TRUE(InOrder(bench.relay.log.Tagged(), {DrainingLine(2), EndingLine(2)}));
    EXPECT_EQ(1u, bench.relay.log.Count("Ending the"));
    EXPECT_TRUE(bench.relay.service.Drained());
    EXPECT_LE(bench.Now(), bench.beganMs + LIMIT_MS + 2 * CDrain::CHECK_MS);
}

// A client already on its way at the limit (trying a silent address first) makes its pair
// later; that pair is ended too, at the next check. The loop stops LINGER_DELIVERY_MS +
// CHECK_MS after the limit even though the late pair's sockets still linger then.
TEST(DrainDecisions, APairMadeAfterTheLimitEndsTooAndLingeringIsNotWaitedForPastTheLast)
{
    DrainBench bench;
    // The silent address has half the set-up time: the pair is made a little before the last.
    bench.relay.config.limits.connectTimeout = static_cast<uint32_t>((LIMIT_MS + LAST_MS - 2000) * 2 / 1000);
    std::vector<RelayHarness::Pair> pairs = bench.Start(0);
    StalledForwarder silent(bench.relay.targetListener.port);
    ASSERT_TRUE(silent.Stalled());
    bench.relay.targetHost.addresses.insert(bench.relay.targetHost.addresses.begin(),
                                            RelayHarness::Loopback(silent.Port()));
    pairs.push_back(bench.relay.Connect(false));
    ASSERT_GE(pairs[0].client.fd, 0);
    ASSERT_EQ(1u, bench.relay.service.LivePairs());
    bench.PostBegin();
    int64_t madeMs = -1;
    int64_t endedMs = -1;
    EXPECT_TRUE(bench.Run([&] {
        bench.Steps()();
        RelayHarness::Pair& pair = pairs[0];
        if (pair.target.fd < 0 && (pair.target.fd = bench.relay.targetListener.Accept(0)) >= 0)
            madeMs = bench.Now();
        // The peers stay quiet: the pair's sockets linger for LINGER_MS.
        if (pair.target.fd >= 0 && endedMs < 0 && pair.target.Pump().ended && pair.client.Pump().ended)
            endedMs = bench.Now();
    }));
    EXPECT_TRUE(InOrder(bench.relay.log.Tagged(), {DrainingLine(1), EndingLine(1)}));
    EXPECT_GT(madeMs, bench.beganMs + LIMIT_MS);
    EXPECT_GE(endedMs, madeMs);
    EXPECT_LE(endedMs, madeMs + CDrain::CHECK_MS + STEP_MS);
    EXPECT_EQ(0, pairs[0].target.error);
    EXPECT_EQ(bench.beganMs + LIMIT_MS + LAST_MS, bench.Now());
    EXPECT_GT(bench.relay.service.Linger().Count(), 0u);
    CloseAll(pairs);
}

// A second request stops the loop in its own batch, with the pairs still open.
TEST(DrainDecisions, ASecondBeginStopsAtOnce)
{
    DrainBench bench;
    std::vector<RelayHarness::Pair> pairs = bench.Start(1);
    bench.PostBegin();
    EXPECT_FALSE(bench.Run(bench.Steps(), [&] { return bench.RanUntil(bench.beganMs + LIMIT_MS / 2); }));
    int64_t secondMs = -1;
    CPostedTask second(bench.relay.driver.Reactor(), [&] {
        secondMs = bench.Now();
        bench.drain.Begin(false);
    });
    second.Post();
    EXPECT_TRUE(bench.Run(bench.Steps()));
    EXPECT_EQ(secondMs, bench.Now());
    EXPECT_TRUE(InOrder(bench.relay.log.Tagged(),
                        {DrainingLine(1), "Info Second request to stop: ending every connection at once"}));
    EXPECT_EQ(0u, bench.relay.log.Count("Ending the"));
    EXPECT_EQ(1u, bench.relay.service.LivePairs());
    CloseAll(pairs);
}

// The clock jumps far past the limit and the last inside one batch (a paused process): the next
// pass ends every pair once and gives what lingers its time from then, and the drain looks
// again only a check later, not at once and not in a catch-up of checks.
TEST(DrainDecisions, AClockJumpPastTheLimitEndsThePairsInOnePass)
{
    DrainBench bench;
    std::vector<RelayHarness::Pair> pairs = bench.Start(2);
    bench.PostBegin();
    // A check after Begin, the clock jumps inside a tick's batch and then stands still: the pairs
    // end and the peers answer, yet the loop runs on.
    int64_t jumpedMs = -1;
    EXPECT_FALSE(bench.Run(
        [&] {
            if (jumpedMs < 0 && bench.RanUntil(bench.beganMs + CDrain::CHECK_MS))
                jumpedMs = g_Ms += 10 * 3600 * 1000;
            else if (jumpedMs < 0)
                bench.Steps()();
            PumpAndAnswerEnds(pairs);
        },
        [&] { return bench.relay.service.Drained(); }));
    EXPECT_EQ(jumpedMs, bench.Now());
    EXPECT_TRUE(InOrder(bench.relay.log.Tagged(), {DrainingLine(2), EndingLine(2)}));
    EXPECT_EQ(1u, bench.relay.log.Count("Ending the"));
    for (RelayHarness::Pair& pair : pairs)
        EXPECT_EQ(0, pair.client.error);
    // A check later the drain sees that nothing is left.
    g_Ms += CDrain::CHECK_MS;
    EXPECT_TRUE(bench.Run([] {}));
    EXPECT_EQ(jumpedMs + CDrain::CHECK_MS, bench.Now());
}
