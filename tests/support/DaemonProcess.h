#pragma once

// A program (usually the built daemon) run as a child process in the foreground of a test:
// started with an argument vector, its standard output and error captured, signalled and
// waited for by PID with a deadline. A child still running when the object goes is killed
// with SIGKILL and reaped, so no test leaves a daemon behind.

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport
{

// Path of the daemon built next to the tests.
const char* DaemonPath();
// Path of a daemon whose CA was given as a deployment gives it (the daemon itself in a tree
// configured with ZELVAN_CA_CERT): it is no demo build.
const char* GivenCaDaemonPath();

struct ProcessOptions
{
    // Empty: captured through a pipe. Otherwise the stream goes to this file, created or
    // truncated.
    std::string stdoutFile;
    // 0 or more: a duplicate of this descriptor is the child's standard output as it is (a
    // socket, a file opened for appending, a pipe the test fills); nothing is captured and
    // stdoutFile is not used. The test keeps its own descriptor.
    int stdoutFd = -1;
    std::string stderrFile;
    std::string workingDirectory;        // empty: the test's own
    std::vector<std::string> environment; // "NAME=value" entries added to (or replacing) the test's
};

class DaemonProcess
{
public:
    DaemonProcess() = default;
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    // argv[0] is the program path (no PATH search) and is passed on unchanged. False when the
    // pipes or the fork fail; a program that cannot be executed exits with status 127.
    bool Start(const std::vector<std::string>& argv, const ProcessOptions& options = ProcessOptions());
    // The built daemon with these arguments after its name.
    bool StartDaemon(const std::vector<std::string>& arguments, const ProcessOptions& options = ProcessOptions());

    pid_t Pid() const { return pid; }
    // Whether the child is still running (reaps it when it has ended).
    bool IsRunning();
    // Sends sig to the child by PID; false once it has been reaped.
    bool Signal(int sig);
    // Waits until the child ends or the deadline passes; true when it has ended.
    bool Wait(std::chrono::milliseconds deadline = std::chrono::seconds(10));
    // Sends sig, again after every interval, until the child ends or the deadline passes; true
    // when it has ended.
    bool Stop(int sig, std::chrono::milliseconds deadline = std::chrono::seconds(10),
              std::chrono::milliseconds interval = std::chrono::milliseconds(200));
    // After Wait: the exit status, or -1 when the child was ended by a signal.
    int ExitStatus() const;
    // After Wait: the signal that ended the child, or 0.
    int TermSignal() const;

    // Everything the child wrote so far (from the pipe or the file).
    std::string Stdout();
    std::string Stderr();
    bool WaitForStdout(const std::string& fragment, std::chrono::milliseconds deadline = std::chrono::seconds(10));
    bool WaitForStderr(const std::string& fragment, std::chrono::milliseconds deadline = std::chrono::seconds(10));

private:
    struct Stream
    {
        int fd = -1;            // read end of the pipe, -1 when the stream goes to a file
        std::string file;       // the file instead of the pipe
        std::string captured;   // guarded by lock
    };

    void Reap(int status);
    void ReadAvailable(Stream& stream);  // caller holds lock
    std::string Snapshot(Stream& stream);
    void PumpLoop();
    void StopReader();

    pid_t pid = -1;
    bool reaped = false;
    int waitStatus = 0;
    Stream out;
    Stream err;
    int wakeFd[2] = {-1, -1};  // written to stop the reader thread
    std::mutex lock;           // every read from the pipes happens under it, so nothing is lost
    std::thread reader;        // drains the pipes so a chatty child never blocks on a full pipe
};

// Runs a program to its end: Start, Wait, and the captured output.
struct ProcessResult
{
    bool finished = false;  // false: the deadline passed and the child was killed
    int exitStatus = -1;
    std::string out;
    std::string err;
};
ProcessResult RunDaemon(const std::vector<std::string>& arguments,
                        std::chrono::milliseconds deadline = std::chrono::seconds(20),
                        const ProcessOptions& options = ProcessOptions());
// The same for any program; argv[0] is its path.
ProcessResult RunProgram(const std::vector<std::string>& argv,
                         std::chrono::milliseconds deadline = std::chrono::seconds(20),
                         const ProcessOptions& options = ProcessOptions());

}  // namespace testsupport
