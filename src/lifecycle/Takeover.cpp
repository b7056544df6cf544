#include "lifecycle/Takeover.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "log/Logger.h"

extern char** environ;

namespace
{
constexpr int FIRST_PASSED_FD = 3;  // where LISTEN_FDS start

bool IsPassedVariable(const char* entry)
{
    static const char* const names[] = {"LISTEN_FDS", "LISTEN_PID", "LISTEN_FDNAMES", "WATCHDOG_PID",
                                        CTakeover::READY_VARIABLE, CTakeover::PID_FILE_VARIABLE,
                                        CTakeover::PREVIOUS_PID_VARIABLE};
    for (const char* name : names)
        if (strncmp(entry, name, strlen(name)) == 0 && entry[strlen(name)] == '=')
            return true;
    return false;
}

// The new process: this one's arguments and working directory, its environment with the
// handed descriptors named, and the descriptors at FIRST_PASSED_FD and on in that order.
CProgramLaunch MakeLaunch(const CProgramStart& start, const std::vector<CHandedSocket>& sockets, int readyFd,
                          int pidFd)
{
    CProgramLaunch launch;
    launch.path = start.path;
    launch.arguments = start.arguments;
    launch.workingDirectory = start.workingDirectory;
    std::string names;
    for (const CHandedSocket& socket : sockets)
    {
        launch.descriptors.push_back(socket.fd);
        names += (names.empty() ? "" : ":") + std::string(socket.name);
    }
    std::vector<std::string>& environment = launch.environment;
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (!IsPassedVariable(*entry))
            environment.emplace_back(*entry);
    // WATCHDOG_PID stays unset: the new process's watchdog then serves whoever gets the interval.
    environment.push_back("LISTEN_FDS=" + std::to_string(sockets.size()));
    environment.push_back("LISTEN_FDNAMES=" + names);
    launch.pidEntry = environment.size();
    environment.push_back("LISTEN_PID=");
    environment.push_back(std::string(CTakeover::PREVIOUS_PID_VARIABLE) + "=" + std::to_string(getpid()));
    environment.push_back(std::string(CTakeover::READY_VARIABLE) + "=" +
                          std::to_string(FIRST_PASSED_FD + launch.descriptors.size()));
    launch.descriptors.push_back(readyFd);
    if (pidFd >= 0)
    {
        environment.push_back(std::string(CTakeover::PID_FILE_VARIABLE) + "=" +
                              std::to_string(FIRST_PASSED_FD + launch.descriptors.size()));
        launch.descriptors.push_back(pidFd);
    }
    return launch;
}

std::string DescribeEnd(const CProgramEnd& end)
{
    if (end.signal != 0)
        return "was ended by signal " + std::to_string(end.signal);
    // 0: the process detached, and the one it left behind ended.
    if (end.exitStatus == 0)
        return "ended without saying it serves";
    return "ended with exit status " + std::to_string(end.exitStatus);
}

// A descriptor number from the environment, unset there at once; -1 when absent or not a
// descriptor of the wanted kind.
int TakeVariableFd(const char* name, mode_t kind)
{
    const char* value = getenv(name);
    int fd = -1;
    if (value != nullptr)
    {
        char* end = nullptr;
        long number = strtol(value, &end, 10);
        struct stat status;
        if (*end == '\0' && number >= FIRST_PASSED_FD && number <= INT_MAX &&
            fstat(static_cast<int>(number), &status) == 0 && (status.st_mode & S_IFMT) == kind)
            fd = static_cast<int>(number);
    }
    unsetenv(name);
    if (fd >= 0)
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}
}  // namespace

CProgramStart CProgramStart::Capture(int argc, char** argv)
{
    CProgramStart start;
    // The installed path, read now: an upgrade puts the new program at the same path.
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    start.path = length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string(argv[0]);
    start.arguments.assign(argv, argv + argc);
    char directory[PATH_MAX];
    start.workingDirectory = getcwd(directory, sizeof(directory)) != nullptr ? directory : "/";
    return start;
}

CTakeover::CTakeover(CNetworkReactor* reactor, CProgramStart start,
                     std::function<std::vector<CHandedSocket>()> sockets, std::function<int()> pidFile,
                     std::function<uint32_t(pid_t)> onTakenOver)
    : ISocketHandler(reactor),
      start(std::move(start)),
      sockets(std::move(sockets)),
      pidFile(std::move(pidFile)),
      onTakenOver(std::move(onTakenOver)),
      starter(reactor)
{
}

CTakeover::~CTakeover()
{
    if (starting)
        Finish();
    if (servedFd >= 0)
        close(servedFd);
}

void CTakeover::Begin()
{
    if (starting)
    {
        g_Logger.Log(LOG_WARN) << "A new process (PID " << child << ") is starting already";
        return;
    }
    std::vector<CHandedSocket> handed = sockets();
    if (handed.empty())
    {
        g_Logger.Log(LOG_WARN) << "No takeover: this process takes no more clients";
        return;
    }
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    {
        int error = errno;
        g_Logger.Log(LOG_ERROR) << "Could not start a new process: " << strerror(error);
        return;
    }
    if (!StartChild(handed, ends[1]) || !reactor->Add(ends[0], EPOLLIN, this))
    {
        if (child > 0)
            g_Logger.Log(LOG_ERROR) << "Could not start a new process: " << strerror(EMFILE);
        close(ends[0]);
        return;
    }
    starting = true;
    childEnd.reset();
    readyFd = ends[0];
    said.clear();
    reactor->SetDeadline(this, reactor->Now() + START_LIMIT_MS);
    g_Logger.TagLines(true);
    g_Logger.Log(LOG_INFO) << "Starting a new process (PID " << child << ") of " << start.path << " to take over";
}

// Closes readyEnd, this process's copy of the new process's end; child is -1 when no process runs.
bool CTakeover::StartChild(const std::vector<CHandedSocket>& handed, int readyEnd)
{
    CStartResult started = starter.Start(MakeLaunch(start, handed, readyEnd, pidFile()),
                                         [this](pid_t pid, const CProgramEnd& end) { OnChildEnd(pid, end); });
    close(readyEnd);
    child = started.pid;
    if (child < 0)
        g_Logger.Log(LOG_ERROR) << "Could not start a new process: " << strerror(started.error);
    return child > 0;
}

void CTakeover::OnEvents(uint32_t)
{
    char chunk[64];
    ssize_t count = read(readyFd, chunk, sizeof(chunk));
    if (count < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (count > 0)
        said.append(chunk, static_cast<size_t>(count));
    size_t end = said.find('\n');
    if (end != std::string::npos)
    {
        pid_t pid = static_cast<pid_t>(atol(said.substr(0, end).c_str()));
        // Held past Finish, unregistered: its end tells the new process that this one is gone.
        servedFd = fcntl(readyFd, F_DUPFD_CLOEXEC, 0);
        Finish();
        g_Logger.Log(LOG_INFO) << "Process " << pid << " has taken over";
        std::string answer = std::to_string(onTakenOver(pid)) + "\n";
        if (servedFd >= 0 && write(servedFd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size()))
            g_Logger.Log(LOG_WARN) << "Could not tell process " << pid << " the last connection number";
        return;
    }
    if (count <= 0)
        OnReadyClosed();
}

// The pipe closes as the process ends, a moment before the loop can reap it.
void CTakeover::OnReadyClosed()
{
    reactor->Remove(readyFd);
    close(readyFd);
    readyFd = -1;
    if (childEnd)
        Fail(DescribeEnd(*childEnd));
    else
        reactor->SetDeadline(this, reactor->Now() + END_LIMIT_MS);
}

void CTakeover::OnChildEnd(pid_t pid, const CProgramEnd& end)
{
    if (!starting || pid != child)
        return;
    childEnd = end;
    // While the pipe is open, a process the new one left behind may still say it serves.
    if (readyFd < 0)
        Fail(DescribeEnd(end));
}

void CTakeover::OnDeadline()
{
    if (readyFd < 0)
    {
        Fail("closed its readiness pipe without saying it serves");
        return;
    }
    // Not reaped, so the PID cannot belong to another process yet.
    if (!childEnd)
        kill(child, SIGKILL);
    Fail("did not say it serves within " + std::to_string(START_LIMIT_MS / 1000) + " s");
}

void CTakeover::Fail(const std::string& why)
{
    Finish();
    g_Logger.Log(LOG_ERROR) << "The new process (PID " << child << ") " << why << "; this process serves on";
    g_Logger.TagLines(false);
}

// A process that lives on (in the foreground, or after it took over) is reaped when it ends.
void CTakeover::Finish()
{
    starting = false;
    reactor->ClearDeadline(this);
    if (readyFd < 0)
        return;
    reactor->Remove(readyFd);
    close(readyFd);
    readyFd = -1;
}

bool StartedForTakeover()
{
    return getenv(CTakeover::READY_VARIABLE) != nullptr;
}

CPreviousProcess::CPreviousProcess(CNetworkReactor* reactor) : ISocketHandler(reactor) {}

CPreviousProcess::~CPreviousProcess()
{
    Close();
}

bool CPreviousProcess::Take()
{
    const char* previous = getenv(CTakeover::PREVIOUS_PID_VARIABLE);
    pid = previous != nullptr ? static_cast<pid_t>(atol(previous)) : 0;
    unsetenv(CTakeover::PREVIOUS_PID_VARIABLE);
    fd = TakeVariableFd(CTakeover::READY_VARIABLE, S_IFSOCK);
    return fd >= 0;
}

uint32_t CPreviousProcess::ReportReady()
{
    if (fd < 0)
        return 0;
    std::string said = std::to_string(getpid()) + "\n";
    if (write(fd, said.data(), said.size()) != static_cast<ssize_t>(said.size()))
    {
        Close();  // a process that gave up waiting is told nothing
        return 0;
    }
    // The answer comes as soon as the previous process has stopped accepting, which it does
    // the moment it reads the line above; a paused process answers after the limit, or never.
    std::string answer;
    pollfd wait{fd, POLLIN, 0};
    char chunk[32];
    while (answer.find('\n') == std::string::npos && poll(&wait, 1, ANSWER_LIMIT_MS) > 0)
    {
        ssize_t count = read(fd, chunk, sizeof(chunk));
        if (count <= 0)
            break;
        answer.append(chunk, static_cast<size_t>(count));
    }
    if (answer.find('\n') == std::string::npos)
    {
        // Whether the previous process still writes to the log is unknown now: the lines keep
        // their PID.
        g_Logger.Log(LOG_WARN) << "Process " << pid << " gave no last connection number; numbering starts at 1";
        Close();
        return 0;
    }
    if (!reactor->Add(fd, EPOLLIN, this))
        Close();
    return static_cast<uint32_t>(strtoul(answer.c_str(), nullptr, 10));
}

void CPreviousProcess::OnEvents(uint32_t)
{
    char chunk[64];
    ssize_t count = read(fd, chunk, sizeof(chunk));
    if (count < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (count > 0)
        return;
    g_Logger.Log(LOG_INFO) << "Process " << pid << " has ended";
    g_Logger.TagLines(false);
    Close();
}

void CPreviousProcess::Close()
{
    if (fd < 0)
        return;
    reactor->Remove(fd);
    close(fd);
    fd = -1;
}

int TakePassedPidFile()
{
    return TakeVariableFd(CTakeover::PID_FILE_VARIABLE, S_IFREG);
}
