/*
 * Starts dnsmasq with posix_spawn, its standard input from /dev/null and both output streams
 * appended to output.txt in the object's temporary folder, then polls that log until the server
 * reports having read the hosts file. The constructor creates that hosts file empty, and SetHosts
 * rewrites it and sends SIGHUP to a running child. Stop sends SIGTERM and blocks in waitpid; the
 * destructor calls it.
 */
#include "support/DnsServer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern char** environ;

namespace testsupport
{

bool DnsServer::Available()
{
    return access(BinaryPath(), X_OK) == 0;
}

DnsServer::DnsServer(unsigned short port) : port(port != 0 ? port : UnusedPort()), pid(-1)
{
    // The file must exist before Start, because the command line names it and the readiness check
    // waits for the server to report reading it.
    folder.Write("hosts", "");
}

DnsServer::~DnsServer()
{
    Stop();
}

void DnsServer::SetHosts(const std::string& lines)
{
    folder.Write("hosts", lines);
    if (pid > 0)
        kill(pid, SIGHUP);
}

bool DnsServer::Start()
{
    std::string hosts = "--addn-hosts=" + folder.File("hosts");
    std::string portOption = "--port=" + std::to_string(port);
    std::string output = folder.File("output.txt");
    const char* argv[] = {BinaryPath(), "--keep-in-foreground", "--no-resolv", "--no-hosts", "--no-poll",
                          "--conf-file=/dev/null", "--pid-file=", "--bind-interfaces", "--listen-address=127.0.0.1",
                          "--user=root", "--local-ttl=1", "--log-facility=-", hosts.c_str(), portOption.c_str(),
                          nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // File actions run in order, so the duplicate comes after the open and standard error lands in
    // the same appended log.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    int spawned = posix_spawn(&pid, BinaryPath(), &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
    {
        pid = -1;
        failure = "cannot start dnsmasq";
        return false;
    }
    // Ready once the log holds "read " followed by the hosts path; on a timeout the log text goes
    // into failure.
    if (!WaitFor([&] { return ReadFile(output).find("read " + folder.File("hosts")) != std::string::npos; },
                 std::chrono::seconds(10)))
    {
        failure = "dnsmasq did not start: " + ReadFile(output);
        Stop();
        return false;
    }
    return true;
}

void DnsServer::Stop()
{
    // With no child (never started, spawn failed, already stopped) nothing happens, so a Stop
    // before the destructor's Stop does no harm.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
}

}  // namespace testsupport
