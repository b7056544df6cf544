#include "log/Logger.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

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

CLogger::CLogger() : debug(false)
{
    open("/dev/stdout", std::ios::out | std::ios::trunc);
}

CLogger::~CLogger()
{
    if (is_open())
        close();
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
    write(line.data(), static_cast<std::streamsize>(line.size()));
    flush();
}

bool CLogger::Open(const char* path)
{
    if (is_open())
        close();  // a failing close sets the failure state itself
    open(path, std::ios::out | std::ios::app | std::ios::ate);
    if (is_open())
    {
        clear();
        return true;
    }
    open("/dev/stdout", std::ios::out | std::ios::trunc);
    if (is_open())
        clear();
    else
        setstate(std::ios::failbit);
    char message[120];
    snprintf(message, sizeof(message), "Can't write log to %s, using standard output instead", path);
    Write(LOG_ERROR, message);
    return false;
}
