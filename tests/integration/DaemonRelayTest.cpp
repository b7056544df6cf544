// The built daemon between real clients and real TLS targets: bytes checksummed both ways at
// once, many connections at the same time, an HTTP CONNECT proxy in the way (tinyproxy, and a
// scripted one that refuses), and a target whose certificate the built-in CA did not sign.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/DaemonFixture.h"
#include "support/EchoStreams.h"
#include "support/ScriptedProxy.h"
#include "support/TestCa.h"
#include "support/TestSupport.h"
#include "support/TinyProxy.h"
#include "support/TlsEchoTarget.h"
#include "support/TlsServer.h"

using namespace testsupport;

namespace
{

const size_t kBulkBytes = size_t(64) << 20;
const size_t kConcurrentMaxBytes = size_t(1) << 20;
const size_t kConcurrentMinBytes = size_t(64) << 10;
const int kConcurrentConnections = 200;
const size_t kConnectBatch = 8;
// Bounds, not speed goals: far above what the slowest build needs.
const std::chrono::seconds kTransferDeadline(180);

bool HasLine(const std::string& log, const std::string& line)
{
    std::vector<std::string> lines = LogLines(log);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Every stream the target saw must be one the clients sent, byte count and digest alike.
void ExpectTargetSawEveryStream(const std::vector<EchoStream>& streams, const TlsEchoTarget& target)
{
    std::vector<std::pair<size_t, std::string>> sent;
    for (const EchoStream& stream : streams)
        sent.emplace_back(stream.Length(), stream.SentDigest());
    std::vector<std::pair<size_t, std::string>> seen;
    for (const TlsEchoTarget::Record& record : target.Finished())
        seen.emplace_back(record.bytes, record.digest);
    std::sort(sent.begin(), sent.end());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, sent) << "what the target received differs from what the clients sent";
}

double MiBPerSecond(size_t bytes, std::chrono::steady_clock::duration elapsed)
{
    double seconds = std::chrono::duration<double>(elapsed).count();
    return seconds > 0 ? static_cast<double>(bytes) / (1 << 20) / seconds : 0;
}

// A target whose certificate the daemon's built-in CA signed, for the tests that relay.
class DaemonRelay : public ::testing::Test
{
protected:
    void SetUp() override
    {
        REQUIRE_DEMO_CA();
        certificate = TestCa::LoadDemoCa()->Issue(certificates, "target");
        target = std::make_unique<TlsEchoTarget>(certificate);
    }

    // Sends and checks the streams through the daemon; the figures go to the test's output.
    void Relay(std::vector<EchoStream>& streams)
    {
        EchoStreamRunner runner(streams);
        ASSERT_TRUE(runner.Connect(daemon.ListenPort())) << DescribeFailures(streams);
        Transfer(runner, streams);
    }

    void Transfer(EchoStreamRunner& runner, std::vector<EchoStream>& streams)
    {
        auto begin = std::chrono::steady_clock::now();
        runner.Run(kTransferDeadline);
        auto elapsed = std::chrono::steady_clock::now() - begin;
        ASSERT_EQ(DescribeFailures(streams), "");
        size_t bytes = 0;
        for (const EchoStream& stream : streams)
            bytes += stream.Length();
        std::cout << "relayed " << streams.size() << " stream(s), " << (bytes >> 10) << " KiB each way, in "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms: "
                  << MiBPerSecond(bytes, elapsed) << " MiB/s each way" << std::endl;
        // The target records a connection when its stream ends, which follows the client's close.
        ASSERT_TRUE(target->WaitForFinished(streams.size(), std::chrono::seconds(30)))
            << target->Finished().size() << " of " << streams.size() << " target connections ended";
        ExpectTargetSawEveryStream(streams, *target);
    }

    TempDir certificates;
    ServerCertificate certificate;
    std::unique_ptr<TlsEchoTarget> target;
    DaemonFixture daemon;
};

TEST_F(DaemonRelay, CarriesOneLongStreamBothWaysAtOnce)
{
    ASSERT_TRUE(daemon.Start(DaemonConfig(target->Port())));
    std::vector<EchoStream> streams;
    streams.emplace_back(kBulkBytes, 1);
    ASSERT_NO_FATAL_FAILURE(Relay(streams));
    ExpectEveryPairEndedWell(daemon, 1);
}

TEST_F(DaemonRelay, CarriesALongStreamThatOnlyTheTargetSends)
{
    // Nothing flows the other way to wake the target's side: its reads alone must keep going,
    // including when one event fills the client's buffer and the client takes it all at once.
    std::string payload(kBulkBytes / 4, '\0');
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<char>((i * 131) >> 7);
    TlsServer sender(certificate, TlsServer::SEND_THEN_CLOSE, payload);
    ASSERT_TRUE(daemon.Start(DaemonConfig(sender.Port())));
    int client = ConnectLoopback(daemon.ListenPort());
    ASSERT_GE(client, 0);
    std::string received = RecvUntilClose(client, 20000);
    close(client);
    ASSERT_EQ(payload.size(), received.size());
    EXPECT_TRUE(payload == received) << "the stream arrived changed";
    ExpectEveryPairEndedWell(daemon, 1);
}

TEST_F(DaemonRelay, PassesOnATargetsFirstBytesThatArriveWithTheEndOfItsHandshake)
{
    // The target speaks first and then waits for the client: its greeting reaches the daemon in
    // the segment that ends the handshake, and no later byte makes that socket readable again.
    const std::string greeting = "220 ready\r\n";
    TlsServer greeter(certificate, TlsServer::GREET_THEN_ECHO, greeting);
    ASSERT_TRUE(daemon.Start(DaemonConfig(greeter.Port())));
    int client = ConnectLoopback(daemon.ListenPort());
    ASSERT_GE(client, 0);
    std::string first(greeting.size(), '\0');
    EXPECT_TRUE(RecvExactly(client, &first[0], first.size(), 5000)) << "the greeting did not arrive";
    EXPECT_EQ(greeting, first);
    // The relay goes on as usual afterwards.
    ASSERT_TRUE(SendAll(client, "ping", 4));
    char echoed[4];
    ASSERT_TRUE(RecvExactly(client, echoed, sizeof(echoed)));
    EXPECT_EQ("ping", std::string(echoed, sizeof(echoed)));
    close(client);
    ExpectEveryPairEndedWell(daemon, 1);
}

TEST_F(DaemonRelay, CarriesManyConnectionsAtOnceEachWithItsOwnBytes)
{
    ASSERT_TRUE(daemon.Start(DaemonConfig(target->Port())));
    std::vector<EchoStream> streams;
    for (int i = 0; i < kConcurrentConnections; ++i)
    {
        // Lengths spread over the range and not multiples of any buffer size.
        size_t length = kConcurrentMinBytes + (kConcurrentMaxBytes - kConcurrentMinBytes) * i /
                                                  (kConcurrentConnections - 1) + static_cast<size_t>(i) * 7;
        streams.emplace_back(length, 1000 + i);
    }
    EchoStreamRunner runner(streams);
    // The daemon listens with a short backlog: a client that connects faster than it accepts
    // has its SYN dropped and retries a second later. Two hundred such seconds would leave the
    // first connections idle past the echo target's socket timeout, so the daemon is let catch
    // up after every few connections.
    while (runner.Connected() < streams.size())
    {
        ASSERT_TRUE(runner.Connect(daemon.ListenPort(), kConnectBatch)) << DescribeFailures(streams);
        unsigned long connected = runner.Connected();
        StatusReport accepted = daemon.WaitForStatus([&](const StatusReport& r) { return r.total == connected; });
        ASSERT_EQ(accepted.total, connected) << accepted.raw;
    }
    // Every connection is open at the target before the first byte moves, so all of them relay
    // at the same time.
    StatusReport report = daemon.WaitForStatus(
        [](const StatusReport& r) { return r.open == static_cast<unsigned long>(kConcurrentConnections); },
        std::chrono::seconds(60));
    ASSERT_EQ(report.open, static_cast<unsigned long>(kConcurrentConnections)) << report.raw;
    ASSERT_NO_FATAL_FAILURE(Transfer(runner, streams));
    ExpectEveryPairEndedWell(daemon, kConcurrentConnections);
}

TEST_F(DaemonRelay, TunnelsThroughTinyproxy)
{
    REQUIRE_TINYPROXY();
    TinyProxy proxy;
    ASSERT_TRUE(proxy.Start()) << proxy.Failure();
    ASSERT_TRUE(daemon.Start(DaemonConfig(target->Port(), HttpProxyLines(proxy.Port()))));
    std::vector<EchoStream> streams;
    for (int i = 0; i < 3; ++i)
        streams.emplace_back((size_t(4) << 20) + 1000 * i, 500 + i);
    ASSERT_NO_FATAL_FAILURE(Relay(streams));
    ExpectEveryPairEndedWell(daemon, streams.size());
    EXPECT_EQ(CountLinesWith(daemon.Log(), " <> (HTTP proxy: 127.0.0.1:" + std::to_string(proxy.Port()) +
                                               ") <> 127.0.0.1:" + std::to_string(target->Port())),
              2 * streams.size())
        << "each pair's start and stop line names the proxy";
    EXPECT_NE(proxy.Log().find("CONNECT"), std::string::npos) << proxy.Log();
}

// A connection that never reaches the target ends for the client, counts as failed and is
// announced as an "error" event.
struct RefusedTarget
{
    const char* name;
    bool unrelatedCa;  // else a CONNECT proxy that wants credentials stands in the way
    // The fragment the daemon's error lines carry.
    const char* errorFragment;
};

void PrintTo(const RefusedTarget& row, std::ostream* out)
{
    *out << row.name;
}

class DaemonRefusedTarget : public DaemonRelay, public ::testing::WithParamInterface<RefusedTarget>
{
};

TEST_P(DaemonRefusedTarget, DropsTheClientAndCountsAFailure)
{
    std::unique_ptr<TlsEchoTarget> unrelated;
    std::unique_ptr<ScriptedProxy> refusing;
    std::string extraLines;
    if (GetParam().unrelatedCa)
    {
        TestCa otherCa(certificates, "unrelated");
        unrelated = std::make_unique<TlsEchoTarget>(otherCa.Issue(certificates, "impostor"));
    }
    else
    {
        refusing = std::make_unique<ScriptedProxy>(
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"relay\"\r\n"
            "Content-Length: 0\r\n\r\n");
        extraLines = HttpProxyLines(refusing->Port());
    }
    unsigned short targetPort = unrelated ? unrelated->Port() : target->Port();
    daemon.ExpectError(GetParam().errorFragment);
    ASSERT_TRUE(daemon.Start(DaemonConfig(targetPort, extraLines)));

    int client = ConnectLoopback(daemon.ListenPort());
    ASSERT_GE(client, 0);
    // Nothing is sent: with no bytes waiting for the target, the failure ends the client at once.
    std::string event;
    std::string log;
    ASSERT_NO_FATAL_FAILURE(ExpectDroppedClient(daemon, client, targetPort, &event, &log));
    EXPECT_TRUE(HasLine(log, event)) << log;
    EXPECT_EQ(target->Handshakes(), 0);
    if (unrelated)
    {
        // The error line names the target and the verification failure.
        std::string peer = "127.0.0.1:" + std::to_string(targetPort) + ": ";
        size_t reported = 0;
        for (const std::string& line : LogLines(log))
            if ((line.rfind("ERR  Error while connecting to " + peer, 0) == 0 ||
                 line.rfind("ERR  Error in connection with " + peer, 0) == 0) &&
                line.find("certificate verify failed") != std::string::npos)
                ++reported;
        EXPECT_EQ(reported, 1u) << log;
        EXPECT_EQ(unrelated->Handshakes(), 0) << "the daemon went on past an unverified certificate";
    }
    else
    {
        ASSERT_TRUE(refusing->WaitForRequests(1));
        EXPECT_EQ(refusing->Requests()[0].rfind("CONNECT 127.0.0.1:" + std::to_string(targetPort) + " HTTP/1.1\r\n", 0),
                  0u)
            << refusing->Requests()[0];
        // The proxy's answer is quoted, escaped, in the error for whoever reads the log.
        EXPECT_NE(log.find("\n---\nHTTP/1.1 407 Proxy Authentication Required\\r\\n"), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, DaemonRefusedTarget,
                         ::testing::Values(RefusedTarget{"UnrelatedCa", true, "certificate verify failed"},
                                           RefusedTarget{"ProxyWants407", false, "Error connecting to HTTP proxy: Unexpected HTTP response"}),
                         [](const ::testing::TestParamInfo<RefusedTarget>& info) { return info.param.name; });

}  // namespace
