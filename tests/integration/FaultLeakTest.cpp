// LeakSanitizer on the daemon itself (sanitizer build only). Connections that ended, however
// they ended, must leave nothing behind at exit. A pair still relaying at SIGINT ends with the
// process and is reported as a leak by design: that report is the proof that the check is
// really running in the daemon, after it dropped its privileges.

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

TEST_F(DaemonLeaks, PairStillOpenAtInterruptIsReported)
{
    ASSERT_TRUE(StartDaemon());
    int client = ConnectThrough(daemon.ListenPort(), "ECHO\n");
    ASSERT_GE(client, 0);
    ASSERT_EQ(Converse(client, 100, 100).received, 100u);

    // The report makes the exit status and the log fail the fixture's own checks.
    EXPECT_FALSE(daemon.Stop()) << "a pair relaying at SIGINT went unreported";
    std::string reports = SanitizerReports(daemon.ReportFolder());
    EXPECT_NE(reports.find("ERROR: LeakSanitizer: detected memory leaks"), std::string::npos) << reports;
    EXPECT_NE(reports.find("CProxyManager::Accept"), std::string::npos) << "the leak should be the pair:\n" << reports;
    close(client);
}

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
