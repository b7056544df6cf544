// The built daemon with IPv6 endpoints on ::1, and with target names that follow a DNS server
// of the test's own (dnsmasq on loopback): a changed address, a server that comes up late, a
// name with two addresses of which the first refuses, and a look-up that waits on a server
// that never answers while a transfer goes on.

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/DaemonFixture.h"
#include "support/DnsServer.h"
#include "support/StalledForwarder.h"
#include "support/TestCa.h"
#include "support/TestSupport.h"
#include "support/TinyProxy.h"
#include "support/TlsEchoTarget.h"

using namespace testsupport;

namespace
{

const char kName[] = "target.zelvan.test";

// One echo round trip of text through a connected client.
::testing::AssertionResult Echo(int client, const std::string& text)
{
    if (!SendAll(client, text.data(), text.size()))
        return ::testing::AssertionFailure() << "could not send " << text;
    std::string back(text.size(), '\0');
    if (!RecvExactly(client, &back[0], back.size()))
        return ::testing::AssertionFailure() << "no echo of " << text;
    if (back != text)
        return ::testing::AssertionFailure() << "echo " << back << " instead of " << text;
    return ::testing::AssertionSuccess();
}

// Seconds for `bytes` sent and echoed back through the client, sending and reading in turns.
double EchoSeconds(int client, size_t bytes)
{
    const size_t CHUNK = 64 * 1024;
    std::string block(CHUNK, 'x');
    std::string back(CHUNK, '\0');
    auto begin = std::chrono::steady_clock::now();
    for (size_t sent = 0; sent < bytes; sent += CHUNK)
        if (!SendAll(client, block.data(), CHUNK) || !RecvExactly(client, &back[0], CHUNK))
            return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

class DaemonAddresses : public ::testing::Test
{
protected:
    void SetUp() override
    {
        REQUIRE_DEMO_CA();
        certificate = TestCa::LoadDemoCa()->Issue(certificates, "target");
    }

    // A client of the daemon's listener on host.
    int Connect(const char* host = "127.0.0.1") { return ConnectLoopback(daemon.ListenPort(), 5000, host); }

    TempDir certificates;
    ServerCertificate certificate;
    DaemonFixture daemon;
};

TEST_F(DaemonAddresses, ListensReportsAndConnectsOverIPv6WithBracketedEndpoints)
{
    TlsEchoTarget target(certificate, "::1");
    DaemonConfig config(target.Port());
    config.targetAddress = "::1";
    config.listenInterface = "::1";
    config.statusInterface = "::1";
    ASSERT_TRUE(daemon.Start(config));
    int client = Connect("::1");
    ASSERT_GE(client, 0);
    unsigned short clientPort = LocalPort(client);
    EXPECT_TRUE(Echo(client, "over IPv6"));
    close(client);
    std::string endpoint = "[::1]:" + std::to_string(clientPort);
    std::string targetText = "[::1]:" + std::to_string(target.Port());
    ASSERT_TRUE(daemon.WaitForLog("EVENT=disconnect"));
    StatusReport report = daemon.WaitForStatus([](const StatusReport& r) { return r.open == 0; });
    EXPECT_EQ(report.listenAddress, "[::1]:" + std::to_string(daemon.ListenPort()));
    EXPECT_EQ(report.targetAddress, targetText);
    std::string log = daemon.Log();
    EXPECT_NE(log.find("Info New connection from " + endpoint), std::string::npos) << log;
    EXPECT_NE(log.find("Info Starting proxy " + endpoint + " <> " + targetText), std::string::npos) << log;
    EXPECT_NE(log.find("{EVENT=connect, CLIENT=" + endpoint + ", TARGET=" + targetText + ", MESSAGE=}"),
              std::string::npos)
        << log;
    EXPECT_TRUE(daemon.Stop());
}

TEST_F(DaemonAddresses, TunnelsThroughTinyproxyOverIPv6)
{
    REQUIRE_TINYPROXY();
    TlsEchoTarget target(certificate, "::1");
    TinyProxy proxy("", "::1");
    ASSERT_TRUE(proxy.Start()) << proxy.Failure();
    DaemonConfig config(target.Port(), "HTTPProxyHost ::1\nHTTPProxyPort " + std::to_string(proxy.Port()) + "\n");
    config.targetAddress = "::1";
    ASSERT_TRUE(daemon.Start(config));
    int client = Connect();
    ASSERT_GE(client, 0);
    EXPECT_TRUE(Echo(client, "through the tunnel"));
    close(client);
    ASSERT_TRUE(daemon.WaitForLog("EVENT=disconnect"));
    EXPECT_NE(daemon.Log().find("(HTTP proxy: [::1]:" + std::to_string(proxy.Port()) + ") <> [::1]:" +
                                std::to_string(target.Port())),
              std::string::npos)
        << daemon.Log();
    // tinyproxy names the host it was asked for: the bracketed request line reached it whole.
    EXPECT_NE(proxy.Log().find("Established connection to host \"::1\""), std::string::npos) << proxy.Log();
    EXPECT_TRUE(daemon.Stop());
}

TEST_F(DaemonAddresses, NewPairsFollowAChangedAddressWhileAnOpenPairFlows)
{
    REQUIRE_DNSMASQ();
    TlsEchoTarget first(certificate, "127.0.0.2");
    TlsEchoTarget second(certificate, "127.0.0.3", first.Port());
    DnsServer dns;
    dns.SetHosts(std::string("127.0.0.2 ") + kName + "\n");
    ASSERT_TRUE(dns.Start()) << dns.Failure();
    DaemonConfig config(first.Port(), "Resolve dynamic\n" + dns.ServerLine());
    config.targetAddress = kName;
    ASSERT_TRUE(daemon.Start(config));
    std::string port = std::to_string(first.Port());
    ASSERT_TRUE(daemon.WaitForLog(std::string("Info Resolved ") + kName + " to 127.0.0.2:" + port)) << daemon.Log();
    int open = Connect();
    ASSERT_GE(open, 0);
    ASSERT_TRUE(Echo(open, "before the change"));
    EXPECT_EQ(first.Handshakes(), 1);

    dns.SetHosts(std::string("127.0.0.3 ") + kName + "\n");
    ASSERT_TRUE(daemon.WaitForLog(std::string("Info Resolved ") + kName + " to 127.0.0.3:" + port,
                                  std::chrono::seconds(30)))
        << daemon.Log();
    int later = Connect();
    ASSERT_GE(later, 0);
    EXPECT_TRUE(Echo(later, "after the change"));
    EXPECT_EQ(second.Handshakes(), 1);
    EXPECT_TRUE(Echo(open, "the open pair still flows"));
    EXPECT_EQ(first.Handshakes(), 1);
    EXPECT_EQ(daemon.WaitForStatus([](const StatusReport& r) { return r.open == 2; }).targetAddress,
              "127.0.0.3:" + port);
    close(open);
    close(later);
    ExpectEveryPairEndedWell(daemon, 2);
    EXPECT_TRUE(daemon.Stop());
}

// The metrics answer, read over IPv6 on ::1.
std::string ScrapeOverIPv6(unsigned short port)
{
    int fd = ConnectLoopback(port, 5000, "::1");
    if (fd < 0)
        return "";
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: [::1]\r\n\r\n";
    SendAll(fd, request.data(), request.size());
    std::string answer = RecvUntilClose(fd, 10000);
    close(fd);
    return answer;
}

TEST_F(DaemonAddresses, StartsWhileDnsIsDownAndServesOnceItAnswers)
{
    REQUIRE_DNSMASQ();
    TlsEchoTarget target(certificate);
    DnsServer dns;
    dns.SetHosts(std::string("127.0.0.1 ") + kName + "\n");
    unsigned short metricsPort = UnusedPort();
    DaemonConfig config(target.Port(), "Resolve dynamic\n" + dns.ServerLine() +
                                           "EventDetails yes\nMetricsInterface ::1\nMetricsPort " +
                                           std::to_string(metricsPort) + "\n");
    config.targetAddress = kName;
    daemon.ExpectError(std::string("No address known for ") + kName);
    ASSERT_TRUE(daemon.Start(config));
    ASSERT_TRUE(daemon.WaitForLog(std::string("Warn Could not resolve ") + kName)) << daemon.Log();
    int early = Connect();
    ASSERT_GE(early, 0);
    EXPECT_EQ(RecvUntilClose(early, 10000), "");
    close(early);
    // A name without an address fails where the connect would have: at the target.
    ASSERT_TRUE(daemon.WaitForLog(std::string("MESSAGE=no address known for ") + kName +
                                  ", connection dropped, CONNECTION_ID=1, FAILURE_STAGE=target_connect}"))
        << daemon.Log();
    std::string metrics = ScrapeOverIPv6(metricsPort);
    EXPECT_EQ(metrics.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << metrics.substr(0, 200);
    EXPECT_NE(metrics.find("\nzelvanproxy_connection_failures_total{stage=\"target_connect\"} 1\n"), std::string::npos)
        << metrics;
    // Until it has an address the status report shows the name, never 0.0.0.0.
    StatusReport waiting = ReadStatusReport(daemon.StatusPort());
    EXPECT_EQ(waiting.targetAddress, std::string(kName) + ":" + std::to_string(target.Port()) + " (not resolved yet)")
        << waiting.raw;

    ASSERT_TRUE(dns.Start()) << dns.Failure();
    ASSERT_TRUE(daemon.WaitForLog(std::string("Info Resolved ") + kName, std::chrono::seconds(30))) << daemon.Log();
    StatusReport resolved = ReadStatusReport(daemon.StatusPort());
    EXPECT_EQ(resolved.targetAddress, "127.0.0.1:" + std::to_string(target.Port())) << resolved.raw;
    int client = Connect();
    ASSERT_GE(client, 0);
    EXPECT_TRUE(Echo(client, "DNS is up"));
    close(client);
    StatusReport report = daemon.WaitForStatus([](const StatusReport& r) { return r.open == 0 && r.total == 2; });
    EXPECT_EQ(report.failed, 1u) << report.raw;
    EXPECT_TRUE(daemon.Stop());
}

TEST_F(DaemonAddresses, ANameWhoseFirstAddressRefusesConnectsToTheNext)
{
    REQUIRE_DNSMASQ();
    // Only on ::1: the name's IPv4 address, tried first, refuses.
    TlsEchoTarget target(certificate, "::1");
    DnsServer dns;
    dns.SetHosts(std::string("127.0.0.1 ") + kName + "\n::1 " + kName + "\n");
    ASSERT_TRUE(dns.Start()) << dns.Failure();
    DaemonConfig config(target.Port(), "Resolve dynamic\n" + dns.ServerLine());
    config.targetAddress = kName;
    ASSERT_TRUE(daemon.Start(config));
    std::string port = std::to_string(target.Port());
    ASSERT_TRUE(daemon.WaitForLog(std::string("Info Resolved ") + kName + " to 127.0.0.1:" + port + ", [::1]:" + port))
        << daemon.Log();
    int client = Connect();
    ASSERT_GE(client, 0);
    EXPECT_TRUE(Echo(client, "second address"));
    close(client);
    ExpectEveryPairEndedWell(daemon, 1);
    std::string log = daemon.Log();
    EXPECT_NE(log.find("Warn Failed connecting to 127.0.0.1:" + port + ": \"Connection refused\", trying the next"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("<> [::1]:" + port), std::string::npos) << log;
    EXPECT_TRUE(daemon.Stop());
}

// A name whose first address drops the connect in silence: 127.0.0.1 is a listener whose queue
// is full, [::1] on the same port is the given second address.
class SilentFirstAddress : public DaemonAddresses
{
protected:
    void StartWithSecond(unsigned short port, int connectTimeout)
    {
        dns.SetHosts(std::string("127.0.0.1 ") + kName + "\n::1 " + kName + "\n");
        ASSERT_TRUE(dns.Start()) << dns.Failure();
        DaemonConfig config(port, "Resolve dynamic\n" + dns.ServerLine() + "ConnectTimeout " +
                                      std::to_string(connectTimeout) + "\n");
        config.targetAddress = kName;
        ASSERT_TRUE(daemon.Start(config));
        ASSERT_TRUE(daemon.WaitForLog(std::string("Info Resolved ") + kName)) << daemon.Log();
    }

    StalledForwarder silent{UnusedPort()};
    DnsServer dns;
};

// Each address but the last has an equal share of the set-up time left: half of it here.
TEST_F(SilentFirstAddress, LeavesTimeForTheNext)
{
    REQUIRE_DNSMASQ();
    ASSERT_TRUE(silent.Stalled()) << "the listen queue never filled";
    TlsEchoTarget target(certificate, "::1", silent.Port());
    ASSERT_NO_FATAL_FAILURE(StartWithSecond(silent.Port(), 4));
    auto start = std::chrono::steady_clock::now();
    int client = Connect();
    ASSERT_GE(client, 0);
    EXPECT_TRUE(Echo(client, "past the silent address"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500)) << "no wait at the first";
    close(client);
    ExpectEveryPairEndedWell(daemon, 1);
    std::string port = std::to_string(silent.Port());
    EXPECT_NE(daemon.Log().find("Warn Failed connecting to 127.0.0.1:" + port +
                                ": \"Connection timed out\", trying the next address"),
              std::string::npos)
        << daemon.Log();
    EXPECT_TRUE(daemon.Stop());
}

// The set-up deadline runs from the first try to the end of the TLS handshake across every
// address: the second address's handshake, which never ends, has what the first left of it.
TEST_F(SilentFirstAddress, WholeSetUpEndsAtConnectTimeout)
{
    REQUIRE_DNSMASQ();
    ASSERT_TRUE(silent.Stalled()) << "the listen queue never filled";
    // Connects complete in the kernel's queue, and nobody ever answers the ClientHello.
    unsigned short port = silent.Port();
    int mute = ListenLoopback(&port, 8, "::1", silent.Port());
    ASSERT_GE(mute, 0);
    const int TIMEOUT_S = 6;
    std::string expected = "Timed out connecting to [::1]:" + std::to_string(port) + " after " +
                           std::to_string(TIMEOUT_S) + " s";
    daemon.ExpectError(expected);
    ASSERT_NO_FATAL_FAILURE(StartWithSecond(port, TIMEOUT_S));
    auto start = std::chrono::steady_clock::now();
    int client = Connect();
    ASSERT_GE(client, 0);
    EXPECT_EQ(RecvUntilClose(client, 30000), "");
    auto waited = std::chrono::steady_clock::now() - start;
    close(client);
    ASSERT_TRUE(daemon.WaitForLog("MESSAGE=" + expected)) << daemon.Log();
    // Not the 9 s of a limit that began again at the second address; generous for loaded runs.
    EXPECT_GE(waited, std::chrono::milliseconds(TIMEOUT_S * 1000 - 500));
    EXPECT_LT(waited, std::chrono::milliseconds(TIMEOUT_S * 1000 + 2500));
    EXPECT_EQ(daemon.WaitForStatus([](const StatusReport& r) { return r.total == 1 && r.open == 0; }).failed, 1u);
    close(mute);
    EXPECT_TRUE(daemon.Stop());
}

// A UDP socket on a loopback port that takes queries and never answers them.
struct SilentDnsServer
{
    explicit SilentDnsServer(unsigned short port)
    {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~SilentDnsServer() { close(fd); }
    // Whether a query has arrived within the deadline (it is read and dropped).
    bool WaitForQuery(int timeoutMs)
    {
        pollfd waiting{fd, POLLIN, 0};
        char query[512];
        return poll(&waiting, 1, timeoutMs) == 1 && recv(fd, query, sizeof(query), 0) > 0;
    }
    int fd;
    bool bound;
};

TEST_F(DaemonAddresses, ALookUpThatWaitsOnASilentServerNeverHoldsATransfer)
{
    REQUIRE_DNSMASQ();
    TlsEchoTarget target(certificate);
    std::unique_ptr<DnsServer> dns(new DnsServer);
    dns->SetHosts(std::string("127.0.0.1 ") + kName + "\n");
    ASSERT_TRUE(dns->Start()) << dns->Failure();
    DaemonConfig config(target.Port(), "Resolve dynamic\n" + dns->ServerLine());
    config.targetAddress = kName;
    ASSERT_TRUE(daemon.Start(config));
    ASSERT_TRUE(daemon.WaitForLog(std::string("Info Resolved ") + kName)) << daemon.Log();
    int client = Connect();
    ASSERT_GE(client, 0);
    const size_t BYTES = 2 << 20;
    double alone = EchoSeconds(client, BYTES);
    ASSERT_GT(alone, 0);

    // The server goes silent on its port: the next look-up, due within the TTL's lower bound,
    // waits there for c-ares's time-outs (2 s, then 4 s) before it fails.
    unsigned short port = dns->Port();
    dns.reset();
    SilentDnsServer silent(port);
    ASSERT_TRUE(silent.bound);
    ASSERT_TRUE(silent.WaitForQuery(20000)) << "no look-up reached the silent server";
    double waiting = EchoSeconds(client, BYTES);
    bool stillWaiting = daemon.Log().find("Could not resolve") == std::string::npos;
    std::cout << "2 MiB echoed in " << alone << " s alone, " << waiting << " s beside the waiting look-up" << std::endl;
    ASSERT_GT(waiting, 0);
    EXPECT_TRUE(stillWaiting) << "the transfer ended only after the look-up had given up";
    // Within noise, with a bound generous enough for a shared machine and the sanitizers.
    EXPECT_LT(waiting, alone * 5 + 1);
    close(client);
    EXPECT_TRUE(daemon.Stop());
}

}  // namespace
