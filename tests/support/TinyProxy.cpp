/*
 * Runs tinyproxy as a child process for tests. StartOnce writes a configuration into the temporary
 * folder, spawns the binary with its output in output.txt, and polls until the child either exits
 * or accepts a TCP connection on its port. Start retries that on fresh ports, and Stop (also run
 * by the destructor) ends the child with SIGTERM, then SIGKILL, and reaps it. pid is -1 whenever
 * no child is known to run, which Stop and WaitForExit check first.
 */
#include "support/TinyProxy.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <utility>

extern char** environ;

namespace testsupport
{

namespace
{

// Start-up may take up to 10 s per attempt, so a failed Start can take up to 30 s in all.
const int START_TIMEOUT_MS = 10000;
const int STOP_TIMEOUT_MS = 5000;
// The free port is probed and then handed to tinyproxy, which cannot bind port 0 and report
// it; another process may take it in between, so a start that fails to bind is retried.
const int START_ATTEMPTS = 3;

}  // namespace

bool TinyProxy::Available()
{
    return access(BinaryPath(), X_OK) == 0;
}

const char* TinyProxy::MissingReason()
{
    return "tinyproxy is not installed at /usr/bin/tinyproxy (package tinyproxy-bin)";
}

TinyProxy::TinyProxy(std::string extraLines, std::string host)
    : extraLines(std::move(extraLines)), host(std::move(host)), pid(-1), port(0)
{
}

TinyProxy::~TinyProxy()
{
    Stop();
}

std::string TinyProxy::Log() const
{
    // The proxy's own log comes first, then whatever it wrote to standard output and error.
    return ReadFile(folder.File("tinyproxy.log")) + ReadFile(folder.File("output.txt"));
}

bool TinyProxy::Start()
{
    for (int attempt = 0; attempt < START_ATTEMPTS; ++attempt)
        if (StartOnce(UnusedPort()))
            return true;
    return false;
}

bool TinyProxy::StartOnce(unsigned short candidate)
{
    // No ConnectPort line: tinyproxy then allows CONNECT to every port. No User or Group
    // either: as root it warns and keeps the current user, which is what a test wants.
    std::string config = folder.Write("tinyproxy.conf",
                                      "Port " + std::to_string(candidate) +
                                          "\n"
                                          "Listen " + host + "\n"
                                          "Allow " + host + "\n"
                                          "MaxClients 50\n"
                                          "Timeout 60\n"
                                          "LogLevel Info\n"
                                          "PidFile \"" + folder.File("tinyproxy.pid") + "\"\n"
                                          "LogFile \"" + folder.File("tinyproxy.log") + "\"\n" + extraLines);
    std::string output = folder.File("output.txt");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These actions run in order in the child: stdin from /dev/null, stdout appended to
    // output.txt, then stderr made a copy of that stdout, so both streams land in the same file.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // -d keeps tinyproxy in the foreground, so the spawned pid stays the proxy's own and waitpid
    // can reap it.
    const char* argv[] = {BinaryPath(), "-d", "-c", config.c_str(), nullptr};
    int spawned = posix_spawn(&pid, BinaryPath(), &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
    {
        // posix_spawn leaves pid unspecified on failure; -1 makes Stop and WaitForExit treat the
        // child as absent.
        pid = -1;
        failure = "cannot start " + std::string(BinaryPath());
        return false;
    }
    // Set before the wait because the probe below reads port.
    port = candidate;
    bool exited = false;
    bool answers = WaitFor(
        [&] {
            // Checked before probing, so a child that died, for instance on a taken port, ends the
            // wait at once and is reaped.
            if (WaitForExit(0))
            {
                exited = true;
                return true;
            }
            int probe = ConnectLoopback(port, 200, host.c_str());
            if (probe < 0)
                return false;
            close(probe);
            return true;
        },
        std::chrono::milliseconds(START_TIMEOUT_MS));
    if (answers && !exited)
        return true;
    failure = (exited ? "tinyproxy exited during start-up: " : "tinyproxy did not answer in time: ") + Log();
    // Does nothing when the child has exited (pid already -1); otherwise ends the proxy that never
    // answered.
    Stop();
    return false;
}

bool TinyProxy::WaitForExit(int timeoutMs)
{
    if (pid < 0)
        return true;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        int status;
        // WNOHANG polls every 10 ms; with timeoutMs 0 this checks once and returns.
        if (waitpid(pid, &status, WNOHANG) == pid)
        {
            pid = -1;
            return true;
        }
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void TinyProxy::Stop()
{
    if (pid < 0)
        return;
    kill(pid, SIGTERM);
    if (WaitForExit(STOP_TIMEOUT_MS))
        return;
    // The blocking waitpid after SIGKILL reaps the child, so no zombie is left.
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
    pid = -1;
}

}  // namespace testsupport
