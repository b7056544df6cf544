#include "relay/ExternalLogger.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/EscapedText.h"
#include "log/Logger.h"

CExternalLogger::CExternalLogger()
    : enabled(false), environment{"PATH=/bin:/sbin:/usr/bin:/usr/sbin"}, launches(0), failures(0)
{
}

int ExecutableError(const std::string& path)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
        return errno;
    // execve says "Permission denied" of a folder; the operator is told what it is.
    if (S_ISDIR(info.st_mode))
        return EISDIR;
    if (!S_ISREG(info.st_mode) || access(path.c_str(), X_OK) != 0)
        return EACCES;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    char start[4] = {};
    ssize_t length = read(fd, start, sizeof(start));
    close(fd);
    bool script = length >= 2 && start[0] == '#' && start[1] == '!';
    bool binary = length == 4 && memcmp(start, "\x7f" "ELF", 4) == 0;
    return script || binary ? 0 : ENOEXEC;
}

bool CExternalLogger::SetProgram(const std::string& path)
{
    // Refused now rather than at every event, where each start would fail on its own.
    int error = ExecutableError(path);
    if (error != 0)
    {
        g_Logger.Log(LOG_ERROR) << "Bad logger " << EscapeControlBytes(path) << ": " << strerror(error) << "\n";
        return false;
    }
    enabled = true;
    program = path;
    return true;
}

bool CExternalLogger::Run(const std::vector<std::string>& entries)
{
    if (!enabled)
        return false;
    bool started = Start(entries);
    ++(started ? launches : failures);
    return started;
}

bool CExternalLogger::Start(const std::vector<std::string>& entries)
{
    pid_t child = fork();
    if (child < 0)
    {
        int error = errno;
        g_Logger.Log(LOG_ERROR) << "fork error" << ": " << strerror(error) << "\n";
        return false;
    }
    if (child == 0)
    {
        // The first child only exists to orphan the program: it ends as soon as the second
        // child exists, so the relay's wait is short and init reaps the program.
        pid_t grandchild = fork();
        if (grandchild < 0)
        {
            int error = errno;
            g_Logger.Log(LOG_ERROR) << "fork error" << ": " << strerror(error) << "\n";
            _exit(1);
        }
        if (grandchild == 0)
            ExecProgram(entries);
        _exit(0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) < 0)
    {
        int error = errno;
        g_Logger.Log(LOG_ERROR) << "waitpid error" << ": " << strerror(error) << "\n";
        return false;
    }
    return status == 0;
}

// Marks every descriptor above standard error close-on-exec, so the program inherits neither
// the relay's sockets nor its log file, while a failed execve can still log.
static void CloseOnExecAboveStderr()
{
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
    {
        for (int fd = 3; fd < 1024; ++fd)
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        return;
    }
    int own = dirfd(dir);
    while (dirent* entry = readdir(dir))
    {
        int fd = atoi(entry->d_name);
        if (fd > 2 && fd != own)
            fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    closedir(dir);
}

void CExternalLogger::ExecProgram(const std::vector<std::string>& entries)
{
    std::vector<char*> env;
    env.reserve(environment.size() + entries.size() + 1);
    for (const std::string& entry : environment)
        env.push_back(const_cast<char*>(entry.c_str()));
    for (const std::string& entry : entries)
        env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    CloseOnExecAboveStderr();
    execve(program.c_str(), argv, env.data());
    int error = errno;
    g_Logger.Log(LOG_ERROR) << "execve failed for " << EscapeControlBytes(program) << ": " << strerror(error) << "\n";
    _exit(1);
}

void CLogEvent::FinishEntry()
{
    // A message may carry a peer's text: escaped, it keeps the event on one log line and the
    // logger program's environment free of line breaks and terminal sequences.
    std::string entry = EscapeControlBytes(currentEntry.str());
    if (!entry.empty())
        entries.push_back(std::move(entry));
    currentEntry.str(std::string());
    currentEntry.clear();
}

std::ostream& CLogEvent::Field(const std::string& key)
{
    FinishEntry();
    currentEntry << key << "=";
    return currentEntry;
}

const std::vector<std::string>& CLogEvent::Entries()
{
    FinishEntry();
    return entries;
}

bool CLogEvent::Send()
{
    return destination->Run(Entries());
}

std::ostream& operator<<(std::ostream& out, CLogEvent& event)
{
    out << "{";
    const char* separator = "";
    for (const std::string& entry : event.Entries())
    {
        out << separator << entry;
        separator = ", ";
    }
    return out << "}";
}
