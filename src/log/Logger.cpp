#include "log/Logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "common/EscapedText.h"

CLogger g_Logger;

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

CLogger::CLogger() : debug(false), fd(-1)
{
    UseStandardOutput();
}

CLogger::~CLogger()
{
    Replace(-1);
}

void CLogger::Replace(int newFd)
{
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
    line += '\n';
    // One write for the whole line, so lines of the forked event children never interleave
    // inside a line; a short write (a full pipe that a signal interrupted) sends the rest.
    const char* cursor = line.data();
    size_t left = line.size();
    while (fd >= 0 && left > 0)
    {
        ssize_t written = ::write(fd, cursor, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        cursor += written;
        left -= static_cast<size_t>(written);
    }
}

static int OpenForAppending(const char* path)
{
    // The log names every client: readable by the owner's group, not by every user.
    return open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
}

bool CLogger::Open(const char* path)
{
    int file = OpenForAppending(path);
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
