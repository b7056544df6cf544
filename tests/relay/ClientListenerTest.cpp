// The client listener on loopback: its listening socket, admission and the connection limit.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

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
using testsupport::LoopbackListener;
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
