// The built daemon's life as an operator sees it: an orderly stop with SIGINT, running detached
// in the background with its log appended to LogFile, giving up root for good, and the start-up
// failures that end the starting command itself with status 1.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/DaemonFixture.h"
#include "support/DetachedDaemon.h"
#include "support/NotifySocket.h"
#include "support/DaemonProcess.h"
#include "support/TestCa.h"
#include "support/TestSupport.h"
#include "support/TlsEchoTarget.h"

using namespace testsupport;

namespace
{

const std::chrono::seconds kDeadline(30);

std::string ProcFile(pid_t pid, const std::string& name)
{
    return "/proc/" + std::to_string(pid) + "/" + name;
}

std::string LinkTarget(const std::string& path)
{
    char target[4096];
    ssize_t length = readlink(path.c_str(), target, sizeof(target));
    return length < 0 ? std::string() : std::string(target, static_cast<size_t>(length));
}

// The line of /proc/PID/status that starts with the label, blanks at its end removed.
std::string StatusLine(pid_t pid, const std::string& label)
{
    std::istringstream in(ReadFile(ProcFile(pid, "status")));
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, label.size(), label) == 0)
            return line.substr(0, line.find_last_not_of(" \t") + 1);
    return "";
}

// Logger programs announce their PID in a file and then sleep (bounded, in case the test dies
// before it can end them). Each is ended by its PID once the test is done with it, after
// checking that the PID still belongs to the sleeping program.
class SleepingLoggers
{
public:
    explicit SleepingLoggers(const TempDir& folder) : pidFile(folder.File("loggers/pids"))
    {
        // The daemon starts its logger program as the user it restricted itself to.
        std::string pidFolder = folder.File("loggers");
        mkdir(pidFolder.c_str(), 0777);
        chmod(pidFolder.c_str(), 0777);
        program = folder.Write("sleeping-logger", "#!/bin/sh\necho $$ >> '" + pidFile + "'\nexec sleep 60\n", 0755);
    }

    ~SleepingLoggers()
    {
        for (pid_t pid : Running())
            kill(pid, SIGKILL);
    }

    const std::string& Program() const { return program; }

    std::vector<pid_t> Running() const
    {
        std::vector<pid_t> running;
        std::istringstream in(ReadFile(pidFile));
        for (pid_t pid; in >> pid;)
            if (ReadFile(ProcFile(pid, "cmdline")).rfind(std::string("sleep") + '\0', 0) == 0)
                running.push_back(pid);
        return running;
    }

private:
    std::string pidFile;
    std::string program;
};

TEST(DaemonStop, SigintClosesBothPortsAndEndsWithStatusZero)
{
    // A target that completes TCP handshakes but never answers: a relayed client stays open,
    // and the daemon frees its pair at SIGINT like any other (the leak check at exit covers it).
    LoopbackListener silentTarget;
    DaemonFixture daemon;
    SleepingLoggers loggers(daemon.Folder());
    ASSERT_TRUE(daemon.Start(DaemonConfig(silentTarget.port, "Logger " + loggers.Program() + "\n")));

    int waiting = ConnectLoopback(daemon.ListenPort());
    ASSERT_GE(waiting, 0);
    // A client that leaves at once raises an "error" event, which starts a logger program that
    // is still running when the daemon ends: whatever it inherited would keep a port open.
    int leaving = ConnectLoopback(daemon.ListenPort());
    ASSERT_GE(leaving, 0);
    close(leaving);
    ASSERT_TRUE(daemon.WaitForLog("Sending log {EVENT=error, ")) << daemon.Log();
    ASSERT_TRUE(WaitFor([&] { return !loggers.Running().empty(); }, kDeadline)) << "no logger program is running";
    ASSERT_TRUE(ReadStatusReport(daemon.StatusPort()).complete);

    ASSERT_TRUE(daemon.Stop());
    EXPECT_EQ(ConnectLoopback(daemon.ListenPort(), 2000), -1) << "the relay port still accepts";
    EXPECT_EQ(ConnectLoopback(daemon.StatusPort(), 2000), -1) << "the status port still accepts";
    EXPECT_TRUE(PeerEnds(waiting, 10000)) << "a relayed client outlived the daemon";
    close(waiting);
}

// Start-up held after the SIGINT handler is installed: the daemon's first line (a demo build's
// warning, or "Remote Support Proxy started") goes to a pipe the test has filled, so the daemon waits inside that write until
// the test reads. A SIGINT sent there stops it as soon as its loop runs.
TEST(DaemonStop, SigintDuringStartUpStopsOnceTheLoopRuns)
{
    DaemonFixture daemon;
    std::string config = daemon.WriteConfig(DaemonConfig(UnusedPort()));
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    std::string filler(4096, 'f');
    size_t filled = 0;
    for (size_t piece = filler.size(); piece > 0; piece /= 2)
        for (ssize_t n; (n = write(ends[1], filler.data(), piece)) > 0;)
            filled += static_cast<size_t>(n);
    // Only the test's read end stays non-blocking: the daemon's writes must wait.
    fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) & ~O_NONBLOCK);

    DaemonProcess process;
    ProcessOptions options;
    options.stdoutFd = ends[1];
    options.environment = SanitizerEnvironment(daemon.ReportFolder());
    bool started = process.StartDaemon({"-d", config}, options);
    close(ends[1]);
    ASSERT_TRUE(started);
    // The kernel's name for the wait is pipe_write or, in later kernels, anon_pipe_write.
    bool held = WaitFor(
        [&] { return ReadFile(ProcFile(process.Pid(), "wchan")).find("pipe_write") != std::string::npos; }, kDeadline);
    if (!held)
        close(ends[0]);
    ASSERT_TRUE(held) << "the daemon never waited to write its first line";
    ASSERT_TRUE(process.Signal(SIGINT));

    std::string out = RecvUntilClose(ends[0], 20000);
    close(ends[0]);
    ASSERT_TRUE(process.Wait(kDeadline)) << "the daemon kept running after a SIGINT during start-up";
    EXPECT_EQ(process.ExitStatus(), 0) << process.Stderr();
    ASSERT_GE(out.size(), filled);
    std::string log = out.substr(filled);
    std::vector<std::string> expected{"Info Remote Support Proxy started", "Info Remote Support Proxy shutting down"};
    if (IsDemoBuild())
        expected.insert(expected.begin(), kDemoWarning);
    EXPECT_EQ(LogLines(log), expected) << log;
    EXPECT_EQ(SanitizerReports(daemon.ReportFolder()), "");
}


// Starts the daemon of the fixture's configuration in the background, from workingDirectory
// when given, and finds the process that detached once the starting command has returned 0.
::testing::AssertionResult StartDetached(DaemonFixture& daemon, const std::string& logFile, pid_t& pid,
                                         const std::string& workingDirectory = "")
{
    DaemonProcess command;
    ProcessOptions options;
    options.workingDirectory = workingDirectory;
    options.environment = SanitizerEnvironment(daemon.ReportFolder());
    if (!command.StartDaemon({daemon.ConfigPath()}, options) || !command.Wait(kDeadline))
        return ::testing::AssertionFailure() << "the starting command did not return";
    if (command.ExitStatus() != 0)
        return ::testing::AssertionFailure() << "the starting command ended with " << command.ExitStatus() << ":\n"
                                             << ReadFile(logFile);
    pid = FindDaemonProcess(daemon.ConfigPath());
    if (pid <= 0)
        return ::testing::AssertionFailure() << "no detached daemon; its log:\n" << ReadFile(logFile);
    return ::testing::AssertionSuccess();
}

TEST(DaemonBackground, DetachesKeepsServingAndAppendsToItsLogFile)
{
    REQUIRE_DEMO_CA();
    ChildSubreaper reaper;
    ASSERT_TRUE(reaper.active) << "cannot adopt the detached daemon: " << strerror(errno);
    TempDir certificates;
    TlsEchoTarget target(TestCa::LoadDemoCa()->Issue(certificates, "target"));
    DaemonFixture daemon;
    std::string logFile = daemon.Folder().Write("proxy.log", "Jan-01 00:00:00 Info an earlier run\n");
    daemon.WriteConfig(DaemonConfig(target.Port(), "LogFile " + logFile + "\n"));

    DaemonProcess command;
    ProcessOptions options;
    options.environment = SanitizerEnvironment(daemon.ReportFolder());
    ASSERT_TRUE(command.StartDaemon({daemon.ConfigPath()}, options));
    ASSERT_TRUE(command.Wait(kDeadline)) << "the starting command did not return";
    EXPECT_EQ(command.ExitStatus(), 0) << ReadFile(logFile);
    EXPECT_EQ(command.Stdout() + command.Stderr(), "") << "the log belongs in LogFile";

    pid_t pid = FindDaemonProcess(daemon.ConfigPath());
    ASSERT_GT(pid, 0) << "no detached daemon; its log:\n" << ReadFile(logFile);
    DetachedDaemon detached(pid);
    // The starting command ends inside daemon(), before the child has left its directory and
    // standard streams; the child logs its start after that.
    ASSERT_TRUE(WaitFor([&] { return CountLinesWith(ReadFile(logFile), "Remote Support Proxy started") == 1; },
                        kDeadline))
        << ReadFile(logFile);
    EXPECT_NE(pid, command.Pid());
    EXPECT_EQ(LinkTarget(ProcFile(pid, "cwd")), "/");
    for (const char* stream : {"fd/0", "fd/1", "fd/2"})
        EXPECT_EQ(LinkTarget(ProcFile(pid, stream)), "/dev/null") << stream;

    std::string message = "one message through the detached daemon\n";
    int client = ConnectLoopback(daemon.ListenPort());
    ASSERT_GE(client, 0);
    ASSERT_TRUE(SendAll(client, message.data(), message.size()));
    std::string echoed(message.size(), '\0');
    EXPECT_TRUE(RecvExactly(client, &echoed[0], echoed.size()));
    EXPECT_EQ(echoed, message);
    close(client);
    StatusReport report = daemon.WaitForStatus([](const StatusReport& r) { return r.total == 1 && r.open == 0; });
    EXPECT_TRUE(report.complete && report.total == 1 && report.open == 0 && report.failed == 0) << report.raw;

    ASSERT_TRUE(detached.Stop()) << "the detached daemon did not end after SIGINT";
    EXPECT_TRUE(WIFEXITED(detached.Status()) && WEXITSTATUS(detached.Status()) == 0)
        << "wait status " << detached.Status();
    std::string log = ReadFile(logFile);
    std::vector<std::string> lines = LogLines(log);
    ASSERT_GE(lines.size(), 4u) << log;
    EXPECT_EQ(lines.front(), "Info an earlier run") << "LogFile was not appended to";
    size_t start = IsDemoBuild() ? 2 : 1;
    if (IsDemoBuild())
    {
        EXPECT_EQ(lines[1], kDemoWarning) << log;
    }
    EXPECT_EQ(lines[start], "Info Remote Support Proxy started") << log;
    EXPECT_EQ(lines.back(), "Info Remote Support Proxy shutting down") << log;
    EXPECT_NE(log.find("Sending log {EVENT=disconnect, "), std::string::npos) << log;
    EXPECT_TRUE(daemon.LogIsClean(log));
}

// A relative Logger is taken from the directory the daemon was started in, also once it has
// detached into "/": every event still starts the program.
TEST(DaemonBackground, RelativeLoggerRunsFromTheStartDirectory)
{
    ChildSubreaper reaper;
    ASSERT_TRUE(reaper.active) << "cannot adopt the detached daemon: " << strerror(errno);
    DaemonFixture daemon;
    const TempDir& folder = daemon.Folder();
    std::string events = folder.File("events");
    mkdir(events.c_str(), 0777);
    chmod(events.c_str(), 0777);  // the program runs as the user the daemon dropped to
    folder.Write("event-logger", "#!/bin/sh\necho \"$EVENT\" >> '" + events + "/seen'\n", 0755);
    std::string logFile = folder.File("proxy.log");
    daemon.WriteConfig(DaemonConfig(UnusedPort(), "LogFile " + logFile + "\nLogger ./event-logger\n"));

    pid_t pid = -1;
    ASSERT_TRUE(StartDetached(daemon, logFile, pid, folder.Path()));
    DetachedDaemon detached(pid);

    // Nothing listens at the target: the client ends in an "error" event.
    int client = ConnectLoopback(daemon.ListenPort());
    ASSERT_GE(client, 0);
    bool seen = WaitFor([&] { return ReadFile(events + "/seen") == "error\n"; }, kDeadline);
    close(client);
    EXPECT_TRUE(seen) << "the logger program did not run; log:\n" << ReadFile(logFile);
    ASSERT_TRUE(detached.Stop()) << "the detached daemon did not end after SIGINT";
    std::string log = ReadFile(logFile);
    EXPECT_EQ(CountLinesWith(log, "execve failed"), 0u) << log;
    EXPECT_EQ(CountLinesWith(log, "Sending log {EVENT=error, "), 1u) << log;
}

std::string FileMode(const std::string& path)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return "absent";
    char text[8];
    snprintf(text, sizeof(text), "%04o", info.st_mode & 07777);
    return text;
}

// The PID of a process that has ended and been reaped.
pid_t DeadPid()
{
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return child;
}

// PidFile in the background: a stale file is replaced by the detached daemon's PID (mode 0644),
// a second daemon given the same file is refused while the first runs and leaves the file
// alone, and the file goes at SIGINT. The log file is created with mode 0640.
TEST(DaemonBackground, PidFileAndLogFileMode)
{
    ChildSubreaper reaper;
    ASSERT_TRUE(reaper.active) << "cannot adopt the detached daemon: " << strerror(errno);
    DaemonFixture daemon;
    // The daemon removes its file after it has dropped to its user: a folder that user may write.
    std::string run = daemon.Folder().File("run");
    mkdir(run.c_str(), 0777);
    chmod(run.c_str(), 0777);
    std::string pidFile = run + "/proxy.pid";
    std::string stale = std::to_string(DeadPid()) + "\n";
    daemon.Folder().Write("run/proxy.pid", stale, 0600);
    std::string logFile = daemon.Folder().File("proxy.log");
    std::string lines = "LogFile " + logFile + "\nPidFile " + pidFile + "\n";
    daemon.WriteConfig(DaemonConfig(UnusedPort(), lines));

    pid_t pid = -1;
    ASSERT_TRUE(StartDetached(daemon, logFile, pid));
    DetachedDaemon detached(pid);
    std::string written = std::to_string(pid) + "\n";
    EXPECT_TRUE(WaitFor([&] { return ReadFile(pidFile) == written; }, kDeadline))
        << "PidFile holds \"" << ReadFile(pidFile) << "\", the daemon is " << pid;
    EXPECT_EQ(FileMode(pidFile), "0644");
    EXPECT_EQ(FileMode(logFile), "0640");

    // Another daemon, other ports, the same PID file: refused before it detaches.
    DaemonFixture second;
    std::string secondLog = second.Folder().File("proxy.log");
    second.WriteConfig(DaemonConfig(UnusedPort(), "LogFile " + secondLog + "\nPidFile " + pidFile + "\n"));
    ProcessOptions options;
    options.environment = SanitizerEnvironment(second.ReportFolder());
    ProcessResult refused = RunDaemon({second.ConfigPath()}, kDeadline, options);
    ASSERT_TRUE(refused.finished);
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(CountLinesWith(ReadFile(secondLog), "ERR  PidFile " + pidFile + " belongs to a running daemon (PID " +
                                                      std::to_string(pid) + ")"),
              1u)
        << ReadFile(secondLog);
    // The terminal that started it is told too, since it never detached.
    EXPECT_EQ(CountLinesWith(refused.err, "ERR  PidFile " + pidFile + " belongs to a running daemon (PID " +
                                              std::to_string(pid) + ")"),
              1u)
        << refused.err;
    EXPECT_EQ(FindDaemonProcess(second.ConfigPath()), -1) << "the second daemon detached after all";
    EXPECT_EQ(ReadFile(pidFile), written) << "the refused daemon touched the running one's file";

    ASSERT_TRUE(detached.Stop()) << "the detached daemon did not end after SIGINT";
    EXPECT_EQ(FileMode(pidFile), "absent") << ReadFile(logFile);
    EXPECT_TRUE(daemon.LogIsClean(ReadFile(logFile)));
}

// Started as root, the daemon creates its PID file in a folder that only root may write; once it
// runs as nobody it cannot remove the file at SIGINT, and empties it instead: no PID is left that
// a later start would take for a running daemon.
TEST(DaemonBackground, PidFileItMayNotRemoveIsEmptied)
{
    if (geteuid() != 0 || getpwnam("nobody") == nullptr)
        GTEST_SKIP() << "needs root and a user nobody: only a daemon that gave up root meets this";
    ChildSubreaper reaper;
    ASSERT_TRUE(reaper.active) << "cannot adopt the detached daemon: " << strerror(errno);
    DaemonFixture daemon;
    std::string pidFile = daemon.Folder().File("proxy.pid");
    std::string logFile = daemon.Folder().File("proxy.log");
    daemon.WriteConfig(DaemonConfig(UnusedPort(), "LogFile " + logFile + "\nPidFile " + pidFile + "\nUser nobody\n"));
    pid_t pid = -1;
    ASSERT_TRUE(StartDetached(daemon, logFile, pid));
    DetachedDaemon detached(pid);
    EXPECT_TRUE(WaitFor([&] { return ReadFile(pidFile) == std::to_string(pid) + "\n"; }, kDeadline)) << ReadFile(pidFile);
    ASSERT_TRUE(detached.Stop()) << "the detached daemon did not end after SIGINT";
    EXPECT_EQ(FileMode(pidFile), "0644");
    EXPECT_EQ(ReadFile(pidFile), "");
    EXPECT_TRUE(daemon.LogIsClean(ReadFile(logFile)));
}

// Started as root, the daemon takes on the configured user (or nobody) for good: real,
// effective, saved and file-system IDs alike, and no supplementary groups.
struct RestrictedUser
{
    const char* name;
    const char* user;        // the User line's value, or null for no User line
    const char* expected;    // the user whose IDs the daemon must run with
};

void PrintTo(const RestrictedUser& row, std::ostream* out)
{
    *out << row.name;
}

class DaemonPrivileges : public ::testing::TestWithParam<RestrictedUser>
{
};

TEST_P(DaemonPrivileges, RootRunsAsTheUserForGood)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the daemon changes users only when started as root";
    passwd* entry = getpwnam(GetParam().expected);
    if (entry == nullptr)
        GTEST_SKIP() << "this system has no user " << GetParam().expected;
    std::string uid = std::to_string(entry->pw_uid);
    std::string gid = std::to_string(entry->pw_gid);
    DaemonFixture daemon;
    std::string userLine = GetParam().user != nullptr ? std::string("User ") + GetParam().user + "\n" : "";
    ASSERT_TRUE(daemon.Start(DaemonConfig(UnusedPort(), userLine)));

    EXPECT_EQ(StatusLine(daemon.Pid(), "Uid:"), "Uid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid);
    EXPECT_EQ(StatusLine(daemon.Pid(), "Gid:"), "Gid:\t" + gid + "\t" + gid + "\t" + gid + "\t" + gid);
    EXPECT_EQ(StatusLine(daemon.Pid(), "Groups:"), "Groups:");
}

INSTANTIATE_TEST_SUITE_P(Users, DaemonPrivileges,
                         ::testing::Values(RestrictedUser{"Default", nullptr, "nobody"},
                                           RestrictedUser{"Configured", "daemon", "daemon"}),
                         [](const ::testing::TestParamInfo<RestrictedUser>& info) { return info.param.name; });

// Start-up failures in background mode: the command itself ends with status 1, because the
// daemon detaches only after everything that can fail has succeeded, and LogFile holds exactly
// these lines. An expected line that ends in ": " is followed by the system's error text.
struct StartupFailure
{
    const char* name;
    bool needsRoot;
    // Fills in the configuration and the expected log lines; busyPort is held by the test.
    void (*prepare)(DaemonConfig& config, unsigned short busyPort, const TempDir& folder,
                    std::vector<std::string>& lines);
};

void PrintTo(const StartupFailure& row, std::ostream* out)
{
    *out << row.name;
}

class DaemonStartupFailures : public ::testing::TestWithParam<StartupFailure>
{
};

TEST_P(DaemonStartupFailures, EndTheStartingCommandWithStatusOne)
{
    if (GetParam().needsRoot && geteuid() != 0)
        GTEST_SKIP() << "needs root: the daemon changes users only when started as root";
    LoopbackListener busy;
    DaemonFixture daemon;
    std::string logFile = daemon.Folder().File("proxy.log");
    DaemonConfig config(UnusedPort(), "LogFile " + logFile + "\n");
    std::vector<std::string> expected;
    GetParam().prepare(config, busy.port, daemon.Folder(), expected);
    daemon.WriteConfig(config);

    ProcessOptions options;
    options.environment = SanitizerEnvironment(daemon.ReportFolder());
    ProcessResult run = RunDaemon({daemon.ConfigPath()}, kDeadline, options);
    ASSERT_TRUE(run.finished);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(FindDaemonProcess(daemon.ConfigPath()), -1) << "a daemon detached after all";

    std::string log = ReadFile(logFile);
    std::vector<std::string> lines = LogLines(log);
    // Not detached: the terminal that started it is told the same, line by line.
    EXPECT_EQ(LogLines(run.err), lines) << run.err;
    ASSERT_EQ(lines.size(), expected.size()) << log;
    for (size_t i = 0; i < lines.size(); ++i)
    {
        const std::string& want = expected[i];
        if (want.size() >= 2 && want.compare(want.size() - 2, 2, ": ") == 0)
            EXPECT_TRUE(lines[i].size() > want.size() && lines[i].compare(0, want.size(), want) == 0)
                << "line " << i << ": " << log;
        else
            EXPECT_EQ(lines[i], want) << "line " << i << ": " << log;
    }
    EXPECT_EQ(SanitizerReports(daemon.ReportFolder()), "");
}

INSTANTIATE_TEST_SUITE_P(
    Causes, DaemonStartupFailures,
    ::testing::Values(
        StartupFailure{"ListenPortInUse", false,
                       [](DaemonConfig& config, unsigned short busyPort, const TempDir&, std::vector<std::string>& lines) {
                           config.listenPort = busyPort;
                           std::string port = std::to_string(busyPort);
                           lines = {"ERR  Failed binding to port " + port + ": " + strerror(EADDRINUSE), "",
                                    "ERR  Error listening at 127.0.0.1:" + port, "ERR  Could not initialize proxy manager"};
                       }},
        StartupFailure{"StatusPortInUse", false,
                       [](DaemonConfig& config, unsigned short busyPort, const TempDir&, std::vector<std::string>& lines) {
                           config.statusPort = busyPort;
                           std::string port = std::to_string(busyPort);
                           lines = {"ERR  Failed binding to port " + port + ": " + strerror(EADDRINUSE), "",
                                    "ERR  Error listening at 127.0.0.1:" + port, "ERR  Could not initialize status service"};
                       }},
        StartupFailure{"LoggerMissing", false,
                       [](DaemonConfig& config, unsigned short, const TempDir& folder, std::vector<std::string>& lines) {
                           std::string logger = folder.File("no-such-logger");
                           config.extraLines += "Logger " + logger + "\n";
                           // Refused with the settings: line 7 is the LogFile every row has.
                           lines = {"ERR  Invalid value for Logger: \"" + logger + "\" on line 8: No such file or directory",
                                    "ERR  Invalid configuration file " + folder.File("proxy.conf")};
                       }},
        StartupFailure{"UnknownUser", true,
                       [](DaemonConfig& config, unsigned short, const TempDir&, std::vector<std::string>& lines) {
                           config.extraLines += "User zelvan-no-such-user\n";
                           lines = {"ERR  Invalid restricted user zelvan-no-such-user: no such user", "",
                                    "ERR  Failed to restrict permissions"};
                       }}),
    [](const ::testing::TestParamInfo<StartupFailure>& info) { return info.param.name; });

}  // namespace

namespace
{


// Asked for a watchdog of three seconds, the daemon says it is alive at least every second and
// a half while its loop turns, and falls silent while the process is stopped.
TEST(DaemonWatchdog, BeatsWhileTheLoopTurnsAndFallsSilentWhenItIsStopped)
{
    DaemonFixture daemon;
    NotifySocket notices(daemon.ReportFolder() + "/notify");
    ASSERT_TRUE(notices.bound) << strerror(errno);
    daemon.WriteConfig(DaemonConfig(UnusedPort()));
    DaemonProcess process;
    ProcessOptions options;
    options.environment = SanitizerEnvironment(daemon.ReportFolder());
    options.environment.push_back("NOTIFY_SOCKET=" + notices.path);
    options.environment.push_back("WATCHDOG_USEC=3000000");
    ASSERT_TRUE(process.StartDaemon({"-d", daemon.ConfigPath()}, options));
    ASSERT_EQ(notices.Next(kDeadline), "READY=1") << process.Stdout();

    // One every tick: about six in six seconds, and never fewer than the interval allows.
    EXPECT_GE(notices.Count("WATCHDOG=1", std::chrono::seconds(6)), 4);

    ASSERT_TRUE(process.Signal(SIGSTOP));
    notices.Count("WATCHDOG=1", std::chrono::milliseconds(200));  // one that left before the stop
    EXPECT_EQ(notices.Count("WATCHDOG=1", std::chrono::seconds(4)), 0) << "a stopped loop cannot vouch for itself";
    ASSERT_TRUE(process.Signal(SIGCONT));
    EXPECT_EQ(notices.Next(std::chrono::seconds(5)), "WATCHDOG=1");

    ASSERT_TRUE(process.Stop(SIGINT, kDeadline));
    EXPECT_EQ(process.ExitStatus(), 0) << process.Stdout();
    EXPECT_EQ(SanitizerReports(daemon.ReportFolder()), "");
}

// The signals that reopen the log file: SIGUSR1, which the log rotation sends, and SIGHUP.
struct ReopenSignal
{
    const char* name;
    int number;
};

void PrintTo(const ReopenSignal& row, std::ostream* out)
{
    *out << row.name;
}

const ReopenSignal kReopenSignals[] = {{"SIGUSR1", SIGUSR1}, {"SIGHUP", SIGHUP}};

class DaemonReopen : public ::testing::TestWithParam<ReopenSignal>
{
};

// In the foreground the log is standard output: the signal leaves it, and the daemon, as they are.
TEST_P(DaemonReopen, InTheForegroundChangesNothing)
{
    DaemonFixture daemon;
    ASSERT_TRUE(daemon.Start(DaemonConfig(UnusedPort())));
    ASSERT_TRUE(daemon.Process().Signal(GetParam().number));
    StatusReport report = ReadStatusReport(daemon.StatusPort());
    EXPECT_TRUE(report.complete) << "the daemon stopped serving after " << GetParam().name;
    ASSERT_TRUE(daemon.Stop());
    EXPECT_EQ(CountLinesWith(daemon.Log(), "reopened"), 0u) << daemon.Log();
}

// A log rotation under load: the file is moved away while clients come and go, the signal
// reopens the path, and every line is in one of the two files, the reopening first in the new one.
TEST_P(DaemonReopen, InTheBackgroundReopensTheLogFileWithoutLosingALine)
{
    REQUIRE_DEMO_CA();
    ChildSubreaper reaper;
    ASSERT_TRUE(reaper.active) << "cannot adopt the detached daemon: " << strerror(errno);
    TempDir certificates;
    TlsEchoTarget target(TestCa::LoadDemoCa()->Issue(certificates, "target"));
    DaemonFixture daemon;
    // The daemon has dropped to its user by the time it creates the new file.
    std::string logs = daemon.Folder().File("logs");
    ASSERT_EQ(mkdir(logs.c_str(), 0777), 0);
    ASSERT_EQ(chmod(logs.c_str(), 0777), 0);
    std::string logFile = logs + "/proxy.log";
    std::string rotated = logFile + ".1";
    daemon.WriteConfig(DaemonConfig(target.Port(), "LogFile " + logFile + "\n"));
    pid_t pid = -1;
    ASSERT_TRUE(StartDetached(daemon, logFile, pid));
    DetachedDaemon detached(pid);
    ASSERT_TRUE(WaitFor([&] { return CountLinesWith(ReadFile(logFile), "Remote Support Proxy started") == 1; },
                        kDeadline));

    const int clients = 80;
    for (int i = 0; i < clients; ++i)
    {
        if (i == clients / 2)
        {
            ASSERT_EQ(rename(logFile.c_str(), rotated.c_str()), 0);
            ASSERT_EQ(kill(pid, GetParam().number), 0);
        }
        int client = ConnectLoopback(daemon.ListenPort());
        ASSERT_GE(client, 0);
        char echoed = 0;
        EXPECT_TRUE(SendAll(client, "x", 1) && RecvExactly(client, &echoed, 1));
        close(client);
    }
    auto events = [&](const char* fragment) {
        return CountLinesWith(ReadFile(rotated), fragment) + CountLinesWith(ReadFile(logFile), fragment);
    };
    EXPECT_TRUE(WaitFor([&] { return events("Sending log {EVENT=disconnect, ") == clients; }, kDeadline))
        << events("Sending log {EVENT=disconnect, ") << " disconnect events of " << clients;
    ASSERT_TRUE(detached.Stop()) << "the detached daemon did not end after SIGINT";

    std::string before = ReadFile(rotated);
    std::string after = ReadFile(logFile);
    std::vector<std::string> newLines = LogLines(after);
    ASSERT_FALSE(newLines.empty()) << "nothing was written to the reopened file";
    EXPECT_EQ(newLines.front(), "Info Log file reopened") << after;
    EXPECT_EQ(newLines.back(), "Info Remote Support Proxy shutting down") << after;
    EXPECT_EQ(CountLinesWith(before, "Remote Support Proxy started"), 1u) << before;
    EXPECT_EQ(events("New connection from "), static_cast<size_t>(clients));
    EXPECT_EQ(events("Sending log {EVENT=connect, "), static_cast<size_t>(clients));
    EXPECT_EQ(events("Stopping proxy "), static_cast<size_t>(clients));
    EXPECT_EQ(before.back(), '\n') << "a line was cut at the rotation";
    EXPECT_TRUE(daemon.LogIsClean(before + after));
}

INSTANTIATE_TEST_SUITE_P(Signals, DaemonReopen, ::testing::ValuesIn(kReopenSignals),
                         [](const ::testing::TestParamInfo<ReopenSignal>& info) { return std::string(info.param.name); });

}  // namespace
