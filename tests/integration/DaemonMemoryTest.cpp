// What the daemon's resident memory does over a long life: a reload frees the target factory it
// replaced. The figures are VmRSS from /proc; each test prints what it saw.

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <string>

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

}  // namespace
