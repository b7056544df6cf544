#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "reactor/NetworkReactor.h"

// What a new process of the program needs to start as this one did: the program's installed
// path, the arguments and the working directory of this process's start (a relative
// configuration path keeps its meaning after the daemon moved to /). Captured before detaching.
struct CProgramStart
{
    std::string path;
    std::vector<std::string> arguments;  // arguments[0] is the name the program was started by
    std::string workingDirectory;

    static CProgramStart Capture(int argc, char** argv);
};

// A descriptor handed to the new process, and the name it gets in LISTEN_FDNAMES.
struct CHandedSocket
{
    int fd;
    const char* name;
};

// SIGUSR2: a new process of the program takes over. It is started from the installed path with
// the same arguments and is given the listening sockets the way the service manager gives them
// (LISTEN_FDS, LISTEN_PID, LISTEN_FDNAMES), so that one path of its start-up serves both; the
// PID file's locked descriptor; and the write end of a readiness pipe, on which it writes its PID
// once it serves. Then onTakenOver runs with that PID (this process stops accepting and drains).
// A new process that ends, closes the pipe or stays silent for START_LIMIT_MS has failed: this
// process serves on and logs why. A local of the service assembly.
class CTakeover : public CNetworkReactor::ISocketHandler
{
public:
    static constexpr int64_t START_LIMIT_MS = 60000;
    static constexpr const char READY_VARIABLE[] = "ZELVANPROXY_READY_FD";
    static constexpr const char PID_FILE_VARIABLE[] = "ZELVANPROXY_PIDFILE_FD";

    // sockets gives what is to be handed over at the moment of the signal (the clients' listening
    // socket first; none while this process no longer accepts); pidFile is -1 without a PID file.
    CTakeover(CNetworkReactor* reactor, CProgramStart start, std::function<std::vector<CHandedSocket>()> sockets,
              std::function<int()> pidFile, std::function<void(pid_t)> onTakenOver);
    ~CTakeover() override;
    CTakeover(const CTakeover&) = delete;
    CTakeover& operator=(const CTakeover&) = delete;

    void Begin();
    void OnEvents(uint32_t mask) override;
    void OnDeadline() override;

private:
    // Ends a pending start; the child is reaped when it has ended already.
    void Finish();
    void Fail(const std::string& why);
    std::string DescribeChild();

    CProgramStart start;
    std::function<std::vector<CHandedSocket>()> sockets;
    std::function<int()> pidFile;
    std::function<void(pid_t)> onTakenOver;
    pid_t child = -1;     // the last process started
    bool reaped = true;   // child has been waited for
    int readyFd = -1;   // owned; registered while a start is pending
    std::string said;   // what the new process wrote so far
};

// The side of a process started for a takeover: the readiness pipe named in the environment,
// taken once (and made close-on-exec, so a logger program does not hold it); -1 otherwise.
int TakeReadyPipe();
// Says on the pipe that this process serves, and closes it.
void ReportReady(int& readyFd);
// The PID file descriptor named in the environment, taken once; -1 otherwise.
int TakePassedPidFile();
