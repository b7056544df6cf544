// Several daemons on one host: with ReusePort they share one listen port, each with its own
// status port, and the clients go on being served when one of them stops.

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "support/DaemonFixture.h"
#include "support/TestCa.h"
#include "support/TestSupport.h"
#include "support/TlsEchoTarget.h"

using namespace testsupport;

namespace
{

// Connects, has one byte echoed, closes; whether it came back.
bool EchoOnce(unsigned short port)
{
    int client = ConnectLoopback(port);
    if (client < 0)
        return false;
    char echoed = 0;
    bool ok = SendAll(client, "r", 1) && RecvExactly(client, &echoed, 1) && echoed == 'r';
    close(client);
    return ok;
}

// Two daemons with ReusePort on one listen port: the kernel spreads the clients over both, and
// once one has stopped the other takes every client.
TEST(DaemonReusePort, TwoDaemonsShareTheListenPortAndEitherServesAlone)
{
    REQUIRE_DEMO_CA();
    TempDir certificates;
    TlsEchoTarget target(TestCa::LoadDemoCa()->Issue(certificates, "target"));
    DaemonFixture first;
    DaemonFixture second;
    DaemonConfig config(target.Port(), "ReusePort yes\n");
    ASSERT_TRUE(first.Start(config));
    config.listenPort = first.ListenPort();
    ASSERT_TRUE(second.Start(config));

    const unsigned long clients = 64;
    for (unsigned long i = 0; i < clients; ++i)
        ASSERT_TRUE(EchoOnce(config.listenPort)) << "client " << i;
    StatusReport a = first.WaitForStatus([](const StatusReport& r) { return r.open == 0; });
    StatusReport b = second.WaitForStatus([](const StatusReport& r) { return r.open == 0; });
    EXPECT_EQ(a.total + b.total, clients) << a.raw << b.raw;
    EXPECT_GT(a.total, 0u) << "the first daemon got no client";
    EXPECT_GT(b.total, 0u) << "the second daemon got no client";

    ASSERT_TRUE(first.Stop());
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(EchoOnce(config.listenPort)) << "client " << i << " after the first daemon stopped";
    StatusReport alone = second.WaitForStatus([&](const StatusReport& r) { return r.total == b.total + 16; });
    EXPECT_EQ(alone.total, b.total + 16) << alone.raw;
    ASSERT_TRUE(second.Stop());
}

}  // namespace
