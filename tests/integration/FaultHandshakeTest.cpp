// Targets and HTTP proxies that break the way to the target: a TLS target that answers the
// ClientHello with plain text or closes during the handshake, a proxy that answers garbage,
// stops half-way through its status line, or closes without a word. Each client ends without a
// byte, with the "error" event and the failed counter, and the next client is served.

#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "support/FaultFixture.h"
#include "support/FaultProxy.h"

using namespace testsupport;

namespace
{

struct BrokenWay
{
    const char* name;
    int targetFault;  // a FaultTarget::Handshake, or -1
    int proxyFault;   // a FaultProxy::Answer, or -1; with -1 no proxy stands in the way
    const char* error;    // what the daemon's error line says
    const char* logged;   // the text the log carries for it, line feeds included, or null
};

// Test listings (and ctest's names) show the row's name rather than its bytes.
void PrintTo(const BrokenWay& row, std::ostream* out)
{
    *out << row.name;
}

class FaultHandshakes : public FaultFixture, public ::testing::WithParamInterface<BrokenWay>
{
};

TEST_P(FaultHandshakes, EndTheClientWithAnErrorEventAndServeTheNext)
{
    const BrokenWay& way = GetParam();
    std::unique_ptr<FaultProxy> proxy;
    std::string proxyLines;
    if (way.proxyFault >= 0)
    {
        proxy = std::make_unique<FaultProxy>(target->Port());
        proxy->FailNext({static_cast<FaultProxy::Answer>(way.proxyFault)});
        proxyLines = HttpProxyLines(proxy->Port());
    }
    if (way.targetFault >= 0)
        target->FailHandshakes({static_cast<FaultTarget::Handshake>(way.targetFault)});
    daemon.ExpectError(way.error);
    ASSERT_TRUE(StartDaemon(proxyLines));

    // The client has sent its request before the way to the target breaks.
    int client = ConnectThrough(daemon.ListenPort(), "ECHO\n");
    ASSERT_GE(client, 0);
    std::string event;
    std::string log;
    ASSERT_NO_FATAL_FAILURE(ExpectDroppedClient(daemon, client, target->Port(), &event, &log));
    EXPECT_EQ(CountLinesWith(log, way.error), 1u) << log;
    if (way.logged != nullptr)
    {
        EXPECT_NE(log.find(way.logged), std::string::npos) << log;
    }
    EXPECT_EQ(target->Handshakes(), 0);

    // The fault was for one connection only; the next goes through.
    EXPECT_TRUE(EchoThrough(daemon.ListenPort(), 256 << 10));
    StatusReport report = daemon.WaitForStatus([](const StatusReport& r) { return r.total == 2 && r.open == 0; });
    EXPECT_EQ(report.open, 0u) << report.raw;
    EXPECT_EQ(report.failed, 1u) << report.raw;
    EXPECT_EQ(report.total, 2u) << report.raw;
    EXPECT_EQ(target->Handshakes(), 1);
    if (proxy)
    {
        EXPECT_EQ(proxy->Tunnels(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, FaultHandshakes,
    ::testing::Values(
        BrokenWay{"TargetAnswersPlainText", FaultTarget::HANDSHAKE_GARBAGE, -1,
                  "SSL routines::wrong version number", nullptr},
        BrokenWay{"TargetClosesInHandshake", FaultTarget::HANDSHAKE_CLOSE, -1,
                  "SSL routines::unexpected eof while reading", nullptr},
        BrokenWay{"ProxyAnswersGarbage", -1, FaultProxy::ANSWER_GARBAGE,
                  "Error connecting to HTTP proxy: Unexpected HTTP response:",
                  "Unexpected HTTP response:\n---\nSSH-2.0-not-a-proxy\\r\\n\\r\\n\n---\n"},
        BrokenWay{"ProxyStopsInStatusLine", -1, FaultProxy::ANSWER_CUT,
                  "Error connecting to HTTP proxy: HTTP proxy closed the connection before the response was complete:",
                  "complete:\n---\nHTTP/1.1 200 Conn\n---\n"},
        BrokenWay{"ProxyClosesSilently", -1, FaultProxy::ANSWER_NOTHING,
                  "Error connecting to HTTP proxy: HTTP proxy closed the connection before the response was complete:",
                  "complete:\n---\n\n---\n"}),
    [](const ::testing::TestParamInfo<BrokenWay>& info) { return info.param.name; });

}  // namespace
