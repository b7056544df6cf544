// The end of a stream loses nothing. A TLS 1.3 target sends session tickets the relay may not
// have read when a client leaves; a socket closed with unread bytes is reset instead of ended,
// and the reset throws away what was still on its way (the tail of a burst, the close_notify).
// So every side that ends first delivers what it holds, ends its direction, and reads and drops
// what the other side still sends until that side ends too, or a limit passes. The tests run
// the built daemon between real clients, the Python ssl target and tinyproxy.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/DaemonFixture.h"
#include "support/EchoStreams.h"
#include "support/MetricsScrape.h"
#include "support/ProcessProbe.h"
#include "support/TestCa.h"
#include "support/TestSupport.h"
#include "support/TinyProxy.h"
#include "support/TlsTargetProcess.h"

using namespace testsupport;

namespace
{

const size_t KiB = 1024;
const size_t MiB = 1024 * KiB;

const char kLingering[] = "zelvanproxy_lingering_sockets{}";
const char kResumed[] = "zelvanproxy_target_handshakes_total{kind=\"resumed\"}";

// Rounds of each row of the burst tables; a loss depends on timing, so one round proves little.
// ZELVAN_END_OF_STREAM_ROUNDS sets another count (fewer in a slow sanitizer build).
int Rounds()
{
    const char* text = getenv("ZELVAN_END_OF_STREAM_ROUNDS");
    int rounds = text != nullptr ? atoi(text) : 0;
    return rounds > 0 ? rounds : 20;
}

std::string Sha256Of(const std::string& bytes)
{
    Sha256 sum;
    sum.Update(bytes.data(), bytes.size());
    return sum.HexDigest();
}

std::string SizeName(size_t length)
{
    return length % MiB == 0 ? std::to_string(length / MiB) + "MiB" : std::to_string(length / KiB) + "KiB";
}

// Sends `length` bytes of the seed's pattern in pieces; the SHA-256 of what was sent, or empty
// when sending failed.
std::string SendPattern(int fd, size_t length, uint64_t seed)
{
    PatternSource source(seed);
    std::vector<char> piece(64 * KiB);
    for (size_t left = length; left > 0;)
    {
        size_t size = std::min(left, piece.size());
        source.Next(piece.data(), size);
        if (!SendAll(fd, piece.data(), size, 30000))
            return "";
        left -= size;
    }
    return source.Digest();
}

// A daemon between the test's clients and the Python target, whose certificate the daemon's
// built-in CA signed, directly or through tinyproxy.
class EndOfStream : public ::testing::Test
{
protected:
    void SetUp() override
    {
        REQUIRE_DEMO_CA();
        demoCa = TestCa::LoadDemoCa();
    }

    ::testing::AssertionResult StartTarget(std::vector<std::string> options)
    {
        ServerCertificate certificate = demoCa->Issue(certificates, "target");
        target = std::make_unique<TlsTargetProcess>(certificate.chainFile, certificate.keyFile, std::move(options));
        if (!target->Start())
            return ::testing::AssertionFailure() << "the target did not start: " << target->Output();
        return ::testing::AssertionSuccess();
    }

    // The caller skips first when tinyproxy is missing (REQUIRE_TINYPROXY).
    ::testing::AssertionResult StartDaemon(std::string lines, bool viaProxy = false)
    {
        if (viaProxy)
        {
            proxy = std::make_unique<TinyProxy>();
            if (!proxy->Start())
                return ::testing::AssertionFailure() << "tinyproxy did not start: " << proxy->Failure();
            lines += HttpProxyLines(proxy->Port());
        }
        return daemon.Start(DaemonConfig(target->Port(), lines));
    }

    TempDir certificates;
    std::unique_ptr<TestCa> demoCa;
    std::unique_ptr<TlsTargetProcess> target;
    std::unique_ptr<TinyProxy> proxy;
    DaemonFixture daemon;  // stopped first
};

// ---------------------------------------------------------------------------------------------
// A client's burst, then its end: the target gets every byte and an orderly end, also when it
// has something of its own to say after the client's end.

struct BurstRow
{
    std::string name;
    size_t length;
    bool halfClose;     // the client ends its direction and reads to the end; or it closes
    bool viaProxy;
    size_t answer;      // the target's last message after the client's end (--answer), or 0
    bool relayAnswer;   // HalfClose yes: the client waits for the answer and gets it
};

void PrintTo(const BurstRow& row, std::ostream* out)
{
    *out << row.name;
}

class EndOfStreamBursts : public EndOfStream, public ::testing::WithParamInterface<BurstRow>
{
};

TEST_P(EndOfStreamBursts, EveryByteReachesTheTarget)
{
    const BurstRow& row = GetParam();
    if (row.viaProxy)
        REQUIRE_TINYPROXY();
    std::vector<std::string> options;
    if (row.answer > 0)
        options = {"--answer", std::to_string(row.answer)};
    ASSERT_TRUE(StartTarget(options));
    ASSERT_TRUE(StartDaemon(row.relayAnswer ? "HalfClose yes\n" : "", row.viaProxy));
    const std::string expectedBack = row.relayAnswer ? AnswerPattern(row.answer) : "";

    const int rounds = Rounds();
    int lost = 0;
    std::string failures;
    for (int round = 0; round < rounds; ++round)
    {
        int client = ConnectLoopback(daemon.ListenPort());
        ASSERT_GE(client, 0);
        std::string sent = SendPattern(client, row.length, 1000 + static_cast<uint64_t>(round));
        ASSERT_NE(sent, "") << "round " << round << ": the daemon stopped taking the burst";
        if (row.halfClose)
        {
            shutdown(client, SHUT_WR);
            ReceivedStream back = ReceiveToEnd(client, 30000);
            EXPECT_EQ(back.end, "eof") << "round " << round;
            EXPECT_EQ(back.bytes.size(), expectedBack.size()) << "round " << round;
            EXPECT_TRUE(back.bytes == expectedBack) << "round " << round << ": the answer is not the target's";
        }
        close(client);

        std::vector<TargetReport> reports = target->WaitForReports(round + 1, std::chrono::seconds(60));
        ASSERT_EQ(reports.size(), static_cast<size_t>(round + 1)) << target->Output();
        TargetReport& report = reports[round];
        if (report["received_bytes"] != std::to_string(row.length) || report["received_sha256"] != sent ||
            report["end"] != "close_notify")
        {
            ++lost;
            failures += "round " + std::to_string(round) + ": " + report["received_bytes"] + " of " +
                        std::to_string(row.length) + " bytes, end " + report["end"] + "\n";
        }
    }
    EXPECT_EQ(lost, 0) << lost << " of " << rounds << " rounds did not arrive whole:\n" << failures;
    ExpectEveryPairEndedWell(daemon, static_cast<unsigned long>(rounds));
}

std::vector<BurstRow> BurstRows()
{
    std::vector<BurstRow> rows;
    for (size_t length : {256 * KiB, 1 * MiB, 3 * MiB})
        for (bool halfClose : {true, false})
            for (bool viaProxy : {false, true})
                rows.push_back({SizeName(length) + (halfClose ? "HalfClose" : "Close") +
                                    (viaProxy ? "ThroughProxy" : "Direct"),
                                length, halfClose, viaProxy, 0, false});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(ClientEnds, EndOfStreamBursts, ::testing::ValuesIn(BurstRows()),
                         [](const ::testing::TestParamInfo<BurstRow>& info) { return info.param.name; });

// The target answers once it has seen the client's end; the answer reaches only a client that
// waits for it with HalfClose yes, the burst reaches the target always.
INSTANTIATE_TEST_SUITE_P(
    TargetAnswersLast, EndOfStreamBursts,
    ::testing::Values(BurstRow{"AfterClose", 1 * MiB, false, false, 64 * KiB, false},
                      BurstRow{"AfterHalfClose", 1 * MiB, true, false, 64 * KiB, false},
                      BurstRow{"AfterCloseThroughProxy", 1 * MiB, false, true, 64 * KiB, false},
                      BurstRow{"RelayedToTheHalfClosedClient", 1 * MiB, true, false, 64 * KiB, true}),
    [](const ::testing::TestParamInfo<BurstRow>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// The other way: the target sends its answer and ends while the client is still sending; the
// client gets the whole answer, also when it floods past the linger limit of its side and
// reads slowly, so that the tail of the answer still waits in the daemon's socket then.

struct StillSendingRow
{
    const char* name;
    size_t answer;
    size_t clientSends;    // 0: until it has read the answer
    size_t readPerSecond;  // the client's reader is paced at this rate; 0: as fast as it can
};

void PrintTo(const StillSendingRow& row, std::ostream* out)
{
    *out << row.name;
}

class EndOfStreamStillSending : public EndOfStream, public ::testing::WithParamInterface<StillSendingRow>
{
};

// Reads to the end at no more than bytesPerSecond: the pace of a slow reader, not a wait for
// anything.
ReceivedStream ReceivePaced(int fd, size_t bytesPerSecond, int timeoutMs)
{
    if (bytesPerSecond == 0)
        return ReceiveToEnd(fd, timeoutMs);
    const auto begin = std::chrono::steady_clock::now();
    const auto end = begin + std::chrono::milliseconds(timeoutMs);
    ReceivedStream stream;
    std::vector<char> chunk(64 * KiB);
    for (;;)
    {
        std::this_thread::sleep_until(begin + std::chrono::microseconds(stream.bytes.size() * 1000000 / bytesPerSecond));
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd waiting{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&waiting, 1, static_cast<int>(left.count())) <= 0)
        {
            stream.end = "timeout";
            return stream;
        }
        ssize_t got = recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (got > 0)
            stream.bytes.append(chunk.data(), static_cast<size_t>(got));
        else if (got == 0 || (errno != EAGAIN && errno != EINTR))
        {
            stream.end = got == 0 ? "eof" : strerror(errno);
            return stream;
        }
    }
}

TEST_P(EndOfStreamStillSending, ClientGetsTheWholeAnswer)
{
    const StillSendingRow& row = GetParam();
    ASSERT_TRUE(StartTarget({"--send-first", std::to_string(row.answer)}));
    ASSERT_TRUE(StartDaemon(""));
    const std::string expected = Sha256Of(AnswerPattern(row.answer));

    const int rounds = Rounds();
    int lost = 0;
    std::string failures;
    for (int round = 0; round < rounds; ++round)
    {
        int client = ConnectLoopback(daemon.ListenPort());
        ASSERT_GE(client, 0);
        // The sender gives up once the daemon is gone; it does not decide the outcome.
        std::atomic<bool> stop{false};
        std::thread sender([&] {
            PatternSource source(2000 + static_cast<uint64_t>(round));
            std::vector<char> piece(64 * KiB);
            for (size_t sent = 0; (row.clientSends == 0 || sent < row.clientSends) && !stop; sent += piece.size())
            {
                source.Next(piece.data(), piece.size());
                if (!SendAll(client, piece.data(), piece.size(), 30000))
                    break;
            }
        });
        ReceivedStream back = ReceivePaced(client, row.readPerSecond, 60000);
        stop = true;
        shutdown(client, SHUT_RDWR);  // wakes a sender that waits for room
        sender.join();
        close(client);
        if (back.bytes.size() != row.answer || Sha256Of(back.bytes) != expected)
        {
            ++lost;
            failures += "round " + std::to_string(round) + ": " + std::to_string(back.bytes.size()) + " of " +
                        std::to_string(row.answer) + " bytes, end " + back.end + "\n";
        }
        std::vector<TargetReport> reports = target->WaitForReports(round + 1, std::chrono::seconds(60));
        ASSERT_EQ(reports.size(), static_cast<size_t>(round + 1)) << target->Output();
        EXPECT_EQ(reports[round]["end"], "eof") << "round " << round << ": the daemon reset the target";
    }
    EXPECT_EQ(lost, 0) << lost << " of " << rounds << " clients did not get the whole answer:\n" << failures;
    ExpectEveryPairEndedWell(daemon, static_cast<unsigned long>(rounds));
}

// The flood outruns the linger limit of 16 MiB many times over while the slow reader still has
// megabytes of the answer to take.
INSTANTIATE_TEST_SUITE_P(
    TargetEndsFirst, EndOfStreamStillSending,
    ::testing::Values(StillSendingRow{"ClientSendsAndReadsAtOnce", 1 * MiB, 4 * MiB, 0},
                      StillSendingRow{"ClientFloodsAndReadsSlowly", 8 * MiB, 0, 16 * MiB}),
    [](const ::testing::TestParamInfo<StillSendingRow>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The status and metrics ports answer a client that sent more than they read: the whole answer
// arrives, then an orderly end of stream rather than a reset.

struct ServiceRow
{
    const char* name;
    bool metrics;  // the metrics port; or the status port
};

void PrintTo(const ServiceRow& row, std::ostream* out)
{
    *out << row.name;
}

class EndOfStreamServices : public ::testing::TestWithParam<ServiceRow>
{
};

// Why the metrics answer is not one whole 200 answer, or empty.
std::string MetricsAnswerFault(const std::string& answer)
{
    size_t headerEnd = answer.find("\r\n\r\n");
    if (answer.rfind("HTTP/1.1 200 OK\r\n", 0) != 0 || headerEnd == std::string::npos)
        return "no 200 answer with its headers";
    const std::string field = "\r\nContent-Length: ";
    size_t at = answer.find(field);
    if (at == std::string::npos || at > headerEnd)
        return "no Content-Length";
    size_t length = std::stoul(answer.substr(at + field.size()));
    size_t body = answer.size() - headerEnd - 4;
    if (body != length)
        return "a body of " + std::to_string(body) + " bytes, Content-Length " + std::to_string(length);
    return "";
}

TEST_P(EndOfStreamServices, WholeAnswerThenOrderlyEnd)
{
    const ServiceRow& row = GetParam();
    DaemonFixture daemon;
    unsigned short metricsPort = UnusedPort();
    ASSERT_TRUE(daemon.Start(DaemonConfig(UnusedPort(), MetricsLines(metricsPort))));
    std::string request;
    if (row.metrics)
        request = std::string(kScrape) + kScrape;  // the second one is never read
    request += AnswerPattern(32 * KiB);

    // Several clients at once: the later ones have sent everything before the daemon takes them.
    const int rounds = 3;
    const int clients = 8;
    int faulty = 0;
    std::string failures;
    for (int round = 0; round < rounds; ++round)
    {
        std::vector<int> fds;
        for (int i = 0; i < clients; ++i)
        {
            fds.push_back(ConnectLoopback(row.metrics ? metricsPort : daemon.StatusPort()));
            ASSERT_GE(fds.back(), 0);
            // Whether all of it is taken is up to the daemon; what comes back tells.
            SendAll(fds.back(), request.data(), request.size(), 5000);
        }
        for (int i = 0; i < clients; ++i)
        {
            ReceivedStream answer = ReceiveToEnd(fds[i], 10000);
            close(fds[i]);
            std::string fault = row.metrics ? MetricsAnswerFault(answer.bytes)
                                            : (ParseStatusReport(answer.bytes).complete ? "" : "not six lines");
            if (!fault.empty() || answer.end != "eof")
            {
                ++faulty;
                failures += "round " + std::to_string(round) + ", client " + std::to_string(i) + ": " +
                            std::to_string(answer.bytes.size()) + " bytes, end " + answer.end +
                            (fault.empty() ? "" : ", " + fault) + "\n";
            }
        }
    }
    EXPECT_EQ(faulty, 0) << faulty << " of " << rounds * clients << " answers were cut or reset:\n" << failures;
}

INSTANTIATE_TEST_SUITE_P(Ports, EndOfStreamServices,
                         ::testing::Values(ServiceRow{"Status", false}, ServiceRow{"Metrics", true}),
                         [](const ::testing::TestParamInfo<ServiceRow>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The limit of the drain: a target that keeps sending and never ends is closed within it, at
// no cost of CPU, and the daemon keeps serving.

TEST_F(EndOfStream, TargetThatNeverEndsIsClosedAtTheLimit)
{
    REQUIRE_PARSER();
    ASSERT_TRUE(StartTarget({"--keep-sending"}));
    unsigned short metricsPort = UnusedPort();
    ASSERT_TRUE(StartDaemon(MetricsLines(metricsPort)));
    const pid_t pid = daemon.Pid();
    const int descriptorsBefore = SettledOpenFds(pid);
    const std::string trickle = AnswerPattern(1024);

    int client = ConnectLoopback(daemon.ListenPort());
    ASSERT_GE(client, 0);
    ASSERT_NE(SendPattern(client, 16 * KiB, 3000), "");
    // The pair stands once the target's first bytes arrive.
    std::string first(trickle.size(), '\0');
    ASSERT_TRUE(RecvExactly(client, &first[0], first.size(), 20000)) << daemon.Log();
    EXPECT_EQ(first, trickle);
    shutdown(client, SHUT_WR);
    const auto clientEnd = std::chrono::steady_clock::now();
    const double cpuAtEnd = CpuSeconds(pid);
    // The target's end is watched from a thread of its own while the test looks at the daemon.
    std::vector<TargetReport> reports;
    double ended = 0;
    std::thread watcher([&] {
        reports = target->WaitForReports(1, std::chrono::seconds(20));
        ended = std::chrono::duration<double>(std::chrono::steady_clock::now() - clientEnd).count();
    });
    EXPECT_EQ(ReceiveToEnd(client, 20000).end, "eof") << "the client's side did not end in order";
    close(client);

    // Well inside the limit, the target's socket is the one that lingers.
    std::this_thread::sleep_until(clientEnd + std::chrono::seconds(1));
    EXPECT_EQ(Value(Scrape(metricsPort, daemon.Folder()), kLingering), 1);

    watcher.join();
    ASSERT_EQ(reports.size(), 1u) << "the target's connection did not end within 20 s";
    EXPECT_GE(ended, 3.0) << "the target was cut off before the limit; it ended with " << reports[0]["end"];
    EXPECT_LE(ended, 15.0);
    EXPECT_LT(CpuSeconds(pid) - cpuAtEnd, 0.5) << "the daemon spun while the target's socket lingered";

    EXPECT_TRUE(WaitFor([&] { return CountOpenFds(pid) == descriptorsBefore; }, std::chrono::seconds(10)))
        << "descriptors before " << descriptorsBefore << ", now " << CountOpenFds(pid);
    EXPECT_EQ(Value(Scrape(metricsPort, daemon.Folder()), kLingering), 0);

    // The next client is served.
    int next = ConnectLoopback(daemon.ListenPort());
    ASSERT_GE(next, 0);
    std::string answer(trickle.size(), '\0');
    ASSERT_TRUE(RecvExactly(next, &answer[0], answer.size(), 20000)) << daemon.Log();
    EXPECT_EQ(answer, trickle);
    shutdown(next, SHUT_WR);
    EXPECT_EQ(ReceiveToEnd(next, 20000).end, "eof");
    close(next);
}

// ---------------------------------------------------------------------------------------------
// Short connections read the target's tickets before they go, so later ones resume.

TEST_F(EndOfStream, ShortConnectionsResumeTheTargetsSession)
{
    REQUIRE_PARSER();
    ASSERT_TRUE(StartTarget({}));
    unsigned short metricsPort = UnusedPort();
    ASSERT_TRUE(StartDaemon(MetricsLines(metricsPort)));
    const int connections = 10;
    for (int i = 0; i < connections; ++i)
    {
        const std::string text = "short " + std::to_string(i);
        int client = ConnectLoopback(daemon.ListenPort());
        ASSERT_GE(client, 0);
        ASSERT_TRUE(SendAll(client, text.data(), text.size()));
        close(client);
        std::vector<TargetReport> reports = target->WaitForReports(i + 1);
        ASSERT_EQ(reports.size(), static_cast<size_t>(i + 1)) << target->Output();
        EXPECT_EQ(reports[i]["received_bytes"], std::to_string(text.size())) << "connection " << i;
        EXPECT_EQ(reports[i]["end"], "close_notify") << "connection " << i;
    }
    ExpectEveryPairEndedWell(daemon, connections);
    EXPECT_GE(Value(Scrape(metricsPort, daemon.Folder()), kResumed), connections - 2);
}

}  // namespace
