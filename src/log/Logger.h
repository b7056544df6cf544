#pragma once

#include <fstream>
#include <optional>
#include <sstream>

enum
{
    LOG_ERROR = 0,
    LOG_WARN = 1,
    LOG_INFO = 2,
    LOG_DEBUG = 3
};

class CLogger;

// One log line under construction. Returned by value from CLogger::Log and written by its
// destructor at the end of the full expression. A filtered line never builds its text stream,
// so inserting into it formats nothing: debug statements on the relay's hot path stay cheap.
class CLogMessage
{
public:
    CLogMessage(CLogger* logger, int level);
    ~CLogMessage();
    CLogMessage(const CLogMessage&) = delete;
    CLogMessage& operator=(const CLogMessage&) = delete;

    template <typename T>
    CLogMessage& operator<<(const T& value)
    {
        if (text)
            *text << value;
        return *this;
    }

private:
    CLogger* logger;
    int level;
    std::optional<std::ostringstream> text;  // empty while the line is filtered
};

// The process's one log sink: standard output at start, a file after Open.
class CLogger : public std::ofstream
{
public:
    CLogger();
    ~CLogger();

    CLogMessage Log(int level) { return CLogMessage(this, level); }
    bool IsEnabled(int level) const { return level != LOG_DEBUG || debug; }
    void Write(int level, const char* text);
    static const char* GetLevelTag(int level);
    void SetDebug(bool on) { debug = on; }
    bool Open(const char* path);

private:
    bool debug;
};

extern CLogger g_Logger;
