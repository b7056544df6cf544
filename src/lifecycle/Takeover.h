#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "process/ProgramStarter.h"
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
// PID file's locked descriptor; this process's PID; and one end of a readiness socket, on which
// it writes its PID once it serves. Then onTakenOver runs with that PID (this process stops
// accepting and drains) and gives the last connection number this process handed out, which is
// written back, so that the new process numbers on from there without a gap or a repeat. This
// process keeps its end open until it exits: the new one sees the end of the stream when it is
// left alone with the log. A new process that ends, closes its end or stays silent for
// START_LIMIT_MS has failed: this process serves on and logs why (how it ended, once the loop has
// reaped it; the loop reaps it whenever it ends, also after it took over). While a new process starts and
// after it took over, this process's log lines carry its PID, since both write the same log.
// A local of the service assembly.
class CTakeover : public CNetworkReactor::ISocketHandler
{
public:
    static constexpr int64_t START_LIMIT_MS = 60000;
    static constexpr const char READY_VARIABLE[] = "ZELVANPROXY_READY_FD";
    static constexpr const char PID_FILE_VARIABLE[] = "ZELVANPROXY_PIDFILE_FD";
    static constexpr const char PREVIOUS_PID_VARIABLE[] = "ZELVANPROXY_PREVIOUS_PID";

    // sockets gives what is to be handed over at the moment of the signal (the clients' listening
    // socket first; none while this process no longer accepts); pidFile is -1 without a PID file.
    CTakeover(CNetworkReactor* reactor, CProgramStart start, std::function<std::vector<CHandedSocket>()> sockets,
              std::function<int()> pidFile, std::function<uint32_t(pid_t)> onTakenOver);
    ~CTakeover() override;
    CTakeover(const CTakeover&) = delete;
    CTakeover& operator=(const CTakeover&) = delete;

    void Begin();
    void OnEvents(uint32_t mask) override;
    void OnDeadline() override;

    // How long a process that closed its readiness pipe is given to end, so that its end can be
    // told: it follows at once, unless the process lives on without the pipe.
    static constexpr int64_t END_LIMIT_MS = 1000;

private:
    bool StartChild(const std::vector<CHandedSocket>& handed, int readyEnd);
    void OnChildEnd(pid_t pid, const CProgramEnd& end);
    void OnReadyClosed();
    // Ends a pending start.
    void Finish();
    void Fail(const std::string& why);

    CProgramStart start;
    std::function<std::vector<CHandedSocket>()> sockets;
    std::function<int()> pidFile;
    std::function<uint32_t(pid_t)> onTakenOver;
    CProgramStarter starter;
    pid_t child = -1;       // the last process started
    bool starting = false;  // child has neither said it serves nor failed yet
    std::optional<CProgramEnd> childEnd;  // while starting: how child ended, once reaped
    int readyFd = -1;   // owned; registered while starting, until it reads the end of the stream
    int servedFd = -1;  // owned: the socket of the process that took over, open until this one exits
    std::string said;   // what the new process wrote so far
};

// The side of a process started for a takeover. Its lines carry its PID from the start, until
// the previous process has ended.
class CPreviousProcess : public CNetworkReactor::ISocketHandler
{
public:
    // How long the answer with the last connection number is waited for before serving.
    static constexpr int ANSWER_LIMIT_MS = 10000;

    explicit CPreviousProcess(CNetworkReactor* reactor);
    ~CPreviousProcess() override;
    CPreviousProcess(const CPreviousProcess&) = delete;
    CPreviousProcess& operator=(const CPreviousProcess&) = delete;

    // Takes the readiness socket and the previous PID named in the environment, once (the socket
    // made close-on-exec, so a logger program does not hold it). False when this process was
    // not started for a takeover.
    bool Take();
    pid_t Pid() const { return pid; }
    // Says on the socket that this process serves, then waits (at most ANSWER_LIMIT_MS, before
    // the loop runs) for the last connection number the previous process handed out; 0 when none
    // came. Then watches the socket, which ends when the previous process does.
    uint32_t ReportReady();
    void OnEvents(uint32_t mask) override;

private:
    void Close();

    int fd = -1;  // owned
    pid_t pid = 0;
};

// Whether the environment says this process was started to take over; read before anything else
// of the start, so that every line of it says which process wrote it.
bool StartedForTakeover();
// The PID file descriptor named in the environment, taken once; -1 otherwise.
int TakePassedPidFile();
