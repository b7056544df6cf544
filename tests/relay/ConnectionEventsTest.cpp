// The connection events with plain transports on loopback: the counters, and the events and
// log lines of a pair's life.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reactor/SocketUtils.h"
#include "support/DaemonFixture.h"
#include "support/RelayFixture.h"

using testsupport::EventLine;
using testsupport::Exchanged;
using testsupport::InOrder;
using testsupport::LoopbackEndpoint;
using testsupport::LoopbackListener;
using testsupport::Peer;
using testsupport::RelayHarness;

TEST(ConnectionEvents, CountsAConnectedAndANeverConnectedPairOnceEach)
{
    RelayHarness relay;
    ASSERT_TRUE(relay.Start());

    RelayHarness::Pair connected = relay.Connect();
    ASSERT_GE(connected.target.fd, 0);
    // A plain target side counts as connected as soon as its pair has started.
    EXPECT_EQ(1u, relay.Events().OpenConnections());
    connected.client.Close();
    ASSERT_TRUE(relay.RunUntil([&] { return connected.target.Pump().ended && relay.Events().OpenConnections() == 0; }));

    relay.targetFactory->nextHoldsConnect = true;
    RelayHarness::Pair neverConnected = relay.Connect();
    ASSERT_GE(neverConnected.target.fd, 0);
    const unsigned short neverPort = neverConnected.client.LocalPort();
    EXPECT_EQ(0u, relay.Events().OpenConnections());
    // The client leaves with nothing buffered for the target: the pair stops at once.
    neverConnected.client.Close();
    ASSERT_TRUE(relay.RunUntil([&] { return neverConnected.target.Pump().ended && relay.Events().FailedConnections() > 0; }));

    EXPECT_EQ(0u, relay.Events().OpenConnections());
    EXPECT_EQ(1u, relay.Events().FailedConnections());
    EXPECT_EQ(2u, relay.Events().TotalConnections());
    EXPECT_TRUE(relay.log.Contains(
        EventLine("error", neverPort, relay.targetListener.port, "connection to target failed, connection dropped")));
    EXPECT_EQ(0u, relay.log.Count("EVENT=connect, CLIENT=" + LoopbackEndpoint(neverPort)));
}

// A pair's life in the log, with and without an HTTP proxy in front of the target; the test
// plays the HTTP proxy and grants the tunnel itself.
struct Route
{
    const char* name;
    bool viaHttpProxy;
};

void PrintTo(const Route& row, std::ostream* out)
{
    *out << row.name;
}

class PairLog : public ::testing::TestWithParam<Route>
{
};

TEST_P(PairLog, NamesBothEndsInStartStopAndEvents)
{
    RelayHarness relay;
    LoopbackListener httpProxy;
    CAddress httpProxyAddress = GetParam().viaHttpProxy ? RelayHarness::Loopback(httpProxy.port) : CAddress();
    ASSERT_TRUE(relay.Start("", httpProxyAddress));
    const unsigned short target = relay.targetListener.port;

    RelayHarness::Pair pair = relay.Connect(false);
    ASSERT_GE(pair.client.fd, 0);
    const unsigned short clientPort = pair.client.LocalPort();
    pair.target = Peer((GetParam().viaHttpProxy ? httpProxy : relay.targetListener).Accept());
    ASSERT_GE(pair.target.fd, 0);
    if (GetParam().viaHttpProxy)
    {
        ASSERT_TRUE(relay.RunUntil([&] { return pair.target.Pump().received.find("\r\n\r\n") != std::string::npos; }));
        EXPECT_EQ(0u, pair.target.received.rfind("CONNECT " + LoopbackEndpoint(target) + " HTTP/1.1\r\n", 0))
            << pair.target.received;
        pair.target.received.clear();
        pair.target.Queue("HTTP/1.1 200 Connection established\r\n\r\n");
        // Bytes that follow the answer in the same read would be taken for the proxy's.
        ASSERT_TRUE(relay.RunUntil([&] { return pair.target.Pump().AllSent() && relay.Events().OpenConnections() == 1; }));
    }
    pair.client.Queue("ping");
    pair.target.Queue("pong");
    ASSERT_TRUE(relay.RunUntil([&] { return Exchanged(pair.client, "pong", pair.target, "ping"); }));
    EXPECT_EQ(1u, relay.Events().OpenConnections());
    pair.client.Close();
    ASSERT_TRUE(relay.RunUntil([&] { return pair.target.Pump().ended && relay.Events().OpenConnections() == 0; }));

    std::string description = LoopbackEndpoint(clientPort);
    if (GetParam().viaHttpProxy)
        description += " <> (HTTP proxy: " + LoopbackEndpoint(httpProxy.port) + ")";
    description += " <> " + LoopbackEndpoint(target);
    EXPECT_TRUE(InOrder(relay.log.Tagged(), {"Info New connection from " + LoopbackEndpoint(clientPort),
                                             "Info Starting proxy " + description,
                                             EventLine("connect", clientPort, target, ""),
                                             "Info Stopping proxy " + description,
                                             EventLine("disconnect", clientPort, target, "")}))
        << relay.log.Raw();
    EXPECT_EQ(1u, relay.log.Count("Starting proxy "));
    EXPECT_EQ(1u, relay.log.Count("Stopping proxy "));
}

INSTANTIATE_TEST_SUITE_P(Routes, PairLog,
                         ::testing::Values(Route{"direct", false}, Route{"httpProxy", true}),
                         [](const ::testing::TestParamInfo<Route>& info) { return info.param.name; });

