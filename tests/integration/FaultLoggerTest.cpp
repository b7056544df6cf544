// Logger programs that misbehave: one that sleeps far longer than the test, one that cannot be
// executed. The relay goes on at its usual pace, every event still starts its program, and the
// daemon is left with no child of its own, ended or not.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "support/FaultFixture.h"
#include "support/ProcessProbe.h"

using namespace testsupport;

namespace
{

const int kConnections = 5;
// Each connection sends "connect" and "disconnect".
const size_t kEvents = 2 * kConnections;

struct BadLogger
{
    const char* name;
    int mode;           // given to the program once the daemon has started with it
    const char* error;  // the reason each event's program start logs, or null
};

// Test listings (and ctest's names) show the row's name rather than its bytes.
void PrintTo(const BadLogger& row, std::ostream* out)
{
    *out << row.name;
}

class FaultLogger : public FaultFixture, public ::testing::WithParamInterface<BadLogger>
{
protected:
    // The programs that started, by the PIDs they wrote down; each is ended by its PID.
    std::vector<pid_t> StartedPrograms() const
    {
        std::vector<pid_t> pids;
        std::istringstream in(ReadFile(pidFile));
        for (pid_t pid; in >> pid;)
            pids.push_back(pid);
        return pids;
    }

    void TearDown() override
    {
        for (pid_t pid : StartedPrograms())
            kill(pid, SIGKILL);
    }

    TempDir programs;
    std::string pidFile;
};

TEST_P(FaultLogger, RelayGoesOnAndNoChildIsLeft)
{
    const BadLogger& logger = GetParam();
    // The daemon runs its program as the restricted user, which must be able to write here.
    std::string shared = programs.File("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
    pidFile = shared + "/pids";
    // Start-up refuses a program it cannot start: this one loses its rights afterwards.
    std::string program = programs.Write(
        "logger", "#!/bin/sh\necho $$ >> " + pidFile + "\nexec sleep 60\n", 0755);
    std::string error = logger.error != nullptr ? "execve failed for " + program + logger.error : "";
    if (logger.error != nullptr)
        daemon.ExpectError(error);
    ASSERT_TRUE(StartDaemon("Logger " + program + "\n"));
    ASSERT_EQ(chmod(program.c_str(), logger.mode), 0);

    // Each echo has a deadline far shorter than the program's minute of sleep: a relay that
    // waited for its program would miss it at the first event.
    for (int i = 0; i < kConnections; ++i)
        ASSERT_TRUE(EchoThrough(daemon.ListenPort(), 64 << 10, std::chrono::seconds(20))) << "connection " << i;
    StatusReport report = WaitUntilIdle();
    EXPECT_EQ(report.open, 0u) << report.raw;
    EXPECT_EQ(report.total, static_cast<unsigned long>(kConnections)) << report.raw;

    std::string log = daemon.Log();
    EXPECT_EQ(CountLinesWith(log, "Sending log {EVENT="), kEvents) << log;
    if (logger.error != nullptr)
    {
        // Each program start fails on its own, in a process of its own, and says so.
        EXPECT_TRUE(WaitFor([&] { return CountLinesWith(daemon.Log(), error) == kEvents; },
                            std::chrono::seconds(20)))
            << daemon.Log();
        EXPECT_TRUE(StartedPrograms().empty());
    }
    else
    {
        ASSERT_TRUE(WaitFor([&] { return StartedPrograms().size() == kEvents; }, std::chrono::seconds(20)))
            << StartedPrograms().size() << " of " << kEvents << " programs started";
        for (pid_t pid : StartedPrograms())
            EXPECT_EQ(kill(pid, 0), 0) << "program " << pid << " should still be sleeping";
    }
    // The daemon waits only for its short-lived first child; what it started belongs to init.
    EXPECT_TRUE(WaitFor([&] { return Children(daemon.Pid()).empty(); }, std::chrono::seconds(10)))
        << Children(daemon.Pid()).size() << " children left, " << ZombieChildren(daemon.Pid()).size()
        << " of them ended and not reaped";
    EXPECT_TRUE(ZombieChildren(daemon.Pid()).empty());
}

INSTANTIATE_TEST_SUITE_P(Programs, FaultLogger,
                         ::testing::Values(BadLogger{"SleepsLong", 0755, nullptr},
                                           BadLogger{"NotExecutable", 0644, ": Permission denied"}),
                         [](const ::testing::TestParamInfo<BadLogger>& info) { return info.param.name; });

}  // namespace
