// Programs started by the loop's owner: what each program gets (exactly its arguments,
// environment and the descriptors it was given, in a session of its own or not), how a start
// that cannot execute fails, and that every program is reaped by the loop, with or without a
// pidfd, and never waited for.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "log/Logger.h"
#include "process/ProgramStarter.h"
#include "support/ProcessProbe.h"
#include "support/ProgramRecord.h"
#include "support/RelayFixture.h"
#include "support/TestSupport.h"

using namespace std::chrono_literals;
using namespace testsupport;

namespace
{

std::string Link(int fd)
{
    char target[4096] = {};
    ssize_t length = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof(target) - 1);
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

bool Gone(pid_t pid)
{
    return kill(pid, 0) != 0 && errno == ESRCH;
}

// /bin/sh -c script with the given operands, and the search path the script's tools need.
CProgramLaunch Shell(const std::string& script, std::vector<std::string> operands = {"sh"})
{
    CProgramLaunch launch;
    launch.path = "/bin/sh";
    launch.arguments = {"sh", "-c", script};
    launch.arguments.insert(launch.arguments.end(), operands.begin(), operands.end());
    launch.environment = {"PATH=/bin:/usr/bin"};
    return launch;
}

struct Ends
{
    std::map<pid_t, CProgramEnd> byPid;
    CProgramStarter::COnEnd Recorder()
    {
        return [this](pid_t pid, const CProgramEnd& end) { byPid[pid] = end; };
    }
};

}  // namespace

TEST(ProgramStarter, ProgramGetsExactlyItsArgumentsEnvironmentAndDescriptors)
{
    struct Row
    {
        const char* name;
        bool newSession;
        bool ownFolder;
    };
    const Row rows[] = {{"own session and folder", true, true}, {"the caller's session and folder", false, false}};
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        TempDir dir;
        // Neither is close-on-exec: the starter alone decides what the program gets. The second
        // is handed first, so whichever holds a low number is moved past the other.
        int first = open(dir.Write("first", "1").c_str(), O_RDONLY);
        int second = open(dir.Write("second", "2").c_str(), O_RDONLY);
        int stray = open("/dev/null", O_RDONLY);
        ASSERT_GT(first, 2);
        ReactorDriver driver;
        CProgramStarter starter(driver.Reactor());
        const std::string out = dir.File("record");
        CProgramLaunch launch = Shell(RecorderScript(), {out, "one", "two words", ""});
        launch.arguments[0] = "recorder";
        launch.environment = {"PATH=/bin:/usr/bin", "EMPTY=", "LISTEN_PID=", "SPACED= a b "};
        launch.pidEntry = 2;
        launch.descriptors = {second, first};
        launch.newSession = row.newSession;
        if (row.ownFolder)
            launch.workingDirectory = dir.Path();
        Ends ends;
        CStartResult started = starter.Start(launch, ends.Recorder());
        ASSERT_GT(started.pid, 0) << strerror(started.error);

        ASSERT_TRUE(driver.RunUntil([&] { return ends.byPid.count(started.pid) == 1; }, 20s));
        ProgramRecord record = ReadProgramRecord(out);
        ASSERT_TRUE(record.complete) << ReadFile(out + ".part");
        EXPECT_EQ(record.pid, started.pid);
        EXPECT_EQ(record.arguments, launch.arguments);
        EXPECT_EQ(record.environment, (std::vector<std::string>{"PATH=/bin:/usr/bin", "EMPTY=",
                                                                "LISTEN_PID=" + std::to_string(started.pid),
                                                                "SPACED= a b "}));
        std::map<int, std::string> expected = {{0, Link(0)}, {1, out + ".part"}, {2, Link(2)},
                                               {3, dir.File("second")}, {4, dir.File("first")}};
        EXPECT_EQ(record.descriptors, expected);
        // Started by this process itself, nothing in between.
        EXPECT_EQ(record.parent, getpid());
        EXPECT_EQ(record.session, row.newSession ? started.pid : getsid(0));
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        EXPECT_EQ(record.workingDirectory, row.ownFolder ? dir.Path() : std::string(cwd));
        EXPECT_EQ(ends.byPid[started.pid].exitStatus, 0);
        EXPECT_TRUE(Gone(started.pid)) << "reaped by the loop";
        close(first);
        close(second);
        close(stray);
    }
}

// The program cannot be executed: the start says why, and no process is left of it.
TEST(ProgramStarter, StartThatCannotExecuteFailsWithTheReasonAndLeavesNoProcess)
{
    TempDir dir;
    struct Row
    {
        const char* name;
        std::string path;
        std::string folder;
        int error;
    };
    const Row rows[] = {{"missing", dir.File("missing"), "", ENOENT},
                        {"folder", dir.Path(), "", EACCES},
                        {"no execute bit", dir.Write("plain", "#!/bin/sh\nexit 0\n", 0644), "", EACCES},
                        {"neither script nor binary", dir.Write("text", "exit 0\n", 0755), "", ENOEXEC},
                        {"working folder missing", "/bin/true", dir.File("gone"), ENOENT}};
    ReactorDriver driver;
    CProgramStarter starter(driver.Reactor());
    const int descriptors = CountOpenFds();
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        CProgramLaunch launch;
        launch.path = row.path;
        launch.arguments = {row.path};
        launch.workingDirectory = row.folder;
        bool told = false;
        CStartResult started = starter.Start(launch, [&](pid_t, const CProgramEnd&) { told = true; });
        EXPECT_EQ(started.pid, -1);
        EXPECT_TRUE(started.execFailed);
        EXPECT_EQ(started.error, row.error) << strerror(started.error);
        EXPECT_EQ(starter.Running(), 0u);
        EXPECT_TRUE(ZombieChildren(getpid()).empty());
        EXPECT_TRUE(Children(getpid()).empty());
        EXPECT_FALSE(told) << "a program that never ran does not end";
    }
    EXPECT_EQ(CountOpenFds(), descriptors);
}

// Start returns while its program runs; the loop reaps every program as it ends, tells its
// owner how, and keeps no descriptor of it.
TEST(ProgramStarter, EveryEndIsReapedByTheLoopWhileTheCallerGoesOn)
{
    ReactorDriver driver;
    CProgramStarter starter(driver.Reactor());
    const int descriptors = CountOpenFds();
    struct Row
    {
        const char* script;
        int exitStatus;
        int signal;
    };
    const Row rows[] = {{"exit 0", 0, 0}, {"exit 3", 3, 0}, {"kill -TERM $$", 0, SIGTERM}, {"exec sleep 30", 0, SIGKILL}};
    Ends ends;
    std::map<pid_t, const Row*> started;
    pid_t sleeper = -1;
    auto before = std::chrono::steady_clock::now();
    for (const Row& row : rows)
    {
        CStartResult result = starter.Start(Shell(row.script), ends.Recorder());
        ASSERT_GT(result.pid, 0) << strerror(result.error);
        started[result.pid] = &row;
        if (row.signal == SIGKILL)
            sleeper = result.pid;
    }
    // A bound for a loaded machine, far below the sleep the caller would otherwise wait for.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    EXPECT_EQ(starter.Polled(), 0u) << "each program has its pidfd";

    ASSERT_TRUE(driver.RunUntil([&] { return ends.byPid.size() == std::size(rows) - 1; }, 20s));
    EXPECT_NE(ProcessState(sleeper), 0) << "the long program still runs";
    EXPECT_EQ(starter.Running(), 1u);
    ASSERT_EQ(kill(sleeper, SIGKILL), 0);
    ASSERT_TRUE(driver.RunUntil([&] { return starter.Running() == 0; }, 20s));
    for (const auto& entry : started)
    {
        SCOPED_TRACE(entry.second->script);
        ASSERT_EQ(ends.byPid.count(entry.first), 1u);
        EXPECT_EQ(ends.byPid[entry.first].exitStatus, entry.second->exitStatus);
        EXPECT_EQ(ends.byPid[entry.first].signal, entry.second->signal);
        EXPECT_TRUE(Gone(entry.first));
    }
    EXPECT_TRUE(Children(getpid()).empty());
    // The reaped children's handlers go after the batch; their pidfds went at once.
    EXPECT_EQ(CountOpenFds(), descriptors);
}

// With no descriptor to spare there is no pidfd: the programs are still reaped, by the poll,
// and their owners told. Run in a child process of the test, whose descriptor limit is lowered
// to what it has open.
TEST(ProgramStarter, WithoutPidfdsThePollReapsEveryProgram)
{
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime needs descriptors of its own (a pipe through which it probes memory
    // when it checks an object's type): with none left it reports types it could not check.
    GTEST_SKIP() << "needs every descriptor used up, which the sanitizers' runtime cannot work without";
#endif
    auto run = [] {
        ReactorDriver driver;
        CProgramStarter starter(driver.Reactor());
        // A new descriptor takes the lowest free number, which the limit must exceed.
        int lowestFree = open("/dev/null", O_RDONLY);
        close(lowestFree);
        rlimit limit{static_cast<rlim_t>(lowestFree), static_cast<rlim_t>(lowestFree)};
        if (lowestFree < 0 || setrlimit(RLIMIT_NOFILE, &limit) != 0 || open("/dev/null", O_RDONLY) >= 0 ||
            errno != EMFILE)
        {
            fprintf(stderr, "could not use up the descriptors\n");
            _exit(2);
        }
        Ends ends;
        std::vector<pid_t> pids;
        for (const char* script : {"exit 0", "exit 5", "sleep 0.3; exit 7"})
            pids.push_back(starter.Start(Shell(script), ends.Recorder()).pid);
        bool polled = starter.Polled() == 3;
        bool reaped = driver.RunUntil([&] { return starter.Running() == 0; }, 20s);
        bool told = ends.byPid.size() == 3 && ends.byPid[pids[0]].exitStatus == 0 &&
                    ends.byPid[pids[1]].exitStatus == 5 && ends.byPid[pids[2]].exitStatus == 7;
        bool none = Children(getpid()).empty();
        fprintf(stderr, "polled %d reaped %d told %d no children %d\n", polled, reaped, told, none);
        _exit(polled && reaped && told && none ? 0 : 1);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "polled 1 reaped 1 told 1 no children 1");
}

namespace
{
// Inside one batch: a line, a program that appends to the same log file, the program's end
// awaited, another line. The lines held for the batch must not come after the program's.
class StartingLogger : public CNetworkReactor::ISocketHandler
{
public:
    StartingLogger(CNetworkReactor* reactor, std::string path) : ISocketHandler(reactor), path(std::move(path)) {}

    void OnEvents(uint32_t) override
    {
        CProgramStarter starter(reactor);
        g_Logger.Log(LOG_INFO) << "before the program";
        CStartResult started = starter.Start(Shell("echo 'written by the program' >> \"$1\"", {"sh", path}));
        // Waited for here, in the batch, so that a line held to its end would follow the program's.
        int status = 0;
        if (started.pid > 0)
            waitpid(started.pid, &status, 0);
        g_Logger.Log(LOG_INFO) << "after the program";
        reactor->Stop();
    }

private:
    std::string path;
};
}  // namespace

TEST(ProgramStarter, LinesHeldForTheBatchAreWrittenBeforeTheProgramStarts)
{
    TempDir dir;
    std::string path = dir.File("log");
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0)
    {
        // A child of its own: the log is pointed at the file and the loop holds its lines.
        CNetworkReactor reactor;
        int ends[2];
        g_Logger.Open(path.c_str());
        if (!reactor.Init() || socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0 || write(ends[0], "!", 1) != 1)
            _exit(2);
        StartingLogger logger(&reactor, path);
        if (!reactor.Add(ends[1], EPOLLIN, &logger))
            _exit(2);
        reactor.Run();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string log = ReadFile(path);
    ASSERT_NE(std::string::npos, log.find("written by the program")) << log;
    EXPECT_LT(log.find("before the program"), log.find("written by the program")) << log;
    EXPECT_LT(log.find("written by the program"), log.find("after the program")) << log;
}
