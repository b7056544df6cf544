// The pair set with plain transports on loopback: connecting a pair to its target, the sockets
// it sets up, and the lines of a pair's life that name its descriptors.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <regex>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reactor/SocketUtils.h"
#include "support/DaemonFixture.h"
#include "support/RelayFixture.h"

using testsupport::EventLine;
using testsupport::Exchanged;
using testsupport::FindLine;
using testsupport::InOrder;
using testsupport::LoopbackEndpoint;
using testsupport::RelayHarness;

TEST(PairSet, DebugLinesNameEventsPairAndDescriptor)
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
    EXPECT_EQ("Error in connection with " + LoopbackEndpoint(clientPort) + ": \"Connection reset by peer\"", texts[reset + 1]);
    EXPECT_EQ("Socket " + std::to_string(clientFd) + " closed", texts[reset + 2]);
}

namespace
{
// Starts the relay before a port nothing listens on, and connects a client, whose end it waits for.
RelayHarness::Pair ClientOfAClosedTarget(RelayHarness& relay, unsigned short closedPort)
{
    RelayHarness::Pair pair;
    if (relay.Start("", CAddress(), RelayHarness::Loopback(closedPort)))
        pair = relay.Connect(false);
    if (pair.client.fd >= 0)
        relay.RunUntil([&] { return pair.client.Pump().ended; });
    return pair;
}
}  // namespace

TEST(PairSet, TargetRefusingTheConnectionEndsThePairWithoutCountingAFailure)
{
    RelayHarness relay;
    const unsigned short closedPort = testsupport::UnusedPort();
    RelayHarness::Pair pair = ClientOfAClosedTarget(relay, closedPort);
    ASSERT_TRUE(pair.client.ended) << relay.log.Raw();
    const unsigned short clientPort = pair.client.LocalPort();
    EXPECT_EQ(0, pair.client.error);
    EXPECT_EQ(1u, relay.Events().TotalConnections());
    EXPECT_EQ(0u, relay.Events().OpenConnections());
    EXPECT_EQ(0u, relay.Events().FailedConnections());

    if (relay.log.Contains("Failed connecting to remote host"))
    {
        // A system that refuses inside connect() itself: no pair is built.
        EXPECT_TRUE(relay.log.Contains(EventLine("error", clientPort, closedPort, "internal error, connection dropped")));
        EXPECT_FALSE(relay.log.Contains("Starting proxy"));
        return;
    }
    // Linux answers a non-blocking loopback connect with EINPROGRESS and delivers the refusal as
    // an error event on the socket. A plain target side counted as connected when its pair
    // started, so the refusal ends a connected pair: "disconnect", not a failed connection.
    const std::string description = LoopbackEndpoint(clientPort) + " <> " + LoopbackEndpoint(closedPort);
    EXPECT_TRUE(InOrder(relay.log.Tagged(), {"Info Starting proxy " + description,
                                             EventLine("connect", clientPort, closedPort, ""),
                                             "ERR  Error in connection with " + LoopbackEndpoint(closedPort) +
                                                 ": \"Connection refused\"",
                                             "Info Stopping proxy " + description,
                                             EventLine("disconnect", clientPort, closedPort, "")}))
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
    relay.config.limits.keepAlive = GetParam().keepAlive;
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


namespace
{
// The PROXY protocol header is the last step of the target connection's set-up: it reaches the
// target before the client's first byte, and it is not counted as relayed.
struct HeaderRow
{
    const char* name;
    int version;
};

void PrintTo(const HeaderRow& row, std::ostream* out)
{
    *out << row.name;
}

class PairHeader : public ::testing::TestWithParam<HeaderRow>
{
};

std::string ExpectedHeader(int version, unsigned short clientPort, unsigned short relayPort)
{
    if (version == 1)
        return "PROXY TCP4 127.0.0.1 127.0.0.1 " + std::to_string(clientPort) + " " + std::to_string(relayPort) +
               "\r\n";
    const char fixed[] = "\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c\x7f\x00\x00\x01\x7f\x00\x00\x01";
    std::string header(fixed, sizeof(fixed) - 1);
    for (unsigned short port : {clientPort, relayPort})
    {
        header += static_cast<char>(port >> 8);
        header += static_cast<char>(port & 0xff);
    }
    return header;
}

TEST_P(PairHeader, ReachesTheTargetFirstAndIsNoRelayedByte)
{
    RelayHarness relay;
    relay.config.proxyProtocol = GetParam().version;
    relay.config.eventDetails = true;
    ASSERT_TRUE(relay.Start());
    RelayHarness::Pair pair = relay.Connect();
    ASSERT_GE(pair.target.fd, 0);
    const std::string header = ExpectedHeader(GetParam().version, pair.client.LocalPort(), relay.relayPort);
    pair.client.Queue("ping");
    pair.target.Queue("pong");
    ASSERT_TRUE(relay.RunUntil([&] { return Exchanged(pair.client, "pong", pair.target, header + "ping"); }))
        << relay.log.Raw();
    EXPECT_EQ(1u, relay.Events().OpenConnections());
    pair.client.Close();
    ASSERT_TRUE(relay.RunUntil([&] { return pair.target.Pump().ended && relay.Events().OpenConnections() == 0; }));
    EXPECT_EQ(4u, relay.Events().Counters().bytesToTarget);
    EXPECT_TRUE(relay.log.Contains("BYTES_TO_TARGET=4, BYTES_TO_CLIENT=4,")) << relay.log.Raw();
}

INSTANTIATE_TEST_SUITE_P(Versions, PairHeader,
                         ::testing::Values(HeaderRow{"Text", 1}, HeaderRow{"Binary", 2}),
                         [](const ::testing::TestParamInfo<HeaderRow>& info) { return info.param.name; });
}  // namespace

// A target that refuses the connection before it has taken the header has not been reached: the
// set-up failed in the target's connect, and the pair never counted as connected.
TEST(PairSet, TargetRefusingTheHeaderFailsTheSetUpInTheConnect)
{
    RelayHarness relay;
    relay.config.proxyProtocol = 1;
    const unsigned short closedPort = testsupport::UnusedPort();
    RelayHarness::Pair pair = ClientOfAClosedTarget(relay, closedPort);
    ASSERT_TRUE(pair.client.ended) << relay.log.Raw();
    const unsigned short clientPort = pair.client.LocalPort();
    if (relay.log.Contains("Failed connecting to remote host"))
        GTEST_SKIP() << "this system refuses inside connect() itself: no pair is built";
    EXPECT_TRUE(relay.log.Contains("Error while connecting to " + LoopbackEndpoint(closedPort) +
                                   ": Socket error: \"Connection refused\""))
        << relay.log.Raw();
    EXPECT_TRUE(relay.log.Contains(
        EventLine("error", clientPort, closedPort, "connection to target failed, connection dropped")));
    EXPECT_FALSE(relay.log.Contains("EVENT=connect"));
    EXPECT_EQ(1u, relay.Events().FailedConnections());
    EXPECT_EQ(1u, relay.Events().Counters().failuresByStage[ISocketOp::STAGE_TARGET_CONNECT]);
}
