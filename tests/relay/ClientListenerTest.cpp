// The client listener on loopback: its listening socket, admission and the connection limit.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <sys/epoll.h>

#include <gtest/gtest.h>

#include <functional>

#include <string>
#include <vector>

#include "common/Network.h"
#include "reactor/SocketUtils.h"
#include "relay/ClientAccess.h"
#include "support/RelayFixture.h"

using testsupport::ConnectLoopback;
using testsupport::Exchanged;
using testsupport::InOrder;
using testsupport::LoopbackEndpoint;
using testsupport::Peer;
using testsupport::RelayHarness;

// Unless told otherwise, the listen queue is as long as the kernel allows, so that a burst of
// clients does not wait for SYN retries; a set length is kept.
TEST(ClientListener, ListenQueueIsTheKernelsLimitUnlessSet)
{
    for (int backlog : {0, 37})
    {
        SCOPED_TRACE(backlog);
        RelayHarness relay;
        relay.config.limits.listenBacklog = backlog;
        ASSERT_TRUE(relay.Start());
        // The listener's socket, found among this process's descriptors by its address;
        // a listening socket's TCP_INFO holds its queue's length in tcpi_sacked.
        CAddress bound = relay.service.Clients().BoundAddress();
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

namespace
{
// Admission: a refused client is closed before a pair or a target connection exists, and a
// pair's place is given back when it stops.

TEST(ListenerAccess, ARefusedClientNeverReachesTheTargetNorTheCounters)
{
    RelayHarness relay;
    std::vector<CNetwork> elsewhere;
    ASSERT_TRUE(ParseNetworkList("192.0.2.0/24 ::1", elsewhere));
    relay.config.allowFrom = elsewhere;
    ASSERT_TRUE(relay.Start());

    Peer refused(ConnectLoopback(relay.relayPort));
    ASSERT_GE(refused.fd, 0);
    ASSERT_TRUE(relay.RunUntil([&] {
        return relay.Events().Counters().refusedConnections[CClientAccess::REFUSE_NOT_ALLOWED] == 1;
    }));
    ASSERT_TRUE(relay.RunUntil([&] { return refused.Pump().ended; }));
    EXPECT_EQ(refused.received, "");
    EXPECT_EQ(relay.targetListener.Accept(200), -1) << "the target heard of a refused client";
    EXPECT_EQ(relay.Events().TotalConnections(), 0u);
    EXPECT_TRUE(relay.clientFactory.probes.empty()) << "a transport was made for a refused client";
    EXPECT_TRUE(relay.log.Contains("Refused connection from 127.0.0.1:")) << relay.log.Raw();
    EXPECT_FALSE(relay.log.Contains("New connection from")) << relay.log.Raw();
    EXPECT_FALSE(relay.log.Contains("Sending log")) << relay.log.Raw();

    // A reload's list applies to the next client.
    std::vector<CNetwork> loopback;
    ASSERT_TRUE(ParseNetworkList("127.0.0.0/8", loopback));
    relay.config.allowFrom = loopback;
    relay.service.Apply(relay.config);
    RelayHarness::Pair served = relay.Connect();
    ASSERT_GE(served.target.fd, 0);
    served.client.Close();
    ASSERT_TRUE(relay.RunUntil([&] { return served.target.Pump().ended; }));
}

TEST(ListenerAccess, AStoppedPairGivesItsPlaceBack)
{
    RelayHarness relay;
    relay.config.limits.maxConnectionsPerClient = 1;
    ASSERT_TRUE(relay.Start());

    RelayHarness::Pair first = relay.Connect();
    ASSERT_GE(first.target.fd, 0);
    Peer second(ConnectLoopback(relay.relayPort));
    ASSERT_TRUE(relay.RunUntil([&] {
        return relay.Events().Counters().refusedConnections[CClientAccess::REFUSE_PER_CLIENT_LIMIT] == 1;
    }));
    ASSERT_TRUE(relay.RunUntil([&] { return second.Pump().ended; }));

    first.client.Close();
    ASSERT_TRUE(relay.RunUntil([&] { return first.target.Pump().ended && relay.service.LivePairs() == 0; }));
    RelayHarness::Pair third = relay.Connect();
    ASSERT_GE(third.target.fd, 0) << relay.log.Raw();
    EXPECT_EQ(relay.Events().TotalConnections(), 2u);
    third.client.Close();
    ASSERT_TRUE(relay.RunUntil([&] { return third.target.Pump().ended; }));
}
}  // namespace

namespace
{
// At the connection limit the listener leaves the loop, and clients wait in its backlog, never
// accepted and never refused; it comes back once a pair has ended, or a reload lifts the limit.
struct LimitRow
{
    const char* name;
    std::function<void(RelayHarness&, RelayHarness::Pair&)> makeRoom;
};

void PrintTo(const LimitRow& row, std::ostream* out)
{
    *out << row.name;
}

class ListenerLimit : public ::testing::TestWithParam<LimitRow>
{
};

TEST_P(ListenerLimit, WaitingClientsAreTakenOnlyOnceThereIsRoom)
{
    RelayHarness relay;
    relay.config.limits.maxConnections = 1;
    ASSERT_TRUE(relay.Start());
    RelayHarness::Pair first = relay.Connect();
    ASSERT_GE(first.target.fd, 0);
    const int listener = relay.service.Clients().Listener();
    ASSERT_TRUE(relay.service.Clients().AtLimit());
    EXPECT_FALSE(relay.RegisteredFor(listener, EPOLLIN)) << "a listener at the limit is out of the loop";
    EXPECT_TRUE(relay.log.Contains("Connection limit of 1 reached, accepting paused")) << relay.log.Raw();

    // The kernel completes the connect in the backlog; the relay leaves it there.
    Peer waiting(ConnectLoopback(relay.relayPort));
    ASSERT_GE(waiting.fd, 0);
    first.client.Queue("still relaying");
    ASSERT_TRUE(relay.RunUntil([&] { return Exchanged(first.client, "", first.target, "still relaying"); }));
    EXPECT_EQ(1u, relay.Events().TotalConnections());
    EXPECT_EQ(0u, relay.log.Count("Refused connection"));

    GetParam().makeRoom(relay, first);
    ASSERT_TRUE(relay.RunUntil([&] { return relay.Events().TotalConnections() == 2; })) << relay.log.Raw();
    EXPECT_TRUE(InOrder(relay.log.Tagged(), {"Info Connection limit of 1 reached, accepting paused",
                                             "Info Accepting new connections again",
                                             "Info New connection from " + LoopbackEndpoint(waiting.LocalPort())}))
        << relay.log.Raw();
    Peer target(relay.targetListener.Accept());
    ASSERT_GE(target.fd, 0);
    waiting.Queue("served");
    ASSERT_TRUE(relay.RunUntil([&] { return Exchanged(waiting, "", target, "served"); }));
    first.client.Close();
    waiting.Close();
    ASSERT_TRUE(relay.RunUntil([&] { return first.target.Pump().ended && target.Pump().ended; }));
}

INSTANTIATE_TEST_SUITE_P(
    Room, ListenerLimit,
    ::testing::Values(LimitRow{"PairEnds",
                               [](RelayHarness& relay, RelayHarness::Pair& first) {
                                   first.client.Close();
                                   ASSERT_TRUE(relay.RunUntil([&] { return first.target.Pump().ended; }));
                               }},
                      LimitRow{"ReloadLiftsTheLimit",
                               [](RelayHarness& relay, RelayHarness::Pair&) {
                                   relay.config.limits.maxConnections = 0;
                                   relay.service.Apply(relay.config);
                               }}),
    [](const ::testing::TestParamInfo<LimitRow>& info) { return info.param.name; });
}  // namespace
