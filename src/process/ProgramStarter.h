#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "reactor/DeadlineTimer.h"
#include "reactor/NetworkReactor.h"

// What one program is started with.
struct CProgramLaunch
{
    std::string path;                      // given to execve as it is: a relative path is the working directory's
    std::vector<std::string> arguments;    // the argument vector, exactly
    std::vector<std::string> environment;  // the environment, exactly, in this order
    // Open in the program at 3, 4, ... in this order, beside the caller's 0 to 2; nothing else is.
    std::vector<int> descriptors;
    std::string workingDirectory;  // empty: the caller's
    bool newSession = false;
    // The environment entry, by its index, whose value becomes the program's own PID (it is known
    // only in the new process): a program handed listening sockets finds them by it.
    static constexpr size_t NO_PID_ENTRY = static_cast<size_t>(-1);
    size_t pidEntry = NO_PID_ENTRY;
};

// How a started program ended: by a signal (signal != 0), or with exitStatus.
struct CProgramEnd
{
    int exitStatus = 0;
    int signal = 0;
};

// The outcome of a start. pid > 0: the program runs. Otherwise error says why: the process could
// not be made, or (execFailed) it was made but could not execute the program, and is gone again.
struct CStartResult
{
    pid_t pid = -1;
    int error = 0;
    bool execFailed = false;
};

// Starts programs without copying the caller: the new process shares the caller's memory (the
// caller waits, a few dozen microseconds, until the program is executed in it or has failed to
// be), as posix_spawn does; posix_spawn itself cannot write the new process's PID into its
// environment, which a program handed listening sockets needs. An exec failure comes back to
// the caller as the error of the start.
//
// Every program is reaped by the loop, never waited for: through a pidfd registered with the
// reactor, or, when none can be had (descriptors run out), by a look every POLL_MS while such a
// program runs; so no program is left a zombie, and the loop never blocks on one. An owner that
// cares how its program ends gets a call from the loop after it is reaped.
//
// One per owner that starts programs; going, it reaps what has ended and leaves programs that
// still run to themselves (they are adopted when this process exits).
class CProgramStarter
{
public:
    static constexpr int64_t POLL_MS = 50;
    using COnEnd = std::function<void(pid_t, const CProgramEnd&)>;

    explicit CProgramStarter(CNetworkReactor* reactor);
    ~CProgramStarter();
    CProgramStarter(const CProgramStarter&) = delete;
    CProgramStarter& operator=(const CProgramStarter&) = delete;

    CStartResult Start(const CProgramLaunch& launch, COnEnd onEnd = nullptr);
    // Programs started and not reaped yet; those reaped by a poll among them.
    size_t Running() const { return children.size(); }
    size_t Polled() const;

private:
    // One started program: its pidfd's handler, or, without a pidfd, one of the polled.
    class CChild : public CNetworkReactor::ISocketHandler
    {
    public:
        CChild(CNetworkReactor* reactor, CProgramStarter* owner, pid_t pid, COnEnd onEnd);
        ~CChild() override;
        void OnEvents(uint32_t mask) override;
        // Reaps the program when it has ended, without waiting; true then, with how it ended.
        bool Collect(CProgramEnd& end);
        bool Polled() const { return pidFd < 0; }
        COnEnd TakeOnEnd() { return std::move(onEnd); }

    private:
        void ClosePidFd();

        CProgramStarter* owner;
        pid_t pid;
        int pidFd = -1;  // owned; registered while open, closed once the program is reaped
        COnEnd onEnd;
    };

    void Reaped(pid_t pid, const CProgramEnd& end);
    void Poll();

    CNetworkReactor* reactor;
    std::unordered_map<pid_t, std::unique_ptr<CChild>> children;
    // A child reaps itself inside its own handler: it is freed after the batch.
    CDeferredDelete<CChild> reaped;
    CDeadlineTimer pollTimer;  // armed while a child without a pidfd runs
    std::unique_ptr<char[]> stack;  // where the new process runs until its program does
};
