// SIGTERM drains: no new client is taken while the open pairs go on, the process ends with 0
// once they have ended, and at the drain limit the rest end in order, never with a reset.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "support/DaemonFixture.h"
#include "support/FaultFixture.h"
#include "support/TestSupport.h"

using namespace testsupport;

namespace
{

using Drain = FaultFixture;

TEST_F(Drain, OpenPairGoesOnNoNewClientIsTakenAndTheProcessEndsWithIt)
{
    ASSERT_TRUE(StartDaemon("DrainTimeout 60\n"));
    int open = ConnectThrough(daemon.ListenPort(), "ECHO\n");
    ASSERT_GE(open, 0);
    ASSERT_EQ(Converse(open, 16, 16).received, 16u);

    ASSERT_TRUE(daemon.Process().Signal(SIGTERM));
    ASSERT_TRUE(daemon.WaitForLog("Draining 1 connection for at most 60 s")) << daemon.Log();
    EXPECT_TRUE(WaitFor([&] { return ConnectLoopback(daemon.ListenPort(), 500) < 0; }))
        << "the listening socket still takes clients";
    // The pair relays on, and the status port still answers.
    EXPECT_EQ(Converse(open, 4096, 4096).received, 4096u);
    StatusReport report = ReadStatusReport(daemon.StatusPort());
    EXPECT_EQ(report.open, 1u) << report.raw;
    EXPECT_TRUE(daemon.Process().IsRunning());

    close(open);
    EXPECT_TRUE(daemon.WaitForExit("SIGTERM"));
}

// At the limit a pair that never ends is ended in order: its client sees the end of the stream.
// A second SIGTERM ends everything at once.
TEST_F(Drain, LimitOrSecondSignalEndsThePairsInOrder)
{
    struct Row
    {
        const char* name;
        const char* limit;
        bool secondSignal;
    };
    for (const Row& row : {Row{"at the limit", "DrainTimeout 2\n", false}, Row{"second SIGTERM", "", true}})
    {
        SCOPED_TRACE(row.name);
        DaemonFixture& fixture = daemon;
        ASSERT_TRUE(StartDaemon(row.limit));
        int open = ConnectThrough(fixture.ListenPort(), "ECHO\n");
        ASSERT_GE(open, 0);
        ASSERT_EQ(Converse(open, 16, 16).received, 16u);
        auto begin = std::chrono::steady_clock::now();
        ASSERT_TRUE(fixture.Process().Signal(SIGTERM));
        if (row.secondSignal)
        {
            ASSERT_TRUE(fixture.WaitForLog("Draining 1 connection "));
            ASSERT_TRUE(fixture.Process().Signal(SIGTERM));
            EXPECT_TRUE(fixture.WaitForExit("a second SIGTERM"));
            EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
            close(open);
            continue;
        }
        ReceivedStream rest = ReceiveToEnd(open, 20000);
        EXPECT_EQ(rest.end, "eof") << "the client's stream did not end in order";
        EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1500));
        close(open);
        EXPECT_TRUE(fixture.WaitForExit("SIGTERM"));
        std::string log = fixture.Log();
        EXPECT_EQ(CountLinesWith(log, "Ending the 1 connections still open after 2 s"), 1u) << log;
        EXPECT_EQ(CountLinesWith(log, "at the end of the drain"), 1u) << log;
    }
}

}  // namespace
