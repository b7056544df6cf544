// The resolver inside a loop of its own, against a DNS server on loopback (dnsmasq, TTL 1 s):
// the first answer, a later change once the answer has expired, and a name the server cannot
// answer for (it has no other server to ask: REFUSED).

#include "resolve/Resolver.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "reactor/DeadlineTimer.h"
#include "support/DnsServer.h"
#include "support/TestSupport.h"

using testsupport::DnsServer;
using testsupport::LogCapture;

namespace
{

constexpr int64_t POLL_MS = 20;
// Only bounds a failing test; a passing one ends as soon as its condition holds.
constexpr int64_t GIVE_UP_MS = 30000;

CAddress V4(const char* text, uint16_t port)
{
    CAddress address;
    inet_pton(AF_INET, text, &address.address);
    address.port = port;
    return address;
}

class ResolverLoop : public ::testing::Test
{
protected:
    void SetUp() override
    {
        REQUIRE_DNSMASQ();
        dns.SetHosts("127.0.0.2 target.zelvan.test\n");
        ASSERT_TRUE(dns.Start()) << dns.Failure();
        ASSERT_TRUE(reactor.Init());
    }

    // Runs the loop until done() holds, looked at every POLL_MS; false when it never did.
    bool RunUntil(const std::function<bool()>& done)
    {
        bool gaveUp = false;
        int64_t giveUpAt = reactor.Now() + GIVE_UP_MS;
        CDeadlineTimer poll(&reactor, [&] {
            gaveUp = reactor.Now() >= giveUpAt;
            if (done() || gaveUp)
                reactor.Stop();
            else
                poll.ArmIn(POLL_MS);
        });
        poll.ArmIn(0);
        reactor.Run();
        return !gaveUp || done();
    }

    std::vector<CAddress> Servers() const { return {V4("127.0.0.1", dns.Port())}; }

    DnsServer dns;
    CNetworkReactor reactor;
};

TEST_F(ResolverLoop, FollowsANameAcrossItsExpiry)
{
    LogCapture log;
    CResolver resolver(&reactor);
    ASSERT_TRUE(resolver.Start(Servers()));
    CHostEndpoint target{"target.zelvan.test", 443, {}};
    resolver.Follow(&target);
    ASSERT_TRUE(RunUntil([&] { return resolver.Settled(); }));
    EXPECT_EQ(target.addresses, std::vector<CAddress>{V4("127.0.0.2", 443)});
    EXPECT_TRUE(log.Contains("Resolved target.zelvan.test to 127.0.0.2:443")) << log.Raw();

    // The next look-up comes when the answer expires (at the least MIN_TTL_SECONDS).
    dns.SetHosts("127.0.0.3 target.zelvan.test\n");
    ASSERT_TRUE(RunUntil([&] { return target.addresses == std::vector<CAddress>{V4("127.0.0.3", 443)}; }))
        << log.Raw();
    resolver.Stop();
}

TEST_F(ResolverLoop, UnansweredNameIsWarnedOfOnceAndKeepsWhatItHeld)
{
    LogCapture log;
    CResolver resolver(&reactor);
    resolver.WarnOnce();
    ASSERT_TRUE(resolver.Start(Servers()));
    CHostEndpoint missing{"missing.zelvan.test", 443, {V4("192.0.2.1", 443)}};
    CHostEndpoint literal{"127.0.0.9", 80, {V4("127.0.0.9", 80)}};
    resolver.Follow(&missing);
    resolver.Follow(&literal);
    ASSERT_TRUE(RunUntil([&] { return resolver.Settled(); }));
    // A server that gives no answer is no proof that the name is gone: the last addresses stay.
    EXPECT_EQ(missing.addresses, std::vector<CAddress>{V4("192.0.2.1", 443)});
    EXPECT_EQ(literal.addresses, std::vector<CAddress>{V4("127.0.0.9", 80)});
    EXPECT_EQ(log.Count("Could not resolve missing.zelvan.test"), 1u) << log.Raw();
    EXPECT_FALSE(log.Contains("trying again")) << log.Raw();
    EXPECT_FALSE(log.Contains("127.0.0.9")) << log.Raw();
    resolver.Stop();
}

}  // namespace
