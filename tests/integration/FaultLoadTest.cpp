// The daemon under load it cannot simply keep up with: a client that never reads while the
// target floods it, ten thousand short connections in a row, and more clients than it has
// descriptors for. Memory, descriptors and CPU time are read from /proc; the bounds are generous
// and guard against a missing limit or a busy loop, not against slowness.

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "support/FaultFixture.h"
#include "support/ProcessProbe.h"

using namespace testsupport;

namespace
{

// Flow control holds at most 64 KiB per direction in the daemon; this leaves room for the
// allocator and OpenSSL's records, and is far below what an unlimited buffer would take.
const long kFloodSlackKiB = 16 << 10;

// Under AddressSanitizer every connection costs several times more, and freed memory sits in
// the sanitizer's quarantine, so resident memory says nothing there (in this file's tests too):
// LeakSanitizer checks the same connections for leaks instead when the fixture stops the daemon.
const int kShortConnections = kSanitizedBuild ? 2000 : 10000;
const int kShortClients = 4;
// Freed pair memory may stay with the allocator (free lists, a heap top below the trim
// threshold); a leak of even a few hundred bytes per connection would exceed this.
const long kShortSlackKiB = 2 << 10;

// Samples a value until it stops changing for `still` or the deadline passes; the last value.
size_t WaitUntilSteady(const std::function<size_t()>& sample, std::chrono::milliseconds still,
                       std::chrono::milliseconds deadline)
{
    auto end = std::chrono::steady_clock::now() + deadline;
    size_t last = sample();
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        size_t now = sample();
        if (now != last)
        {
            last = now;
            since = std::chrono::steady_clock::now();
        }
        else if (std::chrono::steady_clock::now() - since >= still)
        {
            break;
        }
    }
    return last;
}

// CPU seconds the process spends over a wall-clock window.
double CpuOver(pid_t pid, std::chrono::milliseconds window)
{
    double before = CpuSeconds(pid);
    std::this_thread::sleep_for(window);
    return CpuSeconds(pid) - before;
}

bool Readable(int fd)
{
    pollfd ready{fd, POLLIN, 0};
    return poll(&ready, 1, 0) > 0;
}

using FaultLoad = FaultFixture;

TEST_F(FaultLoad, ClientThatNeverReadsHoldsOnlyItsBuffersWhileOthersFlow)
{
    // The client that never read closes over unread bytes, which resets its connection.
    daemon.ExpectError("Error in connection with 127.0.0.1:");
    ASSERT_TRUE(StartDaemon());
    ASSERT_TRUE(EchoThrough(daemon.ListenPort(), 1 << 20));
    ASSERT_EQ(WaitUntilIdle().open, 0u);
    long before = ResidentKiB(daemon.Pid());
    ASSERT_GT(before, 0);

    int stuck = ConnectThrough(daemon.ListenPort(), "FLOOD\n");
    ASSERT_GE(stuck, 0);
    // The flood stops when every buffer on the way is full: the client's socket, the daemon's
    // 64 KiB, the target's socket.
    size_t flooded = WaitUntilSteady([&] { return target->Flooded(); }, std::chrono::seconds(1),
                                     std::chrono::seconds(20));
    EXPECT_GT(flooded, size_t(64) << 10) << "the flood did not start";
    EXPECT_LT(flooded, size_t(64) << 20) << "nothing held the flood back";
    long held = ResidentKiB(daemon.Pid());
    if (!kSanitizedBuild)
    {
        EXPECT_LT(held - before, kFloodSlackKiB) << "resident " << before << " KiB before the flood, " << held
                                                 << " KiB while it is held back";
    }
    // Held back means idle (it takes no measurable CPU time): a busy loop on a socket that stays
    // readable or writable would take a whole core, or a good part of one on a busy machine.
    double cpu = CpuOver(daemon.Pid(), std::chrono::seconds(3));
    EXPECT_LT(cpu, 0.3) << "CPU seconds of the daemon over 3 s with the flood held back";

    // Another connection goes on meanwhile, both ways.
    EXPECT_TRUE(EchoThrough(daemon.ListenPort(), 4 << 20));
    EXPECT_EQ(target->Flooded(), flooded) << "the flood moved while its client did not read";
    long after = ResidentKiB(daemon.Pid());
    if (!kSanitizedBuild)
    {
        EXPECT_LT(after - before, kFloodSlackKiB) << "resident " << before << " KiB before, " << after << " KiB after";
    }
    std::cout << "flood held at " << (flooded >> 10) << " KiB sent by the target; daemon resident " << before
              << " KiB before, " << held << " KiB held, " << after << " KiB after a 4 MiB echo beside it; " << cpu
              << " CPU s in 3 s" << std::endl;

    close(stuck);
    StatusReport report = WaitUntilIdle();
    EXPECT_EQ(report.open, 0u) << report.raw;
    EXPECT_EQ(report.total, 3u) << report.raw;
}

TEST_F(FaultLoad, TenThousandShortConnectionsGiveBackMemoryAndDescriptors)
{
    ASSERT_TRUE(StartDaemon());
    auto run = [&](int connections, std::atomic<int>& failures) {
        std::atomic<int> next(0);
        std::vector<std::thread> clients;
        for (int c = 0; c < kShortClients; ++c)
            clients.emplace_back([&] {
                while (next++ < connections)
                    if (!EchoThrough(daemon.ListenPort(), 100))
                        ++failures;
            });
        for (std::thread& client : clients)
            client.join();
    };
    // The first few hundred bring the allocator and OpenSSL to their working size.
    std::atomic<int> failures(0);
    const int warmUp = 200;
    run(warmUp, failures);
    ASSERT_EQ(failures, 0);
    ASSERT_EQ(WaitUntilIdle().open, 0u);
    int descriptors = SettledOpenFds(daemon.Pid());
    long before = ResidentKiB(daemon.Pid());

    auto begin = std::chrono::steady_clock::now();
    run(kShortConnections, failures);
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_EQ(failures, 0) << "connections that did not echo";
    StatusReport report = WaitUntilIdle();
    EXPECT_EQ(report.open, 0u) << report.raw;
    EXPECT_EQ(report.failed, 0u) << report.raw;
    EXPECT_EQ(report.total, static_cast<unsigned long>(warmUp + kShortConnections)) << report.raw;
    EXPECT_TRUE(WaitForDescriptors(descriptors));
    long after = ResidentKiB(daemon.Pid());
    std::cout << kShortConnections << " connections in " << seconds << " s; daemon resident " << before
              << " KiB before, " << after << " KiB after; " << descriptors << " descriptors before and "
              << CountOpenFds(daemon.Pid()) << " after" << std::endl;
    if (!kSanitizedBuild)
    {
        EXPECT_LT(after - before, kShortSlackKiB) << "resident " << before << " KiB before, " << after << " KiB after";
    }
}

// Where the shortage strikes: with an even number of descriptors left for pairs it strikes at
// accept; with one spare, the next client is accepted and then has no socket to the target, so
// that one client is dropped ("internal error") while the others still wait their turn.
struct Shortage
{
    const char* name;
    int spare;
};

// Readable names in test listings and ctest, not the row's raw bytes.
void PrintTo(const Shortage& row, std::ostream* out)
{
    *out << row.name;
}

class FaultDescriptors : public FaultLoad, public ::testing::WithParamInterface<Shortage>
{
};

TEST_P(FaultDescriptors, ClientsBeyondTheDescriptorLimitWaitWithoutSpinning)
{
    const int spare = GetParam().spare;
    const char* shortage = spare == 0 ? "Failed to accept new client: Too many open files"
                                      : "Failed creating socket: Too many open files";
    daemon.ExpectError(shortage);
    int limit = 32;
    int base = 0;
    for (;; ++limit)
    {
        {
            ScopedDescriptorLimit low(limit);
            ASSERT_TRUE(low.Applied());
            ASSERT_TRUE(StartDaemon());
        }
        ASSERT_TRUE(EchoThrough(daemon.ListenPort(), 4096));
        ASSERT_EQ(WaitUntilIdle().open, 0u);
        base = SettledOpenFds(daemon.Pid());
        if ((limit - base) % 2 == spare)
            break;
        ASSERT_TRUE(daemon.Stop());
        ASSERT_LT(limit, 40) << "the daemon's own descriptors keep changing: " << base;
    }
    const int pairs = (limit - base) / 2;
    const int waiting = 6;  // within the listening socket's backlog of 16
    ASSERT_GT(pairs, waiting);

    std::vector<int> held;
    for (int i = 0; i < pairs; ++i)
    {
        int fd = ConnectThrough(daemon.ListenPort(), "ECHO\n");
        ASSERT_GE(fd, 0);
        Conversation seen = Converse(fd, 100, 100);
        ASSERT_EQ(seen.received, 100u) << "held client " << i << " was not served";
        held.push_back(fd);
    }
    // These stay in the kernel's backlog; each sends its bytes and waits for the echo.
    std::vector<int> queued;
    for (int i = 0; i < waiting; ++i)
    {
        int fd = ConnectThrough(daemon.ListenPort(), "ECHO\n");
        ASSERT_GE(fd, 0);
        queued.push_back(fd);
        // The client the daemon drops for want of a target socket may be reset already, its
        // first line unread; the count of dropped clients below accounts for it.
        bool sent = SendAll(fd, "queued", 6);
        EXPECT_TRUE(sent || spare == 1) << "a waiting client could not send";
    }
    ASSERT_TRUE(daemon.WaitForLog(shortage)) << daemon.Log();

    double cpu = CpuOver(daemon.Pid(), std::chrono::seconds(3));
    size_t failures = CountLinesWith(daemon.Log(), shortage);
    std::cout << "out of descriptors: " << cpu << " CPU s in 3 s, " << failures << " failed accepts logged"
              << std::endl;
    EXPECT_LT(cpu, 0.5) << "the daemon spins while it cannot accept";
    // One failure per retry (every 5 s while nothing frees a descriptor), not one per wake-up.
    EXPECT_LE(failures, 3u) << daemon.Log();
    if (spare == 1)
    {
        // The first client beyond the limit took the last descriptor and was dropped; accepting
        // then pauses, so at most one more is dropped per retry instead of the whole backlog.
        size_t dropped = CountLinesWith(daemon.Log(), "MESSAGE=internal error, connection dropped");
        EXPECT_GE(dropped, 1u) << daemon.Log();
        EXPECT_LE(dropped, 2u) << daemon.Log();
    }
    else
    {
        for (int fd : queued)
            EXPECT_FALSE(Readable(fd)) << "a client beyond the limit was answered";
    }

    // Freed descriptors let the waiting clients in, without a new client to wake the daemon.
    for (int fd : held)
        close(fd);
    size_t served = 0;
    for (int fd : queued)
    {
        // A dropped client sees the end of its stream at once, without a byte.
        char echo[6];
        bool answered = RecvExactly(fd, echo, sizeof(echo), 20000);
        if (answered)
        {
            EXPECT_EQ(std::string(echo, sizeof(echo)), "queued");
            ++served;
        }
        EXPECT_TRUE(answered || spare == 1) << "a waiting client was never served";
        close(fd);
    }
    size_t droppedInAll = CountLinesWith(daemon.Log(), "MESSAGE=internal error, connection dropped");
    EXPECT_EQ(served + droppedInAll, queued.size()) << daemon.Log();
    EXPECT_GE(served, queued.size() - 2) << "the waiting clients were dropped instead of served";
    EXPECT_TRUE(EchoThrough(daemon.ListenPort(), 64 << 10)) << "a new client after the shortage";
    StatusReport report = WaitUntilIdle();
    EXPECT_EQ(report.open, 0u) << report.raw;
    EXPECT_EQ(report.failed, 0u) << report.raw;
    EXPECT_EQ(report.total, static_cast<unsigned long>(1 + pairs + waiting + 1)) << report.raw;
    EXPECT_TRUE(WaitForDescriptors(base));
}

INSTANTIATE_TEST_SUITE_P(Where, FaultDescriptors,
                         ::testing::Values(Shortage{"AtAccept", 0}, Shortage{"AtTheTargetSocket", 1}),
                         [](const ::testing::TestParamInfo<Shortage>& info) { return std::string(info.param.name); });

}  // namespace
