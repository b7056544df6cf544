#include "log/Logger.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "common/EscapedText.h"

CLogger g_Logger;

namespace
{
// Held lines are written once, by the parent, before a fork; a child writes its lines at once,
// since no loop of its runs to flush them, and never writes the parent's again.
[[maybe_unused]] const bool forkHandlersSet =
    pthread_atfork([] { g_Logger.Flush(); }, nullptr, [] { g_Logger.HoldLines(false); }) == 0;
}  // namespace

CLogMessage::CLogMessage(CLogger* logger, int level) : logger(logger), level(level)
{
    if (logger->IsEnabled(level))
        text.emplace();
}

CLogMessage::~CLogMessage()
{
    if (text)
        logger->Write(level, text->str().c_str());
}

CLogger::CLogger() : debug(false), fd(-1), echoFd(-1), created(false), tagLines(false), holding(false)
{
    UseStandardOutput();
}

CLogger::~CLogger()
{
    Replace(-1);
    EchoErrors(false);
}

void CLogger::EchoErrors(bool on)
{
    if (echoFd >= 0)
        close(echoFd);
    // A duplicate: once detached, descriptor 2 may be anything the process opens next.
    echoFd = on ? fcntl(2, F_DUPFD_CLOEXEC, 0) : -1;
}

void CLogger::Replace(int newFd)
{
    Flush();
    if (fd >= 0)
        close(fd);
    fd = newFd;
}

bool CLogger::UseStandardOutput()
{
    // Close-on-exec: a logger program gets the relay's standard output, not the log's copy.
    Replace(fcntl(1, F_DUPFD_CLOEXEC, 0));
    path.clear();
    return fd >= 0;
}

const char* CLogger::GetLevelTag(int level)
{
    switch (level)
    {
    case LOG_ERROR: return "ERR ";
    case LOG_WARN: return "Warn";
    case LOG_INFO: return "Info";
    case LOG_DEBUG: return "....";
    default: return "?...";
    }
}

void CLogger::Write(int level, const char* text)
{
    if (!IsEnabled(level))
        return;
    time_t now = time(nullptr);
    struct tm local;
    char stamp[20];
    if (localtime_r(&now, &local) == nullptr || strftime(stamp, sizeof(stamp), "%b-%d %T", &local) == 0)
        stamp[0] = '\0';
    std::string line;
    line.reserve(32 + strlen(text));
    line += stamp;
    line += ' ';
    line += GetLevelTag(level);
    line += ' ';
    line += text;
    if (tagLines)
    {
        // The PID tells the two processes of a takeover apart in the log they share.
        size_t ownEnd = line.find_last_not_of('\n') + 1;
        line.insert(ownEnd, " [PID " + std::to_string(getpid()) + "]");
    }
    line += '\n';
    Emit(line);
    if (level == LOG_ERROR && echoFd >= 0 && !path.empty())
        WriteLine(echoFd, line);
}

void CLogger::Emit(const std::string& line)
{
    if (holding && held.size() + line.size() > HOLD_LIMIT)
        Flush();
    if (!holding || line.size() > HOLD_LIMIT)
        WriteLine(fd, line);
    else
        held += line;
}

void CLogger::Flush()
{
    if (held.empty())
        return;
    WriteLine(fd, held);
    held.clear();
}

bool CLogger::HoldLines(bool on)
{
    Flush();
    bool was = holding;
    holding = on;
    return was;
}

void CLogger::WriteLine(int to, const std::string& line)
{
    // One write for whole lines, so lines of two processes that share the log never interleave
    // inside a line; a short write (a full pipe that a signal interrupted) sends the rest.
    const char* cursor = line.data();
    size_t left = line.size();
    while (to >= 0 && left > 0)
    {
        ssize_t written = ::write(to, cursor, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        cursor += written;
        left -= static_cast<size_t>(written);
    }
}

// extraFlags: O_EXCL to create the file or fail.
static int OpenForAppending(const char* path, int extraFlags = 0)
{
    // The log names every client: readable by the owner's group, not by every user.
    return open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | extraFlags, 0640);
}

bool CLogger::Open(const char* path)
{
    // Made here, or there before: only a file made here changes hands later.
    int file = OpenForAppending(path, O_EXCL);
    created = file >= 0;
    if (file < 0 && errno == EEXIST)
        file = OpenForAppending(path);
    if (file >= 0)
    {
        Replace(file);
        this->path = path;
        return true;
    }
    int error = errno;
    UseStandardOutput();
    char message[120];
    snprintf(message, sizeof(message), "Can't write log to %s, using standard output instead",
             EscapeControlBytes(path).c_str());
    Write(LOG_ERROR, (std::string(message) + ": " + strerror(error) + "\n").c_str());
    return false;
}

void CLogger::GiveFileTo(uid_t uid, gid_t gid)
{
    struct stat info;
    if (path.empty() || fd < 0 || fstat(fd, &info) != 0 || (!created && info.st_uid != 0))
        return;
    if (fchown(fd, uid, created ? gid : static_cast<gid_t>(-1)) == 0)
        return;
    int error = errno;
    Log(LOG_WARN) << "Could not give log file " << EscapeControlBytes(path) << " to user " << uid << ": "
                  << strerror(error) << "\n";
}

void CLogger::Reopen()
{
    if (path.empty())
        return;
    int file = OpenForAppending(path.c_str());
    if (file < 0)
    {
        int error = errno;
        Log(LOG_ERROR) << "Can't reopen log file " << EscapeControlBytes(path) << ": " << strerror(error) << "\n";
        return;
    }
    Replace(file);
    Log(LOG_INFO) << "Log file reopened";
}
