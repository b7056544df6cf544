// LeakSanitizer on the daemon itself (sanitizer build only). Connections that ended, however
// they ended, and pairs still open at SIGINT, which the daemon closes and frees as it stops,
// must leave nothing behind at exit.

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "support/FaultFixture.h"
#include "support/FaultProxy.h"

using namespace testsupport;

namespace
{

// Leak detection on for the daemons these tests start, whatever the caller's options say;
// the test program's own runtime has read its options already.
class LeakDetectionOn
{
public:
    LeakDetectionOn()
    {
        const char* current = getenv("ASAN_OPTIONS");
        hadOptions = current != nullptr;
        previous = hadOptions ? current : "";
        setenv("ASAN_OPTIONS", (previous.empty() ? "" : previous + ":").append("detect_leaks=1").c_str(), 1);
    }
    ~LeakDetectionOn()
    {
        if (hadOptions)
            setenv("ASAN_OPTIONS", previous.c_str(), 1);
        else
            unsetenv("ASAN_OPTIONS");
    }
    LeakDetectionOn(const LeakDetectionOn&) = delete;
    LeakDetectionOn& operator=(const LeakDetectionOn&) = delete;

private:
    bool hadOptions;
    std::string previous;
};

class DaemonLeaks : public FaultFixture
{
protected:
    void SetUp() override
    {
        if (!kSanitizedBuild)
            GTEST_SKIP() << "LeakSanitizer runs in the sanitizer build only";
        FaultFixture::SetUp();
    }

    LeakDetectionOn leakDetection;
};

// Where the pair open at SIGINT stands.
enum EOpenPair
{
    PAIR_RELAYING,               // straight to the target
    PAIR_RELAYING_THROUGH_PROXY, // its tunnel stood and its client is gone
    PAIR_OPENING_TUNNEL          // the proxy accepted but never reads the request
};

std::string PairName(EOpenPair pair)
{
    switch (pair)
    {
    case PAIR_RELAYING: return "Relaying";
    case PAIR_RELAYING_THROUGH_PROXY: return "RelayingThroughProxy";
    case PAIR_OPENING_TUNNEL: return "OpeningTunnel";
    }
    return "Unknown";
}

void PrintTo(EOpenPair pair, std::ostream* out)
{
    *out << PairName(pair);
}

class DaemonLeaksAtInterrupt : public DaemonLeaks, public ::testing::WithParamInterface<EOpenPair>
{
};

TEST_P(DaemonLeaksAtInterrupt, OpenPairIsFreedAndLeaksNothing)
{
    FaultProxy proxy(target->Port());
    LoopbackListener silentProxy;
    unsigned short proxyPort = GetParam() == PAIR_OPENING_TUNNEL ? silentProxy.port : proxy.Port();
    ASSERT_TRUE(StartDaemon(GetParam() == PAIR_RELAYING ? "" : HttpProxyLines(proxyPort)));
    int client = -1;
    int tunnel = -1;
    if (GetParam() == PAIR_OPENING_TUNNEL)
    {
        client = ConnectLoopback(daemon.ListenPort());
        ASSERT_GE(client, 0);
        tunnel = silentProxy.Accept();
        ASSERT_GE(tunnel, 0) << "the tunnel's connect never reached the proxy";
    }
    else
    {
        client = ConnectThrough(daemon.ListenPort(), "ECHO\n");
        ASSERT_GE(client, 0);
        ASSERT_EQ(Converse(client, 100, 100).received, 100u);
    }
    StatusReport report = daemon.WaitForStatus([](const StatusReport& r) { return r.total == 1; });
    ASSERT_EQ(report.total, 1u) << report.raw;
    EXPECT_EQ(report.open, GetParam() == PAIR_OPENING_TUNNEL ? 0u : 1u) << report.raw;
    EXPECT_EQ(report.failed, 0u) << report.raw;

    // The exit status and the log are the fixture's own checks: a leak report fails both.
    EXPECT_TRUE(daemon.Stop());
    EXPECT_EQ(SanitizerReports(daemon.ReportFolder()), "");
    EXPECT_TRUE(PeerEnds(client, 10000)) << "the client outlived the daemon";
    close(client);
    if (tunnel >= 0)
        close(tunnel);
}

INSTANTIATE_TEST_SUITE_P(Pairs, DaemonLeaksAtInterrupt,
                         ::testing::Values(PAIR_RELAYING, PAIR_RELAYING_THROUGH_PROXY, PAIR_OPENING_TUNNEL),
                         [](const ::testing::TestParamInfo<EOpenPair>& info) { return PairName(info.param); });

TEST_F(DaemonLeaks, ConnectionsThatEndedLeaveNothingBehind)
{
    // Every way a connection can end, one after the other, through a CONNECT proxy so that the
    // tunnel client is covered too.
    FaultProxy proxy(target->Port());
    proxy.FailNext({FaultProxy::ANSWER_GARBAGE, FaultProxy::ANSWER_CUT});
    daemon.ExpectError("Error in connection with 127.0.0.1:");
    daemon.ExpectError("Error while connecting to 127.0.0.1:");
    daemon.ExpectError("Read failed fd ");
    daemon.ExpectError("Write failed fd ");
    ASSERT_TRUE(StartDaemon(HttpProxyLines(proxy.Port())));

    for (int i = 0; i < 2; ++i)
    {
        int refused = ConnectThrough(daemon.ListenPort(), "ECHO\n");
        ASSERT_GE(refused, 0);
        EXPECT_EQ(RecvUntilClose(refused, 20000), "") << "proxy fault " << i;
        close(refused);
    }
    target->FailHandshakes({FaultTarget::HANDSHAKE_GARBAGE});
    int broken = ConnectThrough(daemon.ListenPort(), "ECHO\n");
    ASSERT_GE(broken, 0);
    EXPECT_EQ(RecvUntilClose(broken, 20000), "");
    close(broken);

    EXPECT_TRUE(EchoThrough(daemon.ListenPort(), 1 << 20));
    int reset = ConnectThrough(daemon.ListenPort(), "ECHO\n");
    ASSERT_GE(reset, 0);
    EXPECT_GE(Converse(reset, 256 << 10, 16 << 10).received, size_t(16) << 10);
    ResetClose(reset);
    int resetByTarget = ConnectThrough(daemon.ListenPort(), "RESET 32768\n");
    ASSERT_GE(resetByTarget, 0);
    EXPECT_TRUE(Converse(resetByTarget, 256 << 10, 256 << 10).ended);
    close(resetByTarget);
    int flooded = ConnectThrough(daemon.ListenPort(), "FLOOD\n");
    ASSERT_GE(flooded, 0);
    ASSERT_TRUE(WaitFor([&] { return target->Flooded() > (size_t(1) << 20); }));
    close(flooded);
    // A client that leaves before the handshake has ended, with nothing for the target.
    target->FailHandshakes({FaultTarget::HANDSHAKE_CLOSE});
    int early = ConnectLoopback(daemon.ListenPort());
    ASSERT_GE(early, 0);
    close(early);

    // Four pairs connected and four never did; each of them must have ended before SIGINT.
    StatusReport report = daemon.WaitForStatus(
        [](const StatusReport& r) { return r.total == 8 && r.open == 0 && r.failed == 4; });
    EXPECT_EQ(report.open, 0u) << report.raw;
    EXPECT_EQ(report.failed, 4u) << report.raw;
    EXPECT_EQ(report.total, 8u) << report.raw;
    EXPECT_TRUE(daemon.Stop());
}

}  // namespace
