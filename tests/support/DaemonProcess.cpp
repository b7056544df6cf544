/*
 * Runs a child program, by default the built daemon, with standard input from /dev/null and
 * standard output and error sent either to files or to non-blocking pipes. A background thread
 * drains the pipes into memory. Start prepares arguments, a merged environment and descriptors
 * before fork. PumpLoop and Snapshot read the pipes under one mutex, so output can be taken at any
 * time while the thread keeps collecting. The exit status is collected by waitpid in IsRunning, on
 * which Wait, Stop and Signal rely, and the destructor kills and reaps a child not yet reaped.
 */
#include "support/DaemonProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/TestSupport.h"

// The test's own environment, walked by MergeEnvironment.
extern char** environ;

namespace testsupport
{

const char* DaemonPath()
{
    return ZELVAN_DAEMON_PATH;
}

const char* GivenCaDaemonPath()
{
    return ZELVAN_GIVEN_CA_DAEMON_PATH;
}

namespace
{

// The test's environment with the given "NAME=value" entries put in place of their namesakes.
std::vector<std::string> MergeEnvironment(const std::vector<std::string>& extra)
{
    std::vector<std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry)
    {
        std::string current(*entry);
        // The name keeps its '=', so an added "PATH=..." replaces PATH but not PATHX. Added
        // entries go last, in the order given.
        std::string name = current.substr(0, current.find('=') + 1);
        bool replaced = false;
        for (const std::string& added : extra)
            replaced = replaced || added.compare(0, name.size(), name) == 0;
        if (!replaced)
            merged.push_back(current);
    }
    merged.insert(merged.end(), extra.begin(), extra.end());
    return merged;
}

// The pointers point into texts, so they stay valid only while texts lives unchanged; the final
// nullptr ends the list as execve requires.
std::vector<char*> PointerArray(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (std::string& text : texts)
        pointers.push_back(&text[0]);
    pointers.push_back(nullptr);
    return pointers;
}

void CloseFd(int& fd)
{
    if (fd >= 0)
        close(fd);
    // Set to -1 either way, so a second call on the same descriptor does nothing.
    fd = -1;
}

// Where one standard stream of the child goes: a new pipe (read end kept) or a file.
bool OpenTarget(const std::string& file, int& readEnd, int& childEnd)
{
    if (!file.empty())
    {
        // The file is truncated, so each start begins with empty output.
        childEnd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        return childEnd >= 0;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return false;
    readEnd = ends[0];
    childEnd = ends[1];
    // Only the read end is made non-blocking, so ReadAvailable stops at EAGAIN instead of hanging
    // while the child keeps the pipe open.
    fcntl(readEnd, F_SETFL, fcntl(readEnd, F_GETFL) | O_NONBLOCK);
    return true;
}

}  // namespace

DaemonProcess::~DaemonProcess()
{
    if (pid > 0 && !reaped)
    {
        // Killing and then reaping leaves no zombie; the reader is stopped only afterwards, before
        // its descriptors are closed.
        kill(pid, SIGKILL);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
        {
        }
        reaped = true;
    }
    StopReader();
    CloseFd(out.fd);
    CloseFd(err.fd);
}

bool DaemonProcess::StartDaemon(const std::vector<std::string>& arguments, const ProcessOptions& options)
{
    std::vector<std::string> argv{DaemonPath()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return Start(argv, options);
}

bool DaemonProcess::Start(const std::vector<std::string>& argv, const ProcessOptions& options)
{
    // One object starts at most one child.
    if (pid > 0 || argv.empty())
        return false;
    // Everything the child needs is prepared before the fork: between fork and exec only
    // async-signal-safe calls are allowed, and the test may run other threads.
    std::vector<std::string> arguments = argv;
    std::vector<std::string> environment = MergeEnvironment(options.environment);
    std::vector<char*> argumentPointers = PointerArray(arguments);
    std::vector<char*> environmentPointers = PointerArray(environment);
    out.file = options.stdoutFd >= 0 ? std::string() : options.stdoutFile;
    err.file = options.stderrFile;
    int childOut = -1;
    int childErr = -1;
    int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    // A caller's descriptor is duplicated with close-on-exec, so the caller keeps its own; out.fd
    // stays unset and nothing is captured.
    bool outReady = options.stdoutFd >= 0 ? (childOut = fcntl(options.stdoutFd, F_DUPFD_CLOEXEC, 0)) >= 0
                                          : OpenTarget(out.file, out.fd, childOut);
    bool ready = devNull >= 0 && outReady && OpenTarget(err.file, err.fd, childErr) && pipe2(wakeFd, O_CLOEXEC) == 0;
    if (ready)
        pid = fork();
    if (pid == 0)
    {
        // dup2 clears close-on-exec on descriptors 0 to 2, so only these survive the exec.
        dup2(devNull, 0);
        dup2(childOut, 1);
        dup2(childErr, 2);
        if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0)
            _exit(127);
        close_range(3, ~0U, 0);  // the test's own sockets must not stay open in the child
        execve(argumentPointers[0], argumentPointers.data(), environmentPointers.data());
        // A failed chdir or exec shows up as exit status 127.
        _exit(127);
    }
    // The parent drops its copies of the child ends; otherwise end of stream would never arrive on
    // the pipes.
    CloseFd(devNull);
    CloseFd(childOut);
    CloseFd(childErr);
    if (pid < 0)
    {
        CloseFd(out.fd);
        CloseFd(err.fd);
        CloseFd(wakeFd[0]);
        CloseFd(wakeFd[1]);
        return false;
    }
    reader = std::thread(&DaemonProcess::PumpLoop, this);
    return true;
}

void DaemonProcess::PumpLoop()
{
    for (;;)
    {
        pollfd waiting[3];
        {
            // The descriptors are read under the lock: Snapshot may close one at end of stream.
            std::lock_guard<std::mutex> guard(lock);
            waiting[0] = {wakeFd[0], POLLIN, 0};
            waiting[1] = {out.fd, POLLIN, 0};
            waiting[2] = {err.fd, POLLIN, 0};
        }
        // poll ignores negative descriptors, so once both streams have ended only the wake pipe is
        // watched, with no timeout.
        if (poll(waiting, 3, -1) < 0 && errno != EINTR)
            return;
        // Any event on the wake pipe, written by StopReader, ends the thread.
        if (waiting[0].revents != 0)
            return;
        std::lock_guard<std::mutex> guard(lock);
        ReadAvailable(out);
        ReadAvailable(err);
    }
}

void DaemonProcess::ReadAvailable(Stream& stream)
{
    char chunk[4096];
    while (stream.fd >= 0)
    {
        // Reads until EAGAIN. End of stream or another error closes the descriptor, which also
        // ends the loop.
        ssize_t got = read(stream.fd, chunk, sizeof(chunk));
        if (got > 0)
            stream.captured.append(chunk, static_cast<size_t>(got));
        else if (got < 0 && errno == EINTR)
            continue;
        else if (got < 0 && errno == EAGAIN)
            return;
        else
            CloseFd(stream.fd);  // end of stream: the child and everything it started closed it
    }
}

std::string DaemonProcess::Snapshot(Stream& stream)
{
    // A file is read from disk without the lock; a pipe is drained first, so output the thread has
    // not yet taken is included.
    if (!stream.file.empty())
        return ReadFile(stream.file);
    std::lock_guard<std::mutex> guard(lock);
    ReadAvailable(stream);
    return stream.captured;
}

std::string DaemonProcess::Stdout()
{
    return Snapshot(out);
}

std::string DaemonProcess::Stderr()
{
    return Snapshot(err);
}

void DaemonProcess::StopReader()
{
    if (reader.joinable())
    {
        ssize_t written;
        // One byte wakes the poll, and the write is retried after EINTR so the join cannot wait
        // forever.
        do
            written = write(wakeFd[1], "x", 1);
        while (written < 0 && errno == EINTR);
        reader.join();
    }
    CloseFd(wakeFd[0]);
    CloseFd(wakeFd[1]);
}

void DaemonProcess::Reap(int status)
{
    reaped = true;
    waitStatus = status;
}

bool DaemonProcess::IsRunning()
{
    if (pid <= 0 || reaped)
        return false;
    int status = 0;
    pid_t result = waitpid(pid, &status, WNOHANG);
    if (result == pid)
        Reap(status);
    else if (result < 0 && errno == ECHILD)
        Reap(-1);  // reaped elsewhere: the status is lost
    return !reaped;
}

bool DaemonProcess::Signal(int sig)
{
    if (pid <= 0 || reaped)
        return false;
    return kill(pid, sig) == 0;  // an unreaped child keeps its PID, so this cannot hit another process
}

bool DaemonProcess::Wait(std::chrono::milliseconds deadline)
{
    return WaitFor([this] { return pid > 0 && !IsRunning(); }, deadline);
}

bool DaemonProcess::Stop(int sig, std::chrono::milliseconds deadline, std::chrono::milliseconds interval)
{
    // The signal is repeated every interval until the child ends or the deadline passes. E.g. a
    // 1000 ms deadline with a 300 ms interval signals at about 0, 300, 600 and 900 ms, and the
    // last wait is cut to the time left.
    auto end = std::chrono::steady_clock::now() + deadline;
    while (Signal(sig))
    {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        if (Wait(std::min(interval, left)))
            return true;
    }
    // Reached when Signal fails, e.g. after the child was reaped, so the result is whether it is
    // no longer running.
    return !IsRunning();
}

int DaemonProcess::ExitStatus() const
{
    // -1 unless the child was reaped with a known status and exited normally.
    return reaped && waitStatus != -1 && WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
}

int DaemonProcess::TermSignal() const
{
    return reaped && waitStatus != -1 && WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : 0;
}

bool DaemonProcess::WaitForStdout(const std::string& fragment, std::chrono::milliseconds deadline)
{
    return WaitFor([&] { return Stdout().find(fragment) != std::string::npos; }, deadline);
}

bool DaemonProcess::WaitForStderr(const std::string& fragment, std::chrono::milliseconds deadline)
{
    return WaitFor([&] { return Stderr().find(fragment) != std::string::npos; }, deadline);
}

ProcessResult RunDaemon(const std::vector<std::string>& arguments, std::chrono::milliseconds deadline,
                        const ProcessOptions& options)
{
    std::vector<std::string> argv{DaemonPath()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunProgram(argv, deadline, options);
}

ProcessResult RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds deadline,
                         const ProcessOptions& options)
{
    ProcessResult result;
    DaemonProcess process;
    // A failed start returns the default result, with no output.
    if (!process.Start(argv, options))
        return result;
    result.finished = process.Wait(deadline);
    if (!result.finished)
    {
        // After a timeout the child is killed and waited for up to 5 s; exitStatus keeps its
        // default value.
        process.Signal(SIGKILL);
        process.Wait(std::chrono::seconds(5));
    }
    else
    {
        result.exitStatus = process.ExitStatus();
    }
    // Output is gathered whether or not the child finished in time.
    result.out = process.Stdout();
    result.err = process.Stderr();
    return result;
}

}  // namespace testsupport
