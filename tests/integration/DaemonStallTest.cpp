// A target that completes the handshake, reads its first line and never reads again, while its
// client uploads until its sends block and then leaves: the target owes the client's bytes and
// takes none. A client that closes in order never shows its end to the daemon (its end waits
// behind the bytes still queued on its side, which the daemon has no room to read); one that
// resets does. Either way DeliveryTimeout ends such a pair with a line that names both sides,
// its own end cause, and every descriptor given back; with DeliveryTimeout 0 the pair stays.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/DaemonFixture.h"
#include "support/FaultFixture.h"
#include "support/MetricsScrape.h"
#include "support/ProcessProbe.h"

using namespace testsupport;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace
{

const int kDeliveryS = 3;
// The pair ends with a reset at the limit. Its client has gone and is owed nothing, so its
// side closes at once; the bound still allows the linger set's time limit (5 s) for a side
// handed to it, and a margin for a loaded host.
const auto kEndBound = std::chrono::seconds(kDeliveryS + 5 + 4);
// An upload is blocked once no send has gone through for this long; each is bounded too.
const int kBlockedMs = 1000;
const size_t kUploadLimit = size_t(256) << 20;
const auto kUploadDeadline = std::chrono::seconds(60);

// Sends on every socket at once until none has taken a byte for kBlockedMs; the bytes each took.
std::vector<size_t> UploadUntilBlocked(const std::vector<int>& fds)
{
    std::vector<size_t> sent(fds.size(), 0);
    std::vector<Clock::time_point> movedAt(fds.size(), Clock::now());
    std::vector<char> chunk(65536, 'u');
    auto end = Clock::now() + kUploadDeadline;
    for (int fd : fds)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    for (;;)
    {
        std::vector<pollfd> waiting;
        std::vector<size_t> index;
        for (size_t i = 0; i < fds.size(); ++i)
        {
            if (sent[i] < kUploadLimit && Clock::now() - movedAt[i] < milliseconds(kBlockedMs))
            {
                waiting.push_back(pollfd{fds[i], POLLOUT, 0});
                index.push_back(i);
            }
        }
        if (waiting.empty() || Clock::now() >= end)
            return sent;
        if (poll(waiting.data(), waiting.size(), 100) <= 0)
            continue;
        for (size_t k = 0; k < waiting.size(); ++k)
        {
            size_t i = index[k];
            if ((waiting[k].revents & POLLOUT) == 0)
                continue;
            ssize_t count = send(fds[i], chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (count > 0)
            {
                sent[i] += static_cast<size_t>(count);
                movedAt[i] = Clock::now();
            }
            else if (count < 0 && errno != EAGAIN && errno != EINTR)
            {
                sent[i] = kUploadLimit;  // the daemon ended it: nothing more to send
            }
        }
    }
}

class Stall : public FaultFixture
{
protected:
    // `count` clients of stalled targets, their sends blocked; the clients' local ports, or empty
    // after a failure.
    std::vector<unsigned short> StallClients(size_t count, unsigned long openBefore = 0)
    {
        std::vector<unsigned short> ports;
        for (size_t i = 0; i < count; ++i)
        {
            int fd = ConnectThrough(daemon.ListenPort(), "STALL\n");
            EXPECT_GE(fd, 0) << "client " << i;
            if (fd < 0)
                return {};
            clients.push_back(fd);
            ports.push_back(LocalPort(fd));
        }
        StatusReport report =
            daemon.WaitForStatus([&](const StatusReport& seen) { return seen.open == openBefore + count; });
        EXPECT_EQ(report.open, openBefore + count) << "not every target handshake finished:\n" << report.raw;
        for (size_t sent : UploadUntilBlocked(clients))
            EXPECT_GT(sent, size_t(0));
        return ports;
    }

    void CloseClients(bool reset = true)
    {
        for (int fd : clients)
        {
            if (reset)
                ResetClose(fd);
            else
                close(fd);
        }
        clients.clear();
    }

    void TearDown() override { CloseClients(); }

    ::testing::AssertionResult StartStalling(const std::string& lines)
    {
        // The clients' resets are logged as errors of their connections.
        daemon.ExpectError("Connection reset by peer");
        return StartDaemon(lines);
    }

    std::vector<int> clients;
    unsigned short metricsPort = UnusedPort();
};

struct Leaving
{
    const char* name;
    bool reset;
    const char* reason;  // how the line ends, after "took no byte for 3 s "
};

class StallEnds : public Stall, public ::testing::WithParamInterface<Leaving>
{
};

TEST_P(StallEnds, DeliveryTimeoutEndsThePairWithItsLineAndCause)
{
    ASSERT_TRUE(StartStalling("DeliveryTimeout " + std::to_string(kDeliveryS) + "\n" + MetricsLines(metricsPort)));
    auto began = Clock::now();
    std::vector<unsigned short> ports = StallClients(1);
    ASSERT_EQ(ports.size(), 1u);
    CloseClients(GetParam().reset);

    std::string line = "Closing connection 127.0.0.1:" + std::to_string(ports[0]) + " <> 127.0.0.1:" +
                       std::to_string(target->Port()) + ": the target took no byte for 3 s ";
    ASSERT_TRUE(daemon.WaitForLog(line, kEndBound)) << daemon.Log();
    const std::string log = daemon.Log();
    const std::string ending = log.substr(log.find(line) + line.size());
    // A reset may come before the limit of the held-back client passes, or after.
    EXPECT_TRUE(ending.rfind(GetParam().reason, 0) == 0 || ending.rfind("while the client waited to send", 0) == 0)
        << ending.substr(0, ending.find('\n'));
    EXPECT_GE(Clock::now() - began, milliseconds(kDeliveryS * 1000)) << "the pair ended before its delivery limit";
    StatusReport report = WaitUntilIdle(kEndBound);
    EXPECT_EQ(report.open, 0u) << report.raw;
    EXPECT_TRUE(WaitFor([&] { return target->StallsEnded() == 1; }, kEndBound)) << "the target never saw its end";
    std::string metrics = Exchange(metricsPort, kScrape);
    EXPECT_NE(metrics.find("zelvanproxy_pairs_ended_total{cause=\"delivery_timeout\"} 1"), std::string::npos)
        << metrics;
}

INSTANTIATE_TEST_SUITE_P(Clients, StallEnds,
                         ::testing::Values(Leaving{"ClosingInOrder", false, "while the client waited to send"},
                                           Leaving{"Resetting", true, "after the client failed"}),
                         [](const ::testing::TestParamInfo<Leaving>& info) { return std::string(info.param.name); });

// Without the limit nothing else ends such a pair: the target is alive and no idle limit is set.
TEST_F(Stall, WithoutTheLimitThePairStays)
{
    ASSERT_TRUE(StartStalling("DeliveryTimeout 0\n"));
    ASSERT_EQ(StallClients(1).size(), 1u);
    CloseClients();
    const auto watched = std::chrono::seconds(kDeliveryS + 3);
    StatusReport report = daemon.WaitForStatus([](const StatusReport& seen) { return seen.open == 0; }, watched);
    EXPECT_EQ(report.open, 1u) << "the pair ended without a delivery limit:\n" << report.raw << daemon.Log();
    EXPECT_EQ(CountLinesWith(daemon.Log(), "took no byte"), 0u) << daemon.Log();
    EXPECT_EQ(target->StallsEnded(), 0);
}

// A hundred such pairs, a batch at a time (the target serves 48 connections at once): the
// daemon gives back every descriptor and its open count.
TEST_F(Stall, AHundredPairsGiveEverythingBack)
{
    const size_t kBatches = 4;
    const size_t kBatch = 25;
    ASSERT_TRUE(StartStalling("DeliveryTimeout " + std::to_string(kDeliveryS) + "\n"));
    // Once the status client of the start-up check has been served and closed.
    ASSERT_EQ(WaitUntilIdle().open, 0u);
    int descriptors = CountOpenFds(daemon.Pid());
    ASSERT_GT(descriptors, 0);
    for (size_t batch = 0; batch < kBatches; ++batch)
    {
        SCOPED_TRACE("batch " + std::to_string(batch));
        ASSERT_EQ(StallClients(kBatch).size(), kBatch);
        CloseClients();
        StatusReport report = WaitUntilIdle(kEndBound);
        ASSERT_EQ(report.open, 0u) << report.raw;
    }
    // At most where they were: one held at start-up may be gone since, but none may stay.
    EXPECT_TRUE(WaitFor([&] { return CountOpenFds(daemon.Pid()) <= descriptors; }, kEndBound))
        << CountOpenFds(daemon.Pid()) << " descriptors, " << descriptors << " before";
    StatusReport report = ReadStatusReport(daemon.StatusPort());
    EXPECT_EQ(report.open, 0u) << report.raw;
    EXPECT_EQ(report.total, kBatches * kBatch) << report.raw;
    EXPECT_EQ(CountLinesWith(daemon.Log(), "the target took no byte for 3 s "), kBatches * kBatch);
}

}  // namespace
