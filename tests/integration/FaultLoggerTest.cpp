// Logger programs that misbehave: one that sleeps far longer than the test, one that cannot be
// executed. The relay goes on at its usual pace, every event still starts its program, and each
// program the daemon started is reaped as it ends. A stream of clients leaves no zombie, and
// each program sees the daemon's standard descriptors only.

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <ostream>
#include <string>
#include <vector>

#include "support/FaultFixture.h"
#include "support/ProcessProbe.h"
#include "support/ProgramRecord.h"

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
    // Each program is the daemon's own child, with no process in between; the daemon's loop
    // reaps each as it ends.
    std::vector<pid_t> started = StartedPrograms();
    std::vector<pid_t> children = Children(daemon.Pid());
    std::sort(started.begin(), started.end());
    std::sort(children.begin(), children.end());
    EXPECT_EQ(children, started);
    for (pid_t pid : started)
        kill(pid, SIGKILL);
    EXPECT_TRUE(WaitFor([&] { return Children(daemon.Pid()).empty(); }, std::chrono::seconds(10)))
        << Children(daemon.Pid()).size() << " children left, " << ZombieChildren(daemon.Pid()).size()
        << " of them ended and not reaped";
}

INSTANTIATE_TEST_SUITE_P(Programs, FaultLogger,
                         ::testing::Values(BadLogger{"SleepsLong", 0755, nullptr},
                                           BadLogger{"NotExecutable", 0644, ": Permission denied"}),
                         [](const ::testing::TestParamInfo<BadLogger>& info) { return info.param.name; });

using LoggerStream = FaultFixture;

std::vector<std::string> ListFolder(const std::string& path)
{
    std::vector<std::string> names;
    if (DIR* folder = opendir(path.c_str()))
    {
        while (dirent* entry = readdir(folder))
            if (entry->d_name[0] != '.')
                names.emplace_back(entry->d_name);
        closedir(folder);
    }
    return names;
}

std::string SingleQuoted(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

TEST_F(LoggerStream, ClientsOneAfterAnotherLeaveNoZombieAndEachProgramSeesTheStandardDescriptorsOnly)
{
    const int connections = 200;
    TempDir programs;
    // The daemon runs its program as the restricted user, which must be able to write here.
    std::string shared = programs.File("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
    ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
    // The script's shell keeps the script open; the shell it becomes holds only what it inherited.
    std::string program = programs.Write(
        "logger", "#!/bin/sh\nexec /bin/sh -c " + SingleQuoted(RecorderScript()) + " \"" + shared + "/$$\"\n", 0755);
    ASSERT_TRUE(StartDaemon("Logger " + program + "\n"));
    for (int i = 0; i < connections; ++i)
        ASSERT_TRUE(EchoThrough(daemon.ListenPort(), 512, std::chrono::seconds(20))) << "connection " << i;

    auto records = [&] {
        std::vector<ProgramRecord> found;
        for (const std::string& name : ListFolder(shared))
            if (name.find('.') == std::string::npos)
                found.push_back(ReadProgramRecord(shared + "/" + name));
        return found;
    };
    ASSERT_TRUE(WaitFor([&] { return records().size() == 2u * connections; }, std::chrono::seconds(120)))
        << records().size() << " of " << 2 * connections << " programs recorded";
    EXPECT_TRUE(WaitFor([&] { return Children(daemon.Pid()).empty(); }, std::chrono::seconds(20)))
        << Children(daemon.Pid()).size() << " children left, " << ZombieChildren(daemon.Pid()).size()
        << " of them ended and not reaped";
    size_t wrong = 0;
    for (const ProgramRecord& record : records())
    {
        std::vector<int> descriptors;
        for (const auto& entry : record.descriptors)
            descriptors.push_back(entry.first);
        bool right = descriptors == std::vector<int>{0, 1, 2} && record.parent == daemon.Pid() &&
                     record.session == record.pid;
        if (!right && wrong++ < 3)
            ADD_FAILURE() << "program " << record.pid << " of parent " << record.parent << " in session "
                          << record.session << " has " << descriptors.size() << " descriptors";
    }
    EXPECT_EQ(wrong, 0u);
}

}  // namespace
