// Bounded set-up and silent pairs: a way to the target that never completes (a TLS target that
// never answers the ClientHello, a host whose listen queue is full and never accepts, a proxy
// that never answers) ends at ConnectTimeout with its line, its event and the failed counter,
// and the next client is served; ConnectTimeout 0 waits on. A connected pair that moves no byte
// ends at IdleTimeout; one that trickles does not.

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "support/FaultFixture.h"
#include "support/FaultProxy.h"
#include "support/StalledForwarder.h"

using namespace testsupport;
using Clock = std::chrono::steady_clock;

namespace
{

// The limit the tests set, and a bound for its expiry far above it, for loaded machines.
const int kConnectTimeoutS = 1;
const auto kLateBound = std::chrono::seconds(15);

bool StillOpen(int fd)
{
    pollfd ready{fd, POLLIN, 0};
    return poll(&ready, 1, 0) == 0;
}

enum Stall
{
    STALL_SILENT_TARGET,  // the TLS target reads the ClientHello and never answers
    STALL_FULL_BACKLOG,   // the target's address is a listener whose queue is full
    STALL_SILENT_PROXY    // the HTTP proxy takes the CONNECT request and never answers
};

struct StalledWay
{
    const char* name;
    Stall stall;
};

void PrintTo(const StalledWay& row, std::ostream* out)
{
    *out << row.name;
}

class ConnectTimeouts : public FaultFixture, public ::testing::WithParamInterface<StalledWay>
{
};

TEST_P(ConnectTimeouts, EndTheClientWithLineEventAndCounterAndServeTheNext)
{
    const Stall stall = GetParam().stall;
    std::unique_ptr<StalledForwarder> forwarder;
    std::unique_ptr<FaultProxy> proxy;
    unsigned short targetPort = target->Port();
    std::string lines = "ConnectTimeout " + std::to_string(kConnectTimeoutS) + "\n";
    std::string expected = "Timed out connecting to 127.0.0.1:";
    if (stall == STALL_SILENT_TARGET)
        target->FailHandshakes({FaultTarget::HANDSHAKE_SILENT});
    if (stall == STALL_FULL_BACKLOG)
    {
        forwarder = std::make_unique<StalledForwarder>(target->Port());
        ASSERT_TRUE(forwarder->Stalled()) << "the listen queue never filled";
        targetPort = forwarder->Port();
    }
    expected += std::to_string(targetPort);
    if (stall == STALL_SILENT_PROXY)
    {
        proxy = std::make_unique<FaultProxy>(target->Port());
        proxy->FailNext({FaultProxy::ANSWER_SILENCE});
        lines += HttpProxyLines(proxy->Port());
        expected += " through 127.0.0.1:" + std::to_string(proxy->Port());
    }
    expected += " after " + std::to_string(kConnectTimeoutS) + " s";
    daemon.ExpectError(expected);
    ASSERT_TRUE(daemon.Start(DaemonConfig(targetPort, lines)));

    auto start = Clock::now();
    int client = ConnectThrough(daemon.ListenPort(), "ECHO\n");
    ASSERT_GE(client, 0);
    std::string event;
    std::string log;
    ASSERT_NO_FATAL_FAILURE(ExpectDroppedClient(daemon, client, targetPort, &event, &log, expected));
    auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(kConnectTimeoutS * 1000 - 100));
    EXPECT_LT(waited, kLateBound);
    EXPECT_EQ(CountLinesWith(log, "ERR  " + expected), 1u) << log;

    // The stall was for one connection only; the next is served along the same way.
    if (forwarder)
        forwarder->Open();
    EXPECT_TRUE(EchoThrough(daemon.ListenPort(), 64 << 10));
    StatusReport report = daemon.WaitForStatus([](const StatusReport& r) { return r.total == 2 && r.open == 0; });
    EXPECT_EQ(report.failed, 1u) << report.raw;
    EXPECT_EQ(report.total, 2u) << report.raw;
    EXPECT_EQ(CountLinesWith(daemon.Log(), "Timed out connecting"), 2u) << "one error line and one event";
}

INSTANTIATE_TEST_SUITE_P(Ways, ConnectTimeouts,
                         ::testing::Values(StalledWay{"SilentTlsTarget", STALL_SILENT_TARGET},
                                           StalledWay{"FullListenQueue", STALL_FULL_BACKLOG},
                                           StalledWay{"SilentProxy", STALL_SILENT_PROXY}),
                         [](const ::testing::TestParamInfo<StalledWay>& info) { return info.param.name; });

using Timeouts = FaultFixture;

TEST_F(Timeouts, ConnectTimeoutZeroWaitsForTheTargetAsLongAsTheClientDoes)
{
    target->FailHandshakes({FaultTarget::HANDSHAKE_SILENT});
    ASSERT_TRUE(StartDaemon("ConnectTimeout 0\n"));
    // Nothing buffered for the target, so the client's close ends the pair at once.
    int client = ConnectLoopback(daemon.ListenPort());
    ASSERT_GE(client, 0);
    // Three times the limit the other tests use: the pair is still waiting for the handshake.
    std::this_thread::sleep_for(std::chrono::seconds(3 * kConnectTimeoutS));
    EXPECT_TRUE(StillOpen(client));
    StatusReport report = daemon.WaitForStatus([](const StatusReport& r) { return r.total == 1; });
    EXPECT_EQ(report.failed, 0u) << report.raw;
    EXPECT_EQ(report.open, 0u) << report.raw;
    close(client);
    daemon.WaitForStatus([](const StatusReport& r) { return r.failed == 1; });
    EXPECT_EQ(CountLinesWith(daemon.Log(), "Timed out"), 0u) << daemon.Log();
}

TEST_F(Timeouts, IdlePairEndsAndTricklingPairLives)
{
    const int idleS = 2;
    ASSERT_TRUE(StartDaemon("IdleTimeout " + std::to_string(idleS) + "\n"));
    int idle = ConnectThrough(daemon.ListenPort(), "ECHO\n");
    int trickling = ConnectThrough(daemon.ListenPort(), "ECHO\n");
    ASSERT_GE(idle, 0);
    ASSERT_GE(trickling, 0);
    // Both connected: one exchange each, then the idle one says nothing more.
    ASSERT_EQ(Converse(idle, 16, 16).received, 16u);
    auto idleSince = Clock::now();
    // A few bytes every half second for well past the idle limit.
    size_t echoed = 0;
    for (int i = 0; i < 3 * idleS * 2; ++i)
    {
        echoed += Converse(trickling, 4, 4, std::chrono::seconds(10)).received;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_EQ(echoed, 4u * 3 * idleS * 2);
    EXPECT_TRUE(StillOpen(trickling)) << daemon.Log();
    EXPECT_FALSE(StillOpen(idle)) << "the idle pair is still open";
    EXPECT_EQ(RecvUntilClose(idle, 1000), "");
    EXPECT_GE(Clock::now() - idleSince, std::chrono::seconds(idleS));

    std::string expected = "Info Closing idle connection 127.0.0.1:" + std::to_string(LocalPort(idle)) +
                           " <> 127.0.0.1:" + std::to_string(target->Port()) + ", idle for " +
                           std::to_string(idleS) + " s";
    std::string log = daemon.Log();
    EXPECT_EQ(CountLinesWith(log, expected), 1u) << log;
    EXPECT_EQ(CountLinesWith(log, "Closing idle connection"), 1u) << log;
    EXPECT_EQ(CountLinesWith(log, EventLine("disconnect", LocalPort(idle), target->Port(), "")), 1u) << log;
    close(idle);
    close(trickling);
    ExpectEveryPairEndedWell(daemon, 2);
}

}  // namespace
