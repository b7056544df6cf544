#pragma once

// A daemon that detached from the command that started it, or a process that took over from
// one: adopted by the test process while a ChildSubreaper lives, so it can be waited for by PID.

#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>

#include "support/TestSupport.h"

namespace testsupport
{

// While alive, this process adopts the orphans among its descendants, so the daemon that
// detaches from its starting command stays a child of the test: it can be waited for by PID and
// its own exit status read.
class ChildSubreaper
{
public:
    ChildSubreaper() : active(prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) {}
    ~ChildSubreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
    ChildSubreaper(const ChildSubreaper&) = delete;
    ChildSubreaper& operator=(const ChildSubreaper&) = delete;
    const bool active;
};

// The daemon after it detached. Stopped with SIGINT by PID when the test ends, passed or not.
class DetachedDaemon
{
public:
    explicit DetachedDaemon(pid_t pid) : pid(pid) {}
    ~DetachedDaemon()
    {
        if (pid > 0 && !Stop())
        {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
    DetachedDaemon(const DetachedDaemon&) = delete;
    DetachedDaemon& operator=(const DetachedDaemon&) = delete;

    // SIGINT, then waits for its end; true when it ended within the deadline.
    bool Stop()
    {
        if (pid <= 0)
            return ended;
        kill(pid, SIGINT);
        ended = WaitFor(
            [&] {
                pid_t result = waitpid(pid, &status, WNOHANG);
                // Not adopted after all: then only its disappearance can be seen.
                const std::string commandLine = "/proc/" + std::to_string(pid) + "/cmdline";
                if (result < 0 && errno == ECHILD)
                    return access(commandLine.c_str(), F_OK) != 0 || ReadFile(commandLine).empty();
                return result == pid;
            },
            std::chrono::seconds(30));
        if (ended)
            pid = -1;
        return ended;
    }
    int Status() const { return status; }

private:
    pid_t pid;
    bool ended = false;
    int status = -1;
};

}  // namespace testsupport
