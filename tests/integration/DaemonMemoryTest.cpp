// What the daemon's resident memory does over a long life: a reload frees the target factory it
// replaced, and the heap that a peak of clients took is given back once they have gone. The
// figures are VmRSS from /proc; each test prints what it saw.

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/DaemonFixture.h"
#include "support/ProcessProbe.h"
#include "support/TestCa.h"
#include "support/TestSupport.h"
#include "support/TlsEchoTarget.h"

using namespace testsupport;

namespace
{

constexpr long kReloadSlackKiB = 1024;
constexpr int kReloads = 1000;
constexpr long kPeakSlackKiB = 5 * 1024;
constexpr int kIdleClients = 1000;
constexpr int kClientsPerRound = 50;

// Client sockets, closed when the test ends whichever way it ends.
struct ClientSockets : std::vector<int>
{
    ClientSockets() = default;
    ~ClientSockets() { CloseAll(); }
    ClientSockets(const ClientSockets&) = delete;
    ClientSockets& operator=(const ClientSockets&) = delete;
    void CloseAll()
    {
        for (int fd : *this)
            close(fd);
        clear();
    }
};

class DaemonMemory : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The sanitizer's allocator keeps freed blocks in quarantine and its own shadow memory:
        // resident memory there says nothing about the daemon's heap.
        if (kSanitizedBuild)
            GTEST_SKIP() << "resident memory is the sanitizer's own in the sanitizer build";
        REQUIRE_DEMO_CA();
        target.reset(new TlsEchoTarget(TestCa::LoadDemoCa()->Issue(certificates, "target")));
        ASSERT_TRUE(daemon.Start(DaemonConfig(target->Port())));
        started = ResidentKiB(daemon.Pid());
        ASSERT_GT(started, 0);
    }

    // Polls the daemon's resident memory until it is at most limit KiB; the last figure read.
    long WaitForResidentAtMost(long limit, std::chrono::milliseconds deadline)
    {
        long last = ResidentKiB(daemon.Pid());
        WaitFor([&] { return (last = ResidentKiB(daemon.Pid())) <= limit; }, deadline);
        return last;
    }

    TempDir certificates;
    std::unique_ptr<TlsEchoTarget> target;
    DaemonFixture daemon;
    long started = 0;  // KiB, right after start-up
};

TEST_F(DaemonMemory, ReloadsWithNothingOpenKeepResidentMemory)
{
    const std::string reloaded = "Info Configuration reloaded";
    size_t seen = 0;
    for (int i = 0; i < kReloads; ++i)
    {
        // One at a time: signals sent while one waits are merged into one reload.
        ASSERT_TRUE(daemon.Process().Signal(SIGHUP)) << "the daemon ended at reload " << i;
        ASSERT_TRUE(WaitFor([&] { return CountLinesWith(daemon.Log(), reloaded) > seen; }))
            << "no \"" << reloaded << "\" after SIGHUP " << i;
        seen = CountLinesWith(daemon.Log(), reloaded);
    }
    // What a reload replaced is freed at once when nothing uses it; the heap keeps that for the
    // next one rather than give it back, so the figure is near, not equal to, the first.
    long after = ResidentKiB(daemon.Pid());
    std::cout << kReloads << " reloads: daemon resident " << started << " KiB at start, " << after << " KiB after"
              << std::endl;
    EXPECT_LE(after - started, kReloadSlackKiB) << "resident " << started << " KiB at start, " << after
                                                 << " KiB after " << kReloads << " reloads";
}

TEST_F(DaemonMemory, HeapOfAPeakOfIdleClientsGoesBackOnceTheyLeave)
{
    target->AllowConnections(kIdleClients);
    target->HoldIdleConnections();
    ClientSockets clients;
    // In rounds that the target's listen queue takes without dropping a connect.
    while (clients.size() < static_cast<size_t>(kIdleClients))
    {
        for (int i = 0; i < kClientsPerRound; ++i)
        {
            int fd = ConnectLoopback(daemon.ListenPort());
            ASSERT_GE(fd, 0) << "client " << clients.size();
            clients.push_back(fd);
        }
        ASSERT_TRUE(WaitFor([&] { return target->Handshakes() >= static_cast<int>(clients.size()); },
                            std::chrono::seconds(60)))
            << target->Handshakes() << " handshakes at the target for " << clients.size() << " clients";
    }
    // Every pair has finished its handshake and sits idle.
    StatusReport report = daemon.WaitForStatus(
        [](const StatusReport& r) { return r.open == static_cast<unsigned long>(kIdleClients); },
        std::chrono::seconds(120));
    ASSERT_EQ(report.open, static_cast<unsigned long>(kIdleClients)) << report.raw;
    long peak = ResidentKiB(daemon.Pid());

    clients.CloseAll();
    report = daemon.WaitForStatus([](const StatusReport& r) { return r.open == 0; }, std::chrono::seconds(60));
    ASSERT_EQ(report.open, 0u) << report.raw;
    auto left = std::chrono::steady_clock::now();
    long after = WaitForResidentAtMost(started + kPeakSlackKiB, std::chrono::seconds(10));
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - left).count();
    std::cout << kIdleClients << " idle clients: daemon resident " << started << " KiB at start, " << peak
              << " KiB with all open, " << after << " KiB " << seconds << " s after the last left" << std::endl;
    EXPECT_LE(after - started, kPeakSlackKiB) << "resident " << started << " KiB at start, " << peak
                                               << " KiB at the peak, " << after << " KiB 10 s after the last left";
}

}  // namespace
