#pragma once

#include <sys/types.h>

#include <optional>
#include <sstream>
#include <string>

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

// The process's one log sink: standard output at start, a file after Open. It writes through
// a descriptor of its own, a duplicate of descriptor 1 or the opened file: standard output is
// never opened again by path, so whatever the process was given (a file opened for appending,
// a socket, another user's pipe) keeps its contents and its mode, and detaching, which points
// descriptor 1 elsewhere, does not move the log. Output errors are not reported.
class CLogger
{
public:
    CLogger();
    ~CLogger();
    CLogger(const CLogger&) = delete;
    CLogger& operator=(const CLogger&) = delete;

    CLogMessage Log(int level) { return CLogMessage(this, level); }
    bool IsEnabled(int level) const { return level != LOG_DEBUG || debug; }
    void Write(int level, const char* text);
    static const char* GetLevelTag(int level);
    void SetDebug(bool on) { debug = on; }
    // Appends to path; when it cannot be opened, says so and writes to standard output.
    bool Open(const char* path);
    // The log file is given to the user the daemon goes on to run as, while root still may:
    // that user must be able to open the path again after a rotation, and the rotation makes
    // the new file for the old one's owner. A file Open created goes to the user and its group;
    // one that root owned (made by an earlier start) to the user, keeping its group; any other
    // keeps its owner. Logs its own failure.
    void GiveFileTo(uid_t uid, gid_t gid);
    // Opens the file of the last successful Open again, for one that was moved away (log
    // rotation), and says so in the new file; on failure keeps writing where it did. Does
    // nothing while the log goes to standard output.
    void Reopen();
    // Standard output as the process has it now. False when descriptor 1 is closed.
    bool UseStandardOutput();
    // While on and the log goes to a file, every LOG_ERROR line is also written to standard
    // error as the process has it when this is turned on: a daemon that fails before it has
    // detached says why on the terminal that started it, too. Turned off at detaching.
    void EchoErrors(bool on);
    // While on, every line ends with " [PID n]" (before a line feed of the message's own): two
    // processes write the same log while one takes over from the other, and a reader must tell
    // whose line is whose. At the end, so that each message still begins where it always does.
    void TagLines(bool on) { tagLines = on; }

    // While the event loop runs, the lines of one batch leave together in one write when the
    // batch, its posted work included, is done (the loop calls Flush): a connection's lines then
    // cost one system call, not one each, and a line is never held across a wait. Held lines are
    // also written when holding ends, before a fork, before the destination changes (Open,
    // Reopen, UseStandardOutput), at destruction, and whenever one more line would make the write
    // longer than HOLD_LIMIT. Gives the setting it replaced.
    bool HoldLines(bool on);
    void Flush();

    // A pipe takes a write of up to this many bytes whole, so lines of several writers (the
    // forked event children, a process taking over) never interleave inside a line; it also
    // bounds what a long batch holds.
    static constexpr size_t HOLD_LIMIT = 4096;

private:
    void Replace(int newFd);
    void Emit(const std::string& line);
    static void WriteLine(int to, const std::string& line);

    bool debug;
    int fd;  // owned, close-on-exec; -1 while the log has nowhere to go
    int echoFd;  // owned, close-on-exec: a duplicate of standard error while echoing, else -1
    std::string path;  // the file fd writes to; empty for standard output
    bool created;      // Open made the file at path
    bool tagLines;
    bool holding;  // false: every line is written at once
    std::string held;  // whole lines not written yet, at most HOLD_LIMIT bytes unless one line is longer
};

extern CLogger g_Logger;
