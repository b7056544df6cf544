// Connections reset mid-stream, from the client and from the target, many times over: the
// daemon stays up, each pair ends with its "disconnect", the open counter returns to 0 and no
// descriptor is left behind.

#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/FaultFixture.h"

using namespace testsupport;

namespace
{

const int kConnections = 200;
// Opened together before any of them is reset, so resets meet pairs that are busy.
const int kBatch = 10;
const size_t kStreamBytes = 256 << 10;
// The target resets after this much; the client would send more.
const size_t kTargetResetAt = 48 << 10;
const size_t kTargetRecordBytes = 16 << 10;
// A client resets once this much came back: both directions then carry bytes.
const size_t kClientResetAt = 16 << 10;

struct ResetSide
{
    const char* name;
    bool clientResets;  // else the target resets
};

// Test listings (and ctest's names) show the row's name rather than its bytes.
void PrintTo(const ResetSide& row, std::ostream* out)
{
    *out << row.name;
}

class FaultResets : public FaultFixture, public ::testing::WithParamInterface<ResetSide>
{
};

TEST_P(FaultResets, EveryPairEndsAndGivesBackItsDescriptors)
{
    // A reset shows as a failed read or an error event on the side that was reset.
    daemon.ExpectError("Error in connection with 127.0.0.1:");
    daemon.ExpectError("Read failed fd ");
    daemon.ExpectError("Write failed fd ");
    ASSERT_TRUE(StartDaemon());
    // The first connection loads whatever the daemon loads lazily; count from there.
    ASSERT_TRUE(EchoThrough(daemon.ListenPort(), 4096));
    ASSERT_EQ(WaitUntilIdle().open, 0u);
    int descriptors = SettledOpenFds(daemon.Pid());
    ASSERT_GT(descriptors, 0);

    const bool clientResets = GetParam().clientResets;
    std::string firstLine = clientResets ? "ECHO\n" : "RESET " + std::to_string(kTargetResetAt) + "\n";
    for (int done = 0; done < kConnections; done += kBatch)
    {
        std::vector<int> clients;
        for (int i = 0; i < kBatch; ++i)
        {
            int fd = ConnectThrough(daemon.ListenPort(), firstLine);
            ASSERT_GE(fd, 0) << "connection " << done + i;
            clients.push_back(fd);
        }
        for (int fd : clients)
        {
            Conversation seen = Converse(fd, kStreamBytes, clientResets ? kClientResetAt : kStreamBytes);
            EXPECT_FALSE(seen.corrupt);
            if (clientResets)
            {
                EXPECT_GE(seen.received, kClientResetAt) << "the echo stopped before the client reset";
                ResetClose(fd);
            }
            else
            {
                EXPECT_TRUE(seen.ended) << "the daemon kept the client after the target's reset; " << seen.received
                                        << " bytes came back";
                // The target echoes whole records, so the one that crosses the mark comes back too.
                EXPECT_LT(seen.received, kTargetResetAt + kTargetRecordBytes);
                close(fd);
            }
        }
    }

    StatusReport report = WaitUntilIdle();
    EXPECT_EQ(report.open, 0u) << report.raw;
    EXPECT_EQ(report.failed, 0u) << report.raw;
    EXPECT_EQ(report.total, kConnections + 1u) << report.raw;
    EXPECT_TRUE(WaitForDescriptors(descriptors));
    std::string log = daemon.Log();
    EXPECT_EQ(CountLinesWith(log, "Sending log {EVENT=connect, "), kConnections + 1u);
    EXPECT_EQ(CountLinesWith(log, "Sending log {EVENT=disconnect, "), kConnections + 1u);
    if (!clientResets)
    {
        EXPECT_EQ(target->Resets(), kConnections);
    }
    // Still serving after all of it. Idle again before the fixture stops the daemon: a pair still
    // open at SIGINT ends with the process, which the sanitizer build reports as a leak.
    EXPECT_TRUE(EchoThrough(daemon.ListenPort(), 64 << 10));
    EXPECT_EQ(daemon.WaitForStatus([](const StatusReport& r) { return r.total == kConnections + 2u && r.open == 0; })
                  .open,
              0u);
}

INSTANTIATE_TEST_SUITE_P(Sides, FaultResets,
                         ::testing::Values(ResetSide{"Client", true}, ResetSide{"Target", false}),
                         [](const ::testing::TestParamInfo<ResetSide>& info) { return info.param.name; });

}  // namespace
