// The takeover's decisions with real new processes: a small shell script stands in for the new
// process of the program and does one thing (says it serves, exits, closes its readiness socket,
// stays silent). The reactor's clock is moved by hand for the start limits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lifecycle/Takeover.h"
#include "log/Logger.h"
#include "support/RelayFixture.h"
#include "support/TestSupport.h"

using namespace testsupport;

namespace
{
int64_t g_Ms = 0;
int64_t HandClock()
{
    return g_Ms;
}

// $1: what to do; $2: where to report. Every start appends its PID to "starts" and records its
// environment, working directory, arguments and the descriptors from 3 on.
const char SCRIPT[] = R"sh(#!/bin/sh
out="$2"
fd="$ZELVANPROXY_READY_FD"
echo $$ >> "$out/starts"
env > "$out/env"
pwd > "$out/pwd"
echo "$0 $*" > "$out/args"
for n in 3 4 5 6 7; do printf '%s ' $n; readlink /proc/$$/fd/$n || echo; done > "$out/fds"
case "$1" in
serve)
    echo $$ >&"$fd"
    read -r last <&"$fd"
    echo "$last" > "$out/last"
    cat <&"$fd" > /dev/null
    echo ended > "$out/ended" ;;
fail) exit 3 ;;
quiet) exit 0 ;;
signal) kill -TERM $$ ;;
close) eval "exec $fd>&-"; exec sleep 30 ;;
silent) exec sleep 30 ;;
esac
)sh";

constexpr uint32_t LAST_CONNECTION = 41;

// A takeover of this process, with two listening sockets and a PID file to hand over.
class TakeoverBench
{
public:
    explicit TakeoverBench(const std::string& mode, bool withPidFile = true)
        : driver((g_Ms = 5000000, HandClock)),
          script(dir.Write("new-process", SCRIPT, 0755)),
          client(ListenLoopback(&clientPort)),
          status(ListenLoopback(&statusPort)),
          pidFile(withPidFile ? open(dir.Write("pid", "").c_str(), O_RDWR | O_CLOEXEC) : -1)
    {
        handed = {{client, "zelvanproxy"}, {status, "status"}};
        takeover.emplace(driver.Reactor(), CProgramStart{script, {script, mode, dir.Path()}, dir.Path()},
                         [this] { return handed; }, [this] { return pidFile; },
                         [this](pid_t pid) {
                             tookOver.push_back(pid);
                             return LAST_CONNECTION;
                         });
    }

    ~TakeoverBench()
    {
        // A script that lives on is ended here, by its PID, and reaped by the loop.
        // Without the takeover, whose loop would reap it, it is reaped here.
        for (pid_t pid : Starts())
            if (kill(pid, SIGKILL) == 0 && takeover)
                driver.RunUntil([pid] { return kill(pid, 0) != 0; });
            else if (!takeover)
                waitpid(pid, nullptr, 0);
        g_Logger.TagLines(false);
        close(client);
        close(status);
        if (pidFile >= 0)
            close(pidFile);
    }

    std::vector<pid_t> Starts() const
    {
        std::vector<pid_t> pids;
        std::istringstream in(ReadFile(dir.File("starts")));
        for (pid_t pid; in >> pid;)
            pids.push_back(pid);
        return pids;
    }

    // Runs the loop until the log has the fragment.
    bool RunUntilLogged(const std::string& fragment)
    {
        return driver.RunUntil([&] { return log.Contains(fragment); });
    }

    // "(PID n)" of the latest start, as the lines name it.
    std::string ChildTag() const
    {
        std::vector<pid_t> pids = Starts();
        return pids.empty() ? "(PID ?)" : "(PID " + std::to_string(pids.back()) + ")";
    }

    TempDir dir;
    LogCapture log;
    ReactorDriver driver;
    std::string script;
    unsigned short clientPort = 0;
    unsigned short statusPort = 0;
    int client;
    int status;
    int pidFile;
    std::vector<CHandedSocket> handed;
    std::vector<pid_t> tookOver;
    std::optional<CTakeover> takeover;  // this process's side; reset: this process has exited
};

// Sets an environment variable for the scope of a test, as the service manager or an earlier
// start may have left it.
class ScopedVariable
{
public:
    ScopedVariable(const char* name, const char* value) : name(name)
    {
        const char* old = getenv(name);
        if (old != nullptr)
            previous = old;
        setenv(name, value, 1);
    }
    ~ScopedVariable()
    {
        if (previous)
            setenv(name, previous->c_str(), 1);
        else
            unsetenv(name);
    }

private:
    const char* name;
    std::optional<std::string> previous;
};

std::string FdLink(int fd)
{
    char link[128] = {};
    return readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof(link) - 1) > 0 ? link : "";
}

size_t CountPrefix(const std::vector<std::string>& lines, const std::string& prefix)
{
    size_t count = 0;
    for (const std::string& line : lines)
        count += line.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
    return count;
}
}  // namespace

// A new process that writes its PID on the readiness socket takes over: onTakenOver runs with
// that PID and its answer is written back. It was started as this process was, with the
// listening sockets, the readiness socket and the PID file at 3 and on and named in its
// environment; this process's own socket and watchdog variables do not reach it. The
// readiness socket stays open until this process has gone.
TEST(TakeoverDecisions, ANewProcessThatSaysItServesTakesOver)
{
    ScopedVariable watchdog("WATCHDOG_PID", "1");
    ScopedVariable listenFds("LISTEN_FDS", "9");
    for (bool withPidFile : {true, false})
    {
        SCOPED_TRACE(withPidFile);
        TakeoverBench bench("serve", withPidFile);
        bench.takeover->Begin();
        ASSERT_TRUE(bench.driver.RunUntil([&] { return !ReadFile(bench.dir.File("last")).empty(); }));
        ASSERT_EQ(1u, bench.Starts().size());
        pid_t pid = bench.Starts()[0];
        EXPECT_EQ(std::vector<pid_t>{pid}, bench.tookOver);
        EXPECT_EQ(std::to_string(LAST_CONNECTION) + "\n", ReadFile(bench.dir.File("last")));
        std::string tag = " [PID " + std::to_string(getpid()) + "]";
        EXPECT_TRUE(InOrder(bench.log.Tagged(),
                            {"Info Starting a new process " + bench.ChildTag() + " of " + bench.script +
                                 " to take over" + tag,
                             "Info Process " + std::to_string(pid) + " has taken over" + tag}));

        std::vector<std::string> env = SplitLines(ReadFile(bench.dir.File("env")));
        std::vector<std::string> expected = {"LISTEN_FDS=2", "LISTEN_FDNAMES=zelvanproxy:status",
                                             "LISTEN_PID=" + std::to_string(pid),
                                             "ZELVANPROXY_PREVIOUS_PID=" + std::to_string(getpid()),
                                             "ZELVANPROXY_READY_FD=5"};
        if (withPidFile)
            expected.push_back("ZELVANPROXY_PIDFILE_FD=6");
        for (const std::string& entry : expected)
            EXPECT_EQ(1u, CountPrefix(env, entry.substr(0, entry.find('=') + 1))) << entry;
        for (const std::string& entry : expected)
            EXPECT_NE(env.end(), std::find(env.begin(), env.end(), entry)) << entry;
        EXPECT_EQ(0u, CountPrefix(env, "WATCHDOG_PID="));
        EXPECT_EQ(withPidFile ? 1u : 0u, CountPrefix(env, "ZELVANPROXY_PIDFILE_FD="));
        EXPECT_EQ(1u, CountPrefix(env, "PATH="));  // the rest of the environment goes along

        std::vector<std::string> fds = SplitLines(ReadFile(bench.dir.File("fds")));
        ASSERT_EQ(5u, fds.size());
        EXPECT_EQ("3 " + FdLink(bench.client), fds[0]);
        EXPECT_EQ("4 " + FdLink(bench.status), fds[1]);
        EXPECT_EQ(0u, fds[2].find("5 socket:[")) << fds[2];
        EXPECT_EQ(withPidFile ? "6 " + bench.dir.File("pid") : "6 ", fds[3]);
        EXPECT_EQ("7 ", fds[4]);
        EXPECT_EQ(bench.dir.Path() + "\n", ReadFile(bench.dir.File("pwd")));
        EXPECT_EQ(bench.script + " serve " + bench.dir.Path() + "\n", ReadFile(bench.dir.File("args")));

        // The new process waits for the end of the socket: not while this process lives on.
        bench.driver.RunUntil([] { return false; }, std::chrono::milliseconds(100));
        EXPECT_EQ("", ReadFile(bench.dir.File("ended")));
        bench.takeover.reset();
        EXPECT_TRUE(WaitFor([&] { return !ReadFile(bench.dir.File("ended")).empty(); }));
    }
}

// A new process that ends, closes its readiness socket or stays silent has failed: the line says
// how, this process serves on (its lines lose the PID again) and nothing was taken over. Only
// the last two wait, for END_LIMIT_MS and START_LIMIT_MS of the clock; one that ends is told
// without the clock moving.
TEST(TakeoverDecisions, ANewProcessThatDoesNotSayItServesFails)
{
    struct CCase
    {
        const char* mode;
        int64_t stepMs;  // the clock's move on every tick
        std::string why;
        int64_t earliestMs;  // of the failure, after Begin
        int64_t latestMs;
    };
    const int64_t step = 250;
    const CCase cases[] = {
        {"fail", 0, "ended with exit status 3", 0, 0},
        {"quiet", 0, "ended without saying it serves", 0, 0},
        {"signal", 0, "was ended by signal " + std::to_string(SIGTERM), 0, 0},
        {"close", step, "closed its readiness pipe without saying it serves", CTakeover::END_LIMIT_MS,
         CTakeover::START_LIMIT_MS - step},
        {"silent", step, "did not say it serves within 60 s", CTakeover::START_LIMIT_MS,
         CTakeover::START_LIMIT_MS + 2 * step},
    };
    for (const CCase& test : cases)
    {
        SCOPED_TRACE(test.mode);
        TakeoverBench bench(test.mode);
        int64_t beganMs = bench.driver.Reactor()->Now();
        bench.takeover->Begin();
        std::string line = "ERR  The new process " + bench.ChildTag();
        int64_t failedMs = -1;
        ASSERT_TRUE(bench.driver.RunUntil([&] {
            g_Ms += test.stepMs;
            if (bench.log.Contains(test.why + "; this process serves on"))
                failedMs = bench.driver.Reactor()->Now();
            return failedMs >= 0;
        }, std::chrono::seconds(30)));
        EXPECT_GE(failedMs - beganMs, test.earliestMs);
        EXPECT_LE(failedMs - beganMs, test.latestMs + test.stepMs);
        ASSERT_EQ(1u, bench.Starts().size());
        pid_t pid = bench.Starts()[0];
        std::string tag = " [PID " + std::to_string(getpid()) + "]";
        EXPECT_TRUE(InOrder(bench.log.Tagged(),
                            {"Info Starting a new process " + bench.ChildTag() + " of " + bench.script +
                                 " to take over" + tag,
                             "ERR  The new process " + bench.ChildTag() + " " + test.why + "; this process serves on" +
                                 tag}));
        EXPECT_TRUE(bench.tookOver.empty());
        g_Logger.Log(LOG_INFO) << "Serving on";
        EXPECT_TRUE(InOrder(bench.log.Tagged(), {"Info Serving on"}));
        // The silent one was killed, and the loop reaps every new process, failed or not.
        EXPECT_TRUE(bench.driver.RunUntil([&] { return kill(pid, 0) != 0 || std::string(test.mode) == "close"; }));
    }
}

// While a start is pending, another request starts nothing; once it has failed, the next one
// starts a new process. A process that no longer accepts hands nothing over and starts nothing.
TEST(TakeoverDecisions, ASecondRequestWhileAStartIsPendingStartsNothing)
{
    {
        TakeoverBench drained("serve");
        drained.handed.clear();
        drained.takeover->Begin();
        EXPECT_TRUE(InOrder(drained.log.Tagged(), {"Warn No takeover: this process takes no more clients"}));
        EXPECT_FALSE(
            drained.driver.RunUntil([&] { return !drained.Starts().empty(); }, std::chrono::milliseconds(100)));
    }
    TakeoverBench bench("silent");
    bench.takeover->Begin();
    ASSERT_TRUE(bench.driver.RunUntil([&] { return !bench.Starts().empty(); }));
    std::string first = bench.ChildTag();
    bench.takeover->Begin();
    EXPECT_TRUE(bench.log.Contains("Warn A new process " + first + " is starting already"));
    g_Ms += CTakeover::START_LIMIT_MS;
    ASSERT_TRUE(bench.RunUntilLogged("did not say it serves"));
    EXPECT_EQ(1u, bench.Starts().size());
    bench.takeover->Begin();
    ASSERT_TRUE(bench.driver.RunUntil([&] { return bench.Starts().size() == 2; }));
    EXPECT_EQ(2u, bench.log.Count("Info Starting a new process"));
}
