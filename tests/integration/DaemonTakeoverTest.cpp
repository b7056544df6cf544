// SIGUSR2: a new process of the daemon takes over its listening sockets while the old one
// finishes its pairs. Not one client of a steady stream is refused or cut, the old pair relays
// until it ends, the old process then exits with 0, and the new one serves clients and the
// status port. A new process that cannot start leaves the old one serving.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/DaemonFixture.h"
#include "support/DetachedDaemon.h"
#include "support/FaultFixture.h"
#include "support/NotifySocket.h"
#include "support/TestSupport.h"

using namespace testsupport;

namespace
{

using Takeover = FaultFixture;

const std::chrono::seconds kDeadline(30);

// The PID in the line "Process <pid> has taken over", or -1.
pid_t SuccessorIn(const std::string& log)
{
    const std::string marker = "Info Process ";
    size_t at = log.find(marker);
    if (at == std::string::npos || log.find(" has taken over", at) == std::string::npos)
        return -1;
    return static_cast<pid_t>(atol(log.c_str() + at + marker.size()));
}

// The N in the line "Draining N connections ...", or -1.
long DrainingCountIn(const std::string& log)
{
    const std::string marker = "Info Draining ";
    size_t at = log.find(marker);
    return at == std::string::npos ? -1 : atol(log.c_str() + at + marker.size());
}

// Clients one every 20 ms, each a whole echo, until stopped; counts those served and those not.
class ClientStream
{
public:
    explicit ClientStream(unsigned short port)
        : worker([this, port] {
              for (int round = 0; round < kMaxRounds && !stop; ++round)
              {
                  (EchoThrough(port, 512, std::chrono::seconds(10)) ? served : failed)++;
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          })
    {
    }
    ~ClientStream() { Join(); }
    void Join()
    {
        stop = true;
        if (worker.joinable())
            worker.join();
    }

    std::atomic<int> served{0};
    std::atomic<int> failed{0};

private:
    static constexpr int kMaxRounds = 1000;
    std::atomic<bool> stop{false};
    std::thread worker;
};

TEST_F(Takeover, NoClientIsRefusedAndTheOldPairRelaysUntilItEnds)
{
    ChildSubreaper reaper;
    ASSERT_TRUE(reaper.active) << "cannot adopt the new process: " << strerror(errno);
    ASSERT_TRUE(StartDaemon("DrainTimeout 60\n"));
    const unsigned short port = daemon.ListenPort();
    int open = ConnectThrough(port, "ECHO\n");
    ASSERT_GE(open, 0);
    ASSERT_EQ(Converse(open, 16, 16).received, 16u);

    ClientStream stream(port);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(daemon.Process().Signal(SIGUSR2));
    ASSERT_TRUE(daemon.WaitForLog("has taken over")) << daemon.Log();
    pid_t successor = SuccessorIn(daemon.Log());
    ASSERT_GT(successor, 0) << daemon.Log();
    ASSERT_NE(successor, daemon.Pid());
    DetachedDaemon next(successor);
    // The open pair drains in the old process, with any client of the stream it took last.
    ASSERT_TRUE(daemon.WaitForLog(" for at most 60 s; no new client is taken")) << daemon.Log();
    EXPECT_GE(DrainingCountIn(daemon.Log()), 1) << daemon.Log();
    // The stream goes on across the takeover and well past it.
    const int servedAtTakeover = stream.served;
    EXPECT_GT(servedAtTakeover, 0);
    EXPECT_TRUE(WaitFor([&] { return stream.served >= servedAtTakeover + 25; }, kDeadline));
    stream.Join();
    EXPECT_EQ(stream.failed, 0) << "clients refused or cut during the takeover";

    // The old pair relays on in the old process, which ends with it.
    EXPECT_EQ(Converse(open, 4096, 4096).received, 4096u);
    EXPECT_TRUE(daemon.Process().IsRunning());
    close(open);
    EXPECT_TRUE(daemon.WaitForExit("SIGUSR2"));

    // The new process serves the clients' port and the status port.
    EXPECT_TRUE(EchoThrough(port, 4096));
    StatusReport report = ReadStatusReport(daemon.StatusPort());
    EXPECT_EQ(report.open, 0u) << report.raw;
    ASSERT_TRUE(next.Stop());
    EXPECT_TRUE(WIFEXITED(next.Status()) && WEXITSTATUS(next.Status()) == 0) << next.Status();
    std::string log = daemon.Log();
    EXPECT_EQ(CountLinesWith(log, "Info Listening on 127.0.0.1:" + std::to_string(port) + " taken over from process " +
                                      std::to_string(daemon.Pid()) + " [PID " + std::to_string(successor) + "]"),
              1u)
        << log;
    EXPECT_EQ(CountLinesWith(log, "passed by the service manager"), 0u) << log;
    EXPECT_EQ(CountLinesWith(log, "Remote Support Proxy shutting down"), 2u) << log;
    EXPECT_TRUE(daemon.LogIsClean(log));
}

// Under systemd the new process becomes the unit's main process: the old one names it once it
// serves, and says nothing more; stopping is the new one's to say.
TEST_F(Takeover, TellsTheServiceManagerTheNewMainProcess)
{
    ChildSubreaper reaper;
    ASSERT_TRUE(reaper.active) << "cannot adopt the new process: " << strerror(errno);
    NotifySocket notices(daemon.ReportFolder() + "/notify");
    ASSERT_TRUE(notices.bound) << strerror(errno);
    DaemonConfig config(target->Port());
    config.environment = {"NOTIFY_SOCKET=" + notices.path};
    ASSERT_TRUE(daemon.Start(config));
    ASSERT_EQ(notices.Next(kDeadline), "READY=1");

    ASSERT_TRUE(daemon.Process().Signal(SIGUSR2));
    ASSERT_TRUE(daemon.WaitForLog("has taken over")) << daemon.Log();
    pid_t successor = SuccessorIn(daemon.Log());
    DetachedDaemon next(successor);
    EXPECT_EQ(notices.Next(kDeadline), "READY=1");
    EXPECT_EQ(notices.Next(kDeadline), "MAINPID=" + std::to_string(successor));
    EXPECT_TRUE(daemon.WaitForExit("SIGUSR2"));
    EXPECT_EQ(notices.Next(std::chrono::milliseconds(500)), "") << "the old process spoke after handing over";
    ASSERT_TRUE(next.Stop());
    EXPECT_EQ(notices.Next(kDeadline), "STOPPING=1");
}

// A new process that cannot start (its configuration broke in the meantime) ends, and the old
// process says why and serves on; a later takeover with a mended file succeeds.
TEST_F(Takeover, FailedStartLeavesTheOldProcessServing)
{
    ChildSubreaper reaper;
    ASSERT_TRUE(reaper.active) << "cannot adopt the new process: " << strerror(errno);
    ASSERT_TRUE(StartDaemon());
    const std::string config = ReadFile(daemon.ConfigPath());
    const std::string port = "ListenPort " + std::to_string(daemon.ListenPort()) + "\n";
    std::string broken = config;
    ASSERT_NE(broken.find(port), std::string::npos) << config;
    broken.replace(broken.find(port), port.size(), "ListenPort 70000\n");
    ASSERT_EQ(daemon.ConfigPath(), daemon.Folder().File("proxy.conf"));
    daemon.Folder().Write("proxy.conf", broken);
    daemon.ExpectError("Invalid configuration file");
    daemon.ExpectError("ListenPort");
    daemon.ExpectError("ended with exit status 1; this process serves on");

    ASSERT_TRUE(daemon.Process().Signal(SIGUSR2));
    ASSERT_TRUE(daemon.WaitForLog("ended with exit status 1; this process serves on")) << daemon.Log();
    EXPECT_TRUE(EchoThrough(daemon.ListenPort(), 4096));
    EXPECT_EQ(ReadStatusReport(daemon.StatusPort()).open, 0u);

    daemon.Folder().Write("proxy.conf", config);
    ASSERT_TRUE(daemon.Process().Signal(SIGUSR2));
    ASSERT_TRUE(daemon.WaitForLog("has taken over")) << daemon.Log();
    DetachedDaemon next(SuccessorIn(daemon.Log()));
    EXPECT_TRUE(daemon.WaitForExit("SIGUSR2"));
    EXPECT_TRUE(EchoThrough(daemon.ListenPort(), 4096));
    EXPECT_TRUE(next.Stop());
}

// The new process reads the file as any start does: a listening port moved in it is bound anew,
// and the handed socket of the old port goes with the old process.
TEST_F(Takeover, NewProcessBindsAListeningPortTheFileMoved)
{
    ChildSubreaper reaper;
    ASSERT_TRUE(reaper.active) << "cannot adopt the new process: " << strerror(errno);
    ASSERT_TRUE(StartDaemon());
    const unsigned short oldPort = daemon.ListenPort();
    DaemonConfig moved(target->Port());
    moved.statusPort = daemon.StatusPort();
    moved.listenPort = UnusedPort();
    daemon.WriteConfig(moved);

    ASSERT_TRUE(daemon.Process().Signal(SIGUSR2));
    ASSERT_TRUE(daemon.WaitForLog("has taken over")) << daemon.Log();
    DetachedDaemon next(SuccessorIn(daemon.Log()));
    EXPECT_TRUE(daemon.WaitForExit("SIGUSR2"));
    EXPECT_TRUE(EchoThrough(moved.listenPort, 4096));
    EXPECT_LT(ConnectLoopback(oldPort, 1000), 0) << "the old port still takes clients";
    EXPECT_EQ(ReadStatusReport(moved.statusPort).listenAddress, "127.0.0.1:" + std::to_string(moved.listenPort));
    EXPECT_TRUE(next.Stop());
}

// In the background the new process detaches too, without a fork of its own: the PID the old
// process starts, the one that takes over and the one the PID file names are the same. The file
// is left alone by the old process and goes when the new one stops. While both write the log,
// each line says which wrote it; connection numbers go on from the old process's.
TEST_F(Takeover, DetachedDaemonHandsOverItsPidFile)
{
    ChildSubreaper reaper;
    ASSERT_TRUE(reaper.active) << "cannot adopt the detached daemon: " << strerror(errno);
    // The new process starts with the rights the old one dropped to: it appends to a log file
    // that user owns, and removes its PID file from a folder that user may write.
    std::string run = daemon.Folder().File("run");
    mkdir(run.c_str(), 0777);
    chmod(run.c_str(), 0777);
    std::string pidFile = run + "/proxy.pid";
    std::string logFile = daemon.Folder().Write("run/proxy.log", "");
    passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    if (geteuid() == 0)
    {
        ASSERT_EQ(chown(logFile.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << strerror(errno);
    }
    daemon.WriteConfig(
        DaemonConfig(target->Port(), "LogFile " + logFile + "\nPidFile " + pidFile + "\nEventDetails yes\n"));
    ProcessOptions options;
    options.environment = SanitizerEnvironment(daemon.ReportFolder());
    ProcessResult started = RunDaemon({daemon.ConfigPath()}, kDeadline, options);
    ASSERT_TRUE(started.finished && started.exitStatus == 0) << ReadFile(logFile);
    pid_t first = FindDaemonProcess(daemon.ConfigPath());
    ASSERT_GT(first, 0) << ReadFile(logFile);
    DetachedDaemon old(first);
    ASSERT_TRUE(WaitFor([&] { return atol(ReadFile(pidFile).c_str()) == first; }, kDeadline));
    for (int client = 0; client < 2; ++client)
        ASSERT_TRUE(EchoThrough(daemon.ListenPort(), 64));
    ASSERT_TRUE(WaitFor([&] { return CountLinesWith(ReadFile(logFile), "EVENT=disconnect") == 2; }, kDeadline));

    ASSERT_EQ(kill(first, SIGUSR2), 0);
    ASSERT_TRUE(WaitFor([&] { return SuccessorIn(ReadFile(logFile)) > 0; }, kDeadline)) << ReadFile(logFile);
    pid_t successor = SuccessorIn(ReadFile(logFile));
    DetachedDaemon next(successor);
    EXPECT_EQ(ReadFile(pidFile), std::to_string(successor) + "\n");
    // No pair is open: the old process ends at once, and leaves the file to the new one.
    EXPECT_TRUE(WaitFor([&] { return access(("/proc/" + std::to_string(first)).c_str(), F_OK) != 0 ||
                                     ReadFile("/proc/" + std::to_string(first) + "/cmdline").empty(); },
                        kDeadline));
    EXPECT_TRUE(old.Stop());
    EXPECT_TRUE(WIFEXITED(old.Status()) && WEXITSTATUS(old.Status()) == 0) << old.Status();
    EXPECT_EQ(ReadFile(pidFile), std::to_string(successor) + "\n");
    EXPECT_TRUE(EchoThrough(daemon.ListenPort(), 4096));
    ASSERT_TRUE(WaitFor([&] { return CountLinesWith(ReadFile(logFile), "EVENT=disconnect") == 3; }, kDeadline));

    const std::string log = ReadFile(logFile);
    const std::string oldTag = " [PID " + std::to_string(first) + "]";
    const std::string newTag = " [PID " + std::to_string(successor) + "]";
    EXPECT_EQ(CountLinesWith(log, "Info Starting a new process (PID " + std::to_string(successor) + ") of "), 1u) << log;
    EXPECT_EQ(CountLinesWith(log, "Info Process " + std::to_string(successor) + " has taken over" + oldTag), 1u) << log;
    EXPECT_EQ(CountLinesWith(log, " taken over from process " + std::to_string(first) + newTag), 1u) << log;
    EXPECT_EQ(CountLinesWith(log, "Info Remote Support Proxy shutting down" + oldTag), 1u) << log;
    EXPECT_EQ(CountLinesWith(log, "Info Process " + std::to_string(first) + " has ended" + newTag), 1u) << log;
    // Before the takeover nobody else writes; after the old process has ended, neither.
    EXPECT_EQ(CountLinesWith(log, " [PID "),
              CountLinesWith(log, oldTag) + CountLinesWith(log, newTag));
    // Each number in its "connect" event (last entry) and its "disconnect" event.
    auto events = [&log](int connection) {
        const std::string entry = "CONNECTION_ID=" + std::to_string(connection);
        return CountLinesWith(log, entry + "}") + CountLinesWith(log, entry + ",");
    };
    EXPECT_EQ(CountLinesWith(log, "EVENT=connect, "), 3u) << log;
    EXPECT_EQ(events(1), 2u) << log;
    EXPECT_EQ(events(2), 2u) << log;
    EXPECT_EQ(events(3), 2u) << "the new process numbers on from the old one's\n" << log;

    ASSERT_TRUE(next.Stop());
    EXPECT_EQ(access(pidFile.c_str(), F_OK), -1) << "the PID file outlived the new process: \"" << ReadFile(pidFile)
                                                 << "\"\n" << ReadFile(logFile);
    EXPECT_TRUE(daemon.LogIsClean(ReadFile(logFile)));
}

}  // namespace
