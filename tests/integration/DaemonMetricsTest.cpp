// The metrics port of the built daemon, read by a real Prometheus parser: the numbers are the
// status report's and the bytes the clients sent, each set-up failure lands in its own stage,
// and clients that misbehave on the metrics port never hold up the relay or keep descriptors.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/DaemonFixture.h"
#include "support/DaemonProcess.h"
#include "support/EchoStreams.h"
#include "support/FaultFixture.h"
#include "support/MetricsScrape.h"
#include "support/ScriptedProxy.h"
#include "support/TestCa.h"
#include "support/TestSupport.h"
#include "support/TlsEchoTarget.h"
#include "support/TlsServer.h"

using namespace testsupport;

namespace
{

// The counters of the status report and of the metrics are one set.
void ExpectSameAsStatus(const Samples& samples, const StatusReport& report)
{
    EXPECT_EQ(Value(samples, "zelvanproxy_open_connections{}"), report.open) << report.raw;
    EXPECT_EQ(Value(samples, "zelvanproxy_failed_connections_total{}"), report.failed) << report.raw;
    EXPECT_EQ(Value(samples, "zelvanproxy_connections_total{}"), report.total) << report.raw;
}

const char* const kStages[] = {"other",       "proxy_connect", "proxy_answer", "target_connect",
                               "tls_handshake", "certificate", "setup_timeout"};

// The failures of every stage but proxy answers, which carry their code.
double StageCount(const Samples& samples, const std::string& stage)
{
    double sum = 0;
    for (const auto& sample : samples)
        if (sample.first.rfind("zelvanproxy_connection_failures_total{", 0) == 0 &&
            sample.first.find("stage=\"" + stage + "\"") != std::string::npos)
            sum += sample.second;
    return sum;
}

// A daemon with its metrics port, relaying to a target that its built-in CA signed.
class DaemonMetrics : public ::testing::Test
{
protected:
    void SetUp() override
    {
        REQUIRE_DEMO_CA();
        target = std::make_unique<TlsEchoTarget>(TestCa::LoadDemoCa()->Issue(certificates, "target"));
        ASSERT_TRUE(daemon.Start(DaemonConfig(target->Port(), MetricsLines(metricsPort))));
    }

    TempDir certificates;
    std::unique_ptr<TlsEchoTarget> target;
    DaemonFixture daemon;
    unsigned short metricsPort = UnusedPort();
};

TEST_F(DaemonMetrics, CountRelayedBytesAndConnectionsAsTheStatusReportDoes)
{
    REQUIRE_PARSER();
    Samples before = Scrape(metricsPort, daemon.Folder());
    EXPECT_EQ(Value(before, "zelvanproxy_connections_total{}"), 0);

    // One large transfer beside small ones, and one client that only connects and leaves.
    std::vector<EchoStream> streams;
    streams.emplace_back(size_t(24) << 20, 7);
    for (int i = 0; i < 5; ++i)
        streams.emplace_back(1000 + 4099 * static_cast<size_t>(i), 20 + i);
    EchoStreamRunner runner(streams);
    ASSERT_TRUE(runner.Connect(daemon.ListenPort())) << DescribeFailures(streams);
    runner.Run(std::chrono::seconds(180));
    ASSERT_EQ(DescribeFailures(streams), "");
    size_t sent = 0;
    for (const EchoStream& stream : streams)
        sent += stream.Length();
    ExpectEveryPairEndedWell(daemon, streams.size());

    Samples after = Scrape(metricsPort, daemon.Folder());
    ExpectSameAsStatus(after, ReadStatusReport(daemon.StatusPort()));
    EXPECT_EQ(Value(after, "zelvanproxy_relayed_bytes_total{direction=\"to_target\"}"), static_cast<double>(sent));
    EXPECT_EQ(Value(after, "zelvanproxy_relayed_bytes_total{direction=\"to_client\"}"), static_cast<double>(sent));
    EXPECT_EQ(Value(after, "zelvanproxy_pairs_ended_total{cause=\"client_closed\"}"), streams.size());
    EXPECT_EQ(Value(after, "zelvanproxy_setup_duration_seconds_count{}"), streams.size());
    EXPECT_EQ(Value(after, "zelvanproxy_setup_duration_seconds_bucket{le=\"+Inf\"}"), streams.size());
    EXPECT_GT(Value(after, "zelvanproxy_setup_duration_seconds_sum{}"), 0);
    // The target resumes sessions: the first handshake is full, the others may resume.
    EXPECT_EQ(Value(after, "zelvanproxy_target_handshakes_total{kind=\"full\"}") +
                  Value(after, "zelvanproxy_target_handshakes_total{kind=\"resumed\"}"),
              streams.size());
    EXPECT_GE(Value(after, "zelvanproxy_target_handshakes_total{kind=\"full\"}"), 1);
    double startTime = Value(after, "zelvanproxy_start_time_seconds{}");
    EXPECT_LE(startTime, static_cast<double>(time(nullptr)));
    EXPECT_GT(startTime, static_cast<double>(time(nullptr) - 600));
    bool buildInfo = false;
    for (const auto& sample : after)
        buildInfo = buildInfo || (sample.first.rfind("zelvanproxy_build_info{openssl=\"OpenSSL 3", 0) == 0 &&
                                  sample.first.find(",version=\"" PROXY_VERSION "\"}") != std::string::npos &&
                                  sample.second == 1);
    EXPECT_TRUE(buildInfo) << "no build_info sample with the OpenSSL and daemon versions";
    ASSERT_TRUE(daemon.Stop());
}

// One way of failing before the target connection stands, and where it must be counted.
struct FailedSetUp
{
    const char* name;
    enum Way
    {
        REFUSED_TARGET,
        UNRELATED_CA,
        HANDSHAKE_CUT,
        REFUSED_PROXY,
        PROXY_ANSWER,
        PROXY_SILENT,  // the proxy reads the request and never answers, until ConnectTimeout
    } way;
    const char* proxyReply;          // PROXY_ANSWER: the proxy's bytes
    ScriptedProxy::After after;
    const char* stage;
    const char* code;                // the code label of a proxy answer, or null
};

void PrintTo(const FailedSetUp& row, std::ostream* out)
{
    *out << row.name;
}

class DaemonMetricsFailures : public ::testing::TestWithParam<FailedSetUp>
{
};

TEST_P(DaemonMetricsFailures, CountEachFailureInItsStage)
{
    REQUIRE_DEMO_CA();
    REQUIRE_PARSER();
    const FailedSetUp& row = GetParam();
    TempDir certificates;
    std::unique_ptr<TestCa> unrelated;
    std::unique_ptr<TlsServer> server;
    std::unique_ptr<ScriptedProxy> proxy;
    unsigned short targetPort = UnusedPort();
    std::string extra;
    if (row.way == FailedSetUp::UNRELATED_CA)
    {
        unrelated = std::make_unique<TestCa>(certificates, "unrelated");
        server = std::make_unique<TlsServer>(unrelated->Issue(certificates, "target"), TlsServer::ECHO);
    }
    else if (row.way == FailedSetUp::HANDSHAKE_CUT)
        server = std::make_unique<TlsServer>(TestCa::LoadDemoCa()->Issue(certificates, "target"),
                                             TlsServer::CLOSE_DURING_HANDSHAKE);
    if (server)
        targetPort = server->Port();
    if (row.way == FailedSetUp::REFUSED_PROXY)
        extra = HttpProxyLines(UnusedPort());
    std::string message = "connection to target failed, connection dropped";
    if (row.way == FailedSetUp::PROXY_ANSWER || row.way == FailedSetUp::PROXY_SILENT)
    {
        proxy = std::make_unique<ScriptedProxy>(row.proxyReply, row.after);
        extra = HttpProxyLines(proxy->Port());
    }
    if (row.way == FailedSetUp::PROXY_SILENT)
    {
        extra += "ConnectTimeout 1\n";
        message = "Timed out connecting to 127.0.0.1:" + std::to_string(targetPort) + " through 127.0.0.1:" +
                  std::to_string(proxy->Port()) + " after 1 s";
    }
    DaemonFixture daemon;
    daemon.ExpectError("");  // each failure logs its reason; the stage is what counts here
    unsigned short metricsPort = UnusedPort();
    ASSERT_TRUE(daemon.Start(DaemonConfig(targetPort, extra + MetricsLines(metricsPort))));

    int client = ConnectLoopback(daemon.ListenPort());
    ASSERT_GE(client, 0);
    std::string event;
    std::string log;
    ASSERT_NO_FATAL_FAILURE(ExpectDroppedClient(daemon, client, targetPort, &event, &log, message));
    // A reason read twice from the socket would be the second reading's "Success".
    EXPECT_EQ(CountLinesWith(log, "\"Success\""), 0u) << log;

    Samples samples = Scrape(metricsPort, daemon.Folder());
    ExpectSameAsStatus(samples, ReadStatusReport(daemon.StatusPort()));
    for (const char* stage : kStages)
        EXPECT_EQ(StageCount(samples, stage), std::string(stage) == row.stage ? 1 : 0) << stage << "\n" << log;
    if (row.code != nullptr)
    {
        std::string key = std::string("zelvanproxy_connection_failures_total{code=\"") + row.code +
                          "\",stage=\"proxy_answer\"}";
        EXPECT_EQ(Value(samples, key), 1);
    }
    EXPECT_EQ(Value(samples, "zelvanproxy_setup_duration_seconds_count{}"), 0);
    ASSERT_TRUE(daemon.Stop());
}

INSTANTIATE_TEST_SUITE_P(
    Ways, DaemonMetricsFailures,
    ::testing::Values(
        FailedSetUp{"RefusedTarget", FailedSetUp::REFUSED_TARGET, "", ScriptedProxy::CLOSE, "target_connect", nullptr},
        FailedSetUp{"UnrelatedCa", FailedSetUp::UNRELATED_CA, "", ScriptedProxy::CLOSE, "certificate", nullptr},
        FailedSetUp{"HandshakeCut", FailedSetUp::HANDSHAKE_CUT, "", ScriptedProxy::CLOSE, "tls_handshake", nullptr},
        FailedSetUp{"RefusedProxy", FailedSetUp::REFUSED_PROXY, "", ScriptedProxy::CLOSE, "proxy_connect", nullptr},
        FailedSetUp{"Proxy403", FailedSetUp::PROXY_ANSWER, "HTTP/1.1 403 Forbidden\r\n\r\n", ScriptedProxy::CLOSE,
                    "proxy_answer", "403"},
        FailedSetUp{"Proxy407", FailedSetUp::PROXY_ANSWER,
                    "HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
                    ScriptedProxy::HOLD, "proxy_answer", "407"},
        FailedSetUp{"MalformedProxyAnswer", FailedSetUp::PROXY_ANSWER, "SSH-2.0-OpenSSH\r\n\r\n",
                    ScriptedProxy::CLOSE, "proxy_answer", "none"},
        FailedSetUp{"ProxyCloses", FailedSetUp::PROXY_ANSWER, "", ScriptedProxy::CLOSE, "proxy_answer", "none"},
        FailedSetUp{"ProxyCutsItsAnswer", FailedSetUp::PROXY_ANSWER, "HTTP/1.1 200 Conn", ScriptedProxy::CLOSE,
                    "proxy_answer", "none"},
        // Once the proxy has opened the tunnel, whatever the TLS layer meets is the handshake's.
        FailedSetUp{"TunnelThenNoise", FailedSetUp::PROXY_ANSWER,
                    "HTTP/1.1 200 Connection established\r\n\r\nq\x9c\x01\xe4\x7fZ\x13\xb2noise\x88\x05",
                    ScriptedProxy::CLOSE, "tls_handshake", nullptr},
        FailedSetUp{"TunnelToAnotherService", FailedSetUp::PROXY_ANSWER,
                    "HTTP/1.1 200 Connection established\r\n\r\nSSH-2.0-OpenSSH_9.2\r\n",
                    ScriptedProxy::HOLD, "tls_handshake", nullptr},
        FailedSetUp{"TunnelThenClose", FailedSetUp::PROXY_ANSWER, "HTTP/1.1 200 Connection established\r\n\r\n",
                    ScriptedProxy::CLOSE, "tls_handshake", nullptr},
        FailedSetUp{"ProxyNeverAnswers", FailedSetUp::PROXY_SILENT, "", ScriptedProxy::HOLD, "setup_timeout",
                    nullptr}),
    [](const ::testing::TestParamInfo<FailedSetUp>& info) { return std::string(info.param.name); });

// A TLS 1.3 target that requires a client certificate checks it after the daemon has finished
// its side of the handshake, and answers a missing one with an alert as its first record. The
// pair has sent its "connect" and ends with "disconnect", but as an error naming the alert, and
// the set-up counts as failed in the certificate stage: no success is counted.
TEST(DaemonMetricsRefusal, TargetThatRefusesTheMissingClientCertificateCountsAsFailed)
{
    REQUIRE_DEMO_CA();
    REQUIRE_PARSER();
    TempDir certificates;
    std::unique_ptr<TestCa> demoCa = TestCa::LoadDemoCa();
    ServerCertificate certificate = demoCa->Issue(certificates, "strict");
    DaemonProcess server;
    ASSERT_TRUE(server.Start({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                              certificate.chainFile, "-key", certificate.keyFile, "-Verify", "1",
                              "-verify_return_error", "-tls1_3", "-CAfile", demoCa->CertificateFile(), "-rev"}));
    const std::string accepting = "ACCEPT 127.0.0.1:";
    ASSERT_TRUE(server.WaitForStdout(accepting)) << server.Stdout() << server.Stderr();
    std::string out = server.Stdout();
    unsigned short targetPort =
        static_cast<unsigned short>(std::stoi(out.substr(out.find(accepting) + accepting.size())));
    DaemonFixture daemon;
    daemon.ExpectError("tlsv13 alert certificate required");
    unsigned short metricsPort = UnusedPort();
    ASSERT_TRUE(daemon.Start(DaemonConfig(targetPort, MetricsLines(metricsPort))));

    int client = ConnectLoopback(daemon.ListenPort());
    ASSERT_GE(client, 0);
    ASSERT_TRUE(SendAll(client, "hello\n", 6));
    EXPECT_EQ(RecvUntilClose(client, 20000), "");
    close(client);
    ASSERT_TRUE(daemon.WaitForLog("EVENT=disconnect")) << daemon.Log();

    std::string log = daemon.Log();
    EXPECT_EQ(CountLinesWith(log, "ERR  Error in connection with 127.0.0.1:" + std::to_string(targetPort) +
                                      ": Error during SSL communication: SSL error: \"error:0A00045C:SSL "
                                      "routines::tlsv13 alert certificate required\""),
              1u)
        << log;
    Samples samples = Scrape(metricsPort, daemon.Folder());
    StatusReport report = ReadStatusReport(daemon.StatusPort());
    ExpectSameAsStatus(samples, report);
    EXPECT_EQ(report.failed, 1u) << report.raw;
    EXPECT_EQ(report.open, 0u) << report.raw;
    for (const char* stage : kStages)
        EXPECT_EQ(StageCount(samples, stage), std::string(stage) == "certificate" ? 1 : 0) << stage;
    EXPECT_EQ(Value(samples, "zelvanproxy_pairs_ended_total{cause=\"error\"}"), 1);
    EXPECT_EQ(Value(samples, "zelvanproxy_pairs_ended_total{cause=\"target_closed\"}"), 0);
    ASSERT_TRUE(daemon.Stop());
    EXPECT_TRUE(server.Stop(SIGTERM));
}

// A scraper is no client: each scrape's "New connection from" line is a debug line, so five
// scrapes add nothing to the log at Info, and show in the debug log.
TEST(DaemonMetricsScrapes, AreLoggedOnlyInTheDebugLog)
{
    for (bool debug : {false, true})
    {
        SCOPED_TRACE(debug ? "-D" : "-d");
        DaemonFixture daemon;
        unsigned short metricsPort = UnusedPort();
        ASSERT_TRUE(daemon.Start(DaemonConfig(UnusedPort(), MetricsLines(metricsPort)), {debug ? "-D" : "-d"}));
        // The start's look at the status port is a client: its line follows the answer.
        size_t before = 0;
        EXPECT_TRUE(WaitFor([&] { return (before = CountLinesWith(daemon.Log(), "New connection from")) > 0; }));
        for (int scrape = 0; scrape < 5; ++scrape)
            EXPECT_EQ(Exchange(metricsPort, kScrape).rfind("HTTP/1.1 200 ", 0), 0u);
        if (debug)
        {
            EXPECT_TRUE(WaitFor([&] { return CountLinesWith(daemon.Log(), ".... New connection from") == 5; }))
                << daemon.Log();
        }
        ASSERT_TRUE(daemon.Stop());
        std::string log = daemon.Log();
        EXPECT_EQ(CountLinesWith(log, "Info New connection from"), before) << log;
        EXPECT_EQ(CountLinesWith(log, "New connection from"), before + (debug ? 5 : 0)) << log;
    }
}

// A pair ended by IdleTimeout counts under its own cause, and the time accepting stays paused at
// MaxConnections counts in seconds, a pause still going on included.
using DaemonMetricsLimits = FaultFixture;

TEST_F(DaemonMetricsLimits, CountIdlePairsAndTheTimeAtTheConnectionLimit)
{
    REQUIRE_PARSER();
    unsigned short metricsPort = UnusedPort();
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(StartDaemon("IdleTimeout 2\nMaxConnections 1\n" + MetricsLines(metricsPort)));
    Samples before = Scrape(metricsPort, daemon.Folder());
    EXPECT_EQ(Value(before, "zelvanproxy_connection_limit_seconds_total{}"), 0);

    // The first client fills the limit and says nothing more; the second waits in the queue
    // until the first ends idle, then fills the limit in its turn. The second's pair is made
    // after a reload that lifts the idle limit: only the test's close may end it, however long
    // the scrapes below take on a busy host.
    int idle = ConnectThrough(daemon.ListenPort(), "ECHO\n");
    ASSERT_GE(idle, 0);
    ASSERT_EQ(Converse(idle, 16, 16).received, 16u);
    DaemonConfig lifted(target->Port(), "IdleTimeout 0\nMaxConnections 1\n" + MetricsLines(metricsPort));
    lifted.listenPort = daemon.ListenPort();
    lifted.statusPort = daemon.StatusPort();
    daemon.WriteConfig(lifted);
    ASSERT_TRUE(daemon.Process().Signal(SIGHUP));
    ASSERT_TRUE(daemon.WaitForLog("Configuration reloaded")) << daemon.Log();
    int waiting = ConnectThrough(daemon.ListenPort(), "ECHO\n");
    ASSERT_GE(waiting, 0);
    EXPECT_EQ(Converse(waiting, 16, 16).received, 16u) << "the waiting client is served once the first ends";
    EXPECT_EQ(RecvUntilClose(idle, 5000), "");
    close(idle);

    // Still at the limit: the pause going on counts as it lasts.
    Samples during = Scrape(metricsPort, daemon.Folder());
    double atLimit = Value(during, "zelvanproxy_connection_limit_seconds_total{}");
    EXPECT_GE(atLimit, 1.9) << "the first client held the limit for its idle seconds";
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    Samples later = Scrape(metricsPort, daemon.Folder());
    EXPECT_GE(Value(later, "zelvanproxy_connection_limit_seconds_total{}"), atLimit + 0.5);

    close(waiting);
    WaitUntilIdle();
    Samples after = Scrape(metricsPort, daemon.Folder());
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double total = Value(after, "zelvanproxy_connection_limit_seconds_total{}");
    EXPECT_GE(total, atLimit + 0.5);
    EXPECT_LE(total, elapsed);
    // Once below the limit the counter stands still.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(Value(Scrape(metricsPort, daemon.Folder()), "zelvanproxy_connection_limit_seconds_total{}"), total);
    EXPECT_EQ(Value(after, "zelvanproxy_pairs_ended_total{cause=\"idle_timeout\"}"), 1);
    EXPECT_EQ(Value(after, "zelvanproxy_pairs_ended_total{cause=\"client_closed\"}"), 1);
    EXPECT_EQ(Value(after, "zelvanproxy_pairs_ended_total{cause=\"error\"}"), 0);
    ExpectSameAsStatus(after, ReadStatusReport(daemon.StatusPort()));
    ASSERT_TRUE(daemon.Stop());
}

// What the metrics port answers to requests that are not a scrape.
struct Request
{
    const char* name;
    std::string bytes;
    const char* statusLine;
};

void PrintTo(const Request& row, std::ostream* out)
{
    *out << row.name;
}

class DaemonMetricsRequests : public ::testing::TestWithParam<Request>
{
};

TEST_P(DaemonMetricsRequests, GetAShortHttpAnswer)
{
    DaemonFixture daemon;
    unsigned short metricsPort = UnusedPort();
    ASSERT_TRUE(daemon.Start(DaemonConfig(UnusedPort(), MetricsLines(metricsPort))));
    std::string answer = Exchange(metricsPort, GetParam().bytes);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), GetParam().statusLine) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
    ASSERT_TRUE(daemon.Stop());
}

INSTANTIATE_TEST_SUITE_P(
    Requests, DaemonMetricsRequests,
    ::testing::Values(Request{"Scrape", kScrape, "HTTP/1.1 200 OK"},
                      Request{"ScrapeWithQuery", "GET /metrics?x=1 HTTP/1.0\n\n", "HTTP/1.1 200 OK"},
                      Request{"OtherPath", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
                      Request{"Post", "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
                              "HTTP/1.1 405 Method Not Allowed"},
                      Request{"NoTarget", "GET\r\n\r\n", "HTTP/1.1 400 Bad Request"},
                      Request{"HeadOfOtherPath", "HEAD / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
                      Request{"EndlessHeader", "GET /metrics HTTP/1.1\r\nX: " + std::string(8192, 'a'),
                              "HTTP/1.1 431 Request Header Fields Too Large"}),
    [](const ::testing::TestParamInfo<Request>& info) { return std::string(info.param.name); });

// HEAD is answered as GET without the body: the same status and the same Content-Length.
TEST(DaemonMetricsHead, AnswersAsGetWithoutTheBody)
{
    DaemonFixture daemon;
    unsigned short metricsPort = UnusedPort();
    ASSERT_TRUE(daemon.Start(DaemonConfig(UnusedPort(), MetricsLines(metricsPort))));
    std::string get = Exchange(metricsPort, kScrape);
    std::string head = Exchange(metricsPort, "HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(daemon.Stop());
    size_t getEnd = get.find("\r\n\r\n");
    ASSERT_NE(getEnd, std::string::npos) << get;
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 200 OK") << head;
    EXPECT_EQ(head.size(), head.find("\r\n\r\n") + 4) << "no body after the header:\n" << head;
    auto header = [](const std::string& answer, const std::string& name) {
        size_t start = answer.find("\r\n" + name + ": ");
        return start == std::string::npos ? std::string() : answer.substr(start, answer.find("\r\n", start + 2) - start);
    };
    EXPECT_EQ(header(head, "Content-Type"), header(get, "Content-Type"));
    // The length of the body a GET would have had: the counters differ between the two by a few
    // digits at most, never by the whole body.
    ASSERT_NE(header(head, "Content-Length"), "") << head;
    size_t getLength = get.size() - getEnd - 4;
    size_t headLength = std::stoul(header(head, "Content-Length").substr(18));
    EXPECT_NEAR(static_cast<double>(headLength), static_cast<double>(getLength), 64.0);
}

const size_t kTransfer = size_t(256) << 20;

// One echo stream of kTransfer bytes through the relay; its time, or 0 when it failed.
std::chrono::milliseconds TimedTransfer(unsigned short port)
{
    std::vector<EchoStream> streams;
    streams.emplace_back(kTransfer, 11);
    EchoStreamRunner runner(streams);
    if (!runner.Connect(port))
        return std::chrono::milliseconds(0);
    auto begin = std::chrono::steady_clock::now();
    runner.Run(std::chrono::seconds(180));
    EXPECT_EQ(DescribeFailures(streams), "");
    if (!DescribeFailures(streams).empty())
        return std::chrono::milliseconds(0);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
}

// A client that connects and sends nothing, one that sends a mebibyte of header, and two hundred
// at once, while a large transfer goes on: the transfer comes through whole, every client is
// answered or cut off, and the daemon ends with the descriptors it started with.
TEST_F(DaemonMetrics, BadClientsNeitherHoldUpTheRelayNorKeepDescriptors)
{
    int baseline = SettledOpenFds(daemon.Pid());
    // The same transfer alone first: its time is the one to compare with, in the test's output.
    auto alone = TimedTransfer(daemon.ListenPort());
    ASSERT_GT(alone.count(), 0);

    std::vector<EchoStream> streams;
    streams.emplace_back(kTransfer, 3);
    EchoStreamRunner runner(streams);
    ASSERT_TRUE(runner.Connect(daemon.ListenPort())) << DescribeFailures(streams);
    auto begin = std::chrono::steady_clock::now();
    auto end = begin;
    std::thread transfer([&] {
        runner.Run(std::chrono::seconds(180));
        end = std::chrono::steady_clock::now();
    });

    int silent = ConnectLoopback(metricsPort);
    int flood = ConnectLoopback(metricsPort);
    ASSERT_GE(silent, 0);
    ASSERT_GE(flood, 0);
    std::string header = "GET /metrics HTTP/1.1\r\nX-Fill: " + std::string(size_t(1) << 20, 'x');
    // The daemon stops reading long before the end: the send fails or stalls, which is the point.
    SendAll(flood, header.data(), header.size(), 3000);
    std::string floodAnswer = RecvUntilClose(flood, 10000);
    close(flood);
    EXPECT_EQ(floodAnswer.rfind("HTTP/1.1 431 ", 0), 0u) << floodAnswer.substr(0, 100);

    // Each asks at once; the daemon serves a few at a time and lets the others wait in line.
    std::vector<int> crowd;
    for (int i = 0; i < 200; ++i)
    {
        int fd = ConnectLoopback(metricsPort, 10000);
        if (fd >= 0 && SendAll(fd, kScrape, sizeof(kScrape) - 1))
            crowd.push_back(fd);
        else if (fd >= 0)
            close(fd);
    }
    EXPECT_EQ(crowd.size(), 200u);
    size_t served = 0;
    for (int fd : crowd)
    {
        std::string answer = RecvUntilClose(fd, 20000);
        close(fd);
        served += answer.rfind("HTTP/1.1 200 OK\r\n", 0) == 0 && answer.find("zelvanproxy_build_info") != std::string::npos;
    }
    EXPECT_EQ(served, crowd.size()) << "every client of the crowd gets the metrics";
    EXPECT_TRUE(PeerEnds(silent, 10000)) << "a silent metrics client is never cut off";
    close(silent);
    auto badClientsDone = std::chrono::steady_clock::now();

    transfer.join();
    auto elapsed = end - begin;
    ASSERT_EQ(DescribeFailures(streams), "");
    std::cout << (kTransfer >> 20) << " MiB each way: " << alone.count() << " ms alone, "
              << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
              << " ms beside the bad clients, which were "
              << (badClientsDone < end ? "all done before it ended" : "not all done when it ended") << std::endl;
    EXPECT_TRUE(WaitFor([&] { return CountOpenFds(daemon.Pid()) == baseline; }, std::chrono::seconds(10)))
        << CountOpenFds(daemon.Pid()) << " descriptors open, " << baseline << " at the start";
    ASSERT_TRUE(daemon.Stop());
}

}  // namespace
