// The proxy manager with plain transports: connection counters, connection events and the log
// lines of a pair's life, on loopback.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "reactor/SocketUtils.h"
#include "support/RelayFixture.h"

using testsupport::FindLine;
using testsupport::LoopbackListener;
using testsupport::Peer;
using testsupport::RelayHarness;

namespace
{
std::string Endpoint(unsigned short port)
{
    return "127.0.0.1:" + std::to_string(port);
}

std::string Event(const char* name, unsigned short client, unsigned short target, const std::string& message = "")
{
    return "Sending log {EVENT=" + std::string(name) + ", CLIENT=" + Endpoint(client) + ", TARGET=" + Endpoint(target) +
           ", MESSAGE=" + message + "}";
}

// Lines in this order, each with its level tag, others allowed in between.
::testing::AssertionResult InOrder(const std::vector<std::string>& tagged, const std::vector<std::string>& expected)
{
    size_t at = 0;
    for (const std::string& line : expected)
    {
        auto found = std::find(tagged.begin() + static_cast<long>(at), tagged.end(), line);
        if (found == tagged.end())
            return ::testing::AssertionFailure() << "missing, or out of order: \"" << line << "\"";
        at = static_cast<size_t>(found - tagged.begin()) + 1;
    }
    return ::testing::AssertionSuccess();
}

bool Exchanged(Peer& client, const std::string& forClient, Peer& target, const std::string& forTarget)
{
    client.Pump();
    target.Pump();
    return client.received == forClient && target.received == forTarget;
}
}  // namespace

TEST(ProxyManager, CountsAConnectedAndANeverConnectedPairOnceEach)
{
    RelayHarness relay;
    ASSERT_TRUE(relay.Start());

    RelayHarness::Pair connected = relay.Connect();
    ASSERT_GE(connected.target.fd, 0);
    // A plain target side counts as connected as soon as its pair has started.
    EXPECT_EQ(1u, relay.manager.OpenConnections());
    connected.client.Close();
    ASSERT_TRUE(relay.RunUntil([&] { return connected.target.Pump().ended && relay.manager.OpenConnections() == 0; }));

    relay.targetFactory->nextHoldsConnect = true;
    RelayHarness::Pair neverConnected = relay.Connect();
    ASSERT_GE(neverConnected.target.fd, 0);
    const unsigned short neverPort = neverConnected.client.LocalPort();
    EXPECT_EQ(0u, relay.manager.OpenConnections());
    // The client leaves with nothing buffered for the target: the pair stops at once.
    neverConnected.client.Close();
    ASSERT_TRUE(relay.RunUntil([&] { return neverConnected.target.Pump().ended && relay.manager.FailedConnections() > 0; }));

    EXPECT_EQ(0u, relay.manager.OpenConnections());
    EXPECT_EQ(1u, relay.manager.FailedConnections());
    EXPECT_EQ(2u, relay.manager.TotalConnections());
    EXPECT_TRUE(relay.log.Contains(
        Event("error", neverPort, relay.targetListener.port, "connection to target failed, connection dropped")));
    EXPECT_EQ(0u, relay.log.Count("EVENT=connect, CLIENT=" + Endpoint(neverPort)));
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
        EXPECT_EQ(0u, pair.target.received.rfind("CONNECT " + Endpoint(target) + " HTTP/1.1\r\n", 0))
            << pair.target.received;
        pair.target.received.clear();
        pair.target.Queue("HTTP/1.1 200 Connection established\r\n\r\n");
        // Bytes that follow the answer in the same read would be taken for the proxy's.
        ASSERT_TRUE(relay.RunUntil([&] { return pair.target.Pump().AllSent() && relay.manager.OpenConnections() == 1; }));
    }
    pair.client.Queue("ping");
    pair.target.Queue("pong");
    ASSERT_TRUE(relay.RunUntil([&] { return Exchanged(pair.client, "pong", pair.target, "ping"); }));
    EXPECT_EQ(1u, relay.manager.OpenConnections());
    pair.client.Close();
    ASSERT_TRUE(relay.RunUntil([&] { return pair.target.Pump().ended && relay.manager.OpenConnections() == 0; }));

    std::string description = Endpoint(clientPort);
    if (GetParam().viaHttpProxy)
        description += " <> (HTTP proxy: " + Endpoint(httpProxy.port) + ")";
    description += " <> " + Endpoint(target);
    EXPECT_TRUE(InOrder(relay.log.Tagged(), {"Info New connection from " + Endpoint(clientPort),
                                             "Info Starting proxy " + description,
                                             "Info " + Event("connect", clientPort, target),
                                             "Info Stopping proxy " + description,
                                             "Info " + Event("disconnect", clientPort, target)}))
        << relay.log.Raw();
    EXPECT_EQ(1u, relay.log.Count("Starting proxy "));
    EXPECT_EQ(1u, relay.log.Count("Stopping proxy "));
}

INSTANTIATE_TEST_SUITE_P(Routes, PairLog,
                         ::testing::Values(Route{"direct", false}, Route{"httpProxy", true}),
                         [](const ::testing::TestParamInfo<Route>& info) { return info.param.name; });

TEST(ProxyManager, DebugLinesNameEventsPairAndDescriptor)
{
    RelayHarness relay(true);
    ASSERT_TRUE(relay.Start());
    RelayHarness::Pair pair = relay.Connect();
    ASSERT_GE(pair.target.fd, 0);
    const int clientFd = pair.clientSide->fd;
    const int targetFd = pair.targetSide->fd;
    const unsigned short clientPort = pair.client.LocalPort();
    // Once a side is known to be writable it waits for input only: its first event has been
    // handled, and the reset below is reported with EPOLLIN, EPOLLHUP and EPOLLERR alone.
    auto waitsForInputOnly = [&](int fd) { return relay.RegisteredFor(fd, EPOLLIN) && !relay.RegisteredFor(fd, EPOLLOUT); };
    ASSERT_TRUE(relay.RunUntil([&] { return waitsForInputOnly(clientFd) && waitsForInputOnly(targetFd); }));
    pair.client.Queue("ping");
    ASSERT_TRUE(relay.RunUntil([&] { return Exchanged(pair.client, "", pair.target, "ping") && waitsForInputOnly(clientFd); }));
    pair.client.Reset();
    ASSERT_TRUE(relay.RunUntil([&] { return pair.target.Pump().ended && pair.clientSide->deleted; }));

    const std::string log = relay.log.Raw();
    std::smatch deleted;
    ASSERT_TRUE(std::regex_search(log, deleted, std::regex("Proxy \"(0x[0-9a-f]+)\" deleted"))) << log;
    const std::string id = deleted[1];
    std::vector<std::string> texts = relay.log.Texts();
    auto events = [&](const char* letters, int fd) {
        return std::string("Events ") + letters + " on proxy \"" + id + "\" fd " + std::to_string(fd);
    };
    EXPECT_GE(FindLine(texts, "Created new proxy " + std::to_string(clientFd) + " <> " + std::to_string(targetFd)), 0);
    EXPECT_GE(FindLine(texts, events("-w--", clientFd)), 0) << "the first event of a new socket: writable";
    EXPECT_GE(FindLine(texts, events("-w--", targetFd)), 0);
    EXPECT_GE(FindLine(texts, events("r---", clientFd)), 0) << log;
    int reset = FindLine(texts, events("r-he", clientFd));
    ASSERT_GE(reset, 0) << log;
    ASSERT_LT(static_cast<size_t>(reset + 2), texts.size());
    EXPECT_EQ("Error in connection with " + Endpoint(clientPort) + ": \"Connection reset by peer\"", texts[reset + 1]);
    EXPECT_EQ("Socket " + std::to_string(clientFd) + " closed", texts[reset + 2]);
}

TEST(ProxyManager, TargetRefusingTheConnectionEndsThePairWithoutCountingAFailure)
{
    RelayHarness relay;
    const unsigned short closedPort = testsupport::UnusedPort();
    ASSERT_TRUE(relay.Start("", CAddress(), RelayHarness::Loopback(closedPort)));
    RelayHarness::Pair pair = relay.Connect(false);
    ASSERT_GE(pair.client.fd, 0);
    const unsigned short clientPort = pair.client.LocalPort();
    ASSERT_TRUE(relay.RunUntil([&] { return pair.client.Pump().ended; })) << relay.log.Raw();
    EXPECT_EQ(0, pair.client.error);
    EXPECT_EQ(1u, relay.manager.TotalConnections());
    EXPECT_EQ(0u, relay.manager.OpenConnections());
    EXPECT_EQ(0u, relay.manager.FailedConnections());

    if (relay.log.Contains("Failed connecting to remote host"))
    {
        // A system that refuses inside connect() itself: no pair is built.
        EXPECT_TRUE(relay.log.Contains(Event("error", clientPort, closedPort, "internal error, connection dropped")));
        EXPECT_FALSE(relay.log.Contains("Starting proxy"));
        return;
    }
    // Linux answers a non-blocking loopback connect with EINPROGRESS and delivers the refusal as
    // an error event on the socket. A plain target side counted as connected when its pair
    // started, so the refusal ends a connected pair: "disconnect", not a failed connection.
    const std::string description = Endpoint(clientPort) + " <> " + Endpoint(closedPort);
    EXPECT_TRUE(InOrder(relay.log.Tagged(), {"Info Starting proxy " + description,
                                             "Info " + Event("connect", clientPort, closedPort),
                                             "ERR  Error in connection with " + Endpoint(closedPort) +
                                                 ": \"Connection refused\"",
                                             "Info Stopping proxy " + description,
                                             "Info " + Event("disconnect", clientPort, closedPort)}))
        << relay.log.Raw();
}

// Keepalive probes on both sockets of a pair, read back from the relay's own descriptors: the
// client's inherited from the listener, the target's set before its connect completes.
struct KeepAliveRow
{
    const char* name;
    bool keepAlive;
};

void PrintTo(const KeepAliveRow& row, std::ostream* out)
{
    *out << row.name;
}

class PairKeepAlive : public ::testing::TestWithParam<KeepAliveRow>
{
};

TEST_P(PairKeepAlive, OptionsOnBothSocketsOnlyWhenOn)
{
    RelayHarness relay;
    CConnectionLimits limits;
    limits.keepAlive = GetParam().keepAlive;
    relay.manager.SetLimits(limits);
    ASSERT_TRUE(relay.Start());
    RelayHarness::Pair pair = relay.Connect();
    ASSERT_GE(pair.target.fd, 0);
    for (int fd : {pair.clientSide->fd, pair.targetSide->fd})
    {
        SCOPED_TRACE(fd == pair.clientSide->fd ? "client side" : "target side");
        int value = -1;
        socklen_t length = sizeof(value);
        ASSERT_EQ(0, getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &value, &length));
        EXPECT_EQ(GetParam().keepAlive ? 1 : 0, value);
        if (!GetParam().keepAlive)
            continue;
        const struct
        {
            int option;
            int expected;
        } rows[] = {{TCP_KEEPIDLE, 60}, {TCP_KEEPINTVL, 10}, {TCP_KEEPCNT, 6}};
        for (const auto& row : rows)
        {
            ASSERT_EQ(0, getsockopt(fd, IPPROTO_TCP, row.option, &value, &length));
            EXPECT_EQ(row.expected, value) << "option " << row.option;
        }
    }
    pair.client.Close();
    ASSERT_TRUE(relay.RunUntil([&] { return pair.target.Pump().ended; }));
}

INSTANTIATE_TEST_SUITE_P(Settings, PairKeepAlive,
                         ::testing::Values(KeepAliveRow{"On", true}, KeepAliveRow{"Off", false}),
                         [](const ::testing::TestParamInfo<KeepAliveRow>& info) { return info.param.name; });

// Unless told otherwise, the listen queue is as long as the kernel allows, so that a burst of
// clients does not wait for SYN retries; a set length is kept.
TEST(ProxyManager, ListenQueueIsTheKernelsLimitUnlessSet)
{
    for (int backlog : {0, 37})
    {
        SCOPED_TRACE(backlog);
        RelayHarness relay;
        CConnectionLimits limits;
        limits.listenBacklog = backlog;
        relay.manager.SetLimits(limits);
        ASSERT_TRUE(relay.Start());
        // The manager's listening socket, found among this process's descriptors by its address;
        // a listening socket's TCP_INFO holds its queue's length in tcpi_sacked.
        CAddress bound = relay.manager.GetBoundAddress();
        int found = -1;
        for (int fd = 3; fd < 1024 && found < 0; ++fd)
        {
            tcp_info info{};
            socklen_t length = sizeof(info);
            if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state == TCP_LISTEN &&
                AddressToString(LocalAddress(fd)) == AddressToString(bound))
                found = static_cast<int>(info.tcpi_sacked);
        }
        EXPECT_EQ(backlog > 0 ? backlog : SystemListenLimit(), found);
    }
}
