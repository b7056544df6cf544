/*
 * Starts the configured logger program once per event, passing the event's fields as environment
 * entries. SetProgram checks up front that the path is something execve could run. Run counts
 * launches and failures, and Start builds the launch with a fixed PATH, the program as its only
 * argument and a new session. CLogEvent gathers fields through one stream, finishing and escaping
 * each entry as the next one begins.
 */
#include "relay/ExternalLogger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/EscapedText.h"
#include "log/Logger.h"

CExternalLogger::CExternalLogger(CNetworkReactor* reactor)
    : enabled(false), environment{"PATH=/bin:/sbin:/usr/bin:/usr/sbin"}, launches(0), failures(0), starter(reactor)
{
}

// Returns 0 or an errno value to report: the stat error, EISDIR, EACCES for a file that is not
// regular or not executable, the open error, or ENOEXEC unless the file starts with "#!" or the
// four ELF magic bytes.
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
    // Zero-filled, so a file shorter than 4 bytes is checked only on what it holds; a 1-byte file
    // fails both checks and gives ENOEXEC.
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
    // Exactly one of the two counters moves per attempt; a disabled logger moves neither.
    ++(started ? launches : failures);
    return started;
}

bool CExternalLogger::Start(const std::vector<std::string>& entries)
{
    CProgramLaunch launch;
    launch.path = program;
    launch.arguments = {program};
    launch.environment = environment;
    // The fields follow the fixed PATH, so the program's environment is PATH and then one
    // KEY=value per field.
    launch.environment.insert(launch.environment.end(), entries.begin(), entries.end());
    launch.newSession = true;
    CStartResult started = starter.Start(launch);
    // A positive pid means the program started. Otherwise execFailed picks which of the two
    // messages explains started.error.
    if (started.pid > 0)
        return true;
    if (started.execFailed)
        g_Logger.Log(LOG_ERROR) << "execve failed for " << EscapeControlBytes(program) << ": " << strerror(started.error)
                                << "\n";
    else
        g_Logger.Log(LOG_ERROR) << "fork error" << ": " << strerror(started.error) << "\n";
    return false;
}

void CLogEvent::FinishEntry()
{
    // A message may carry a peer's text: escaped, it keeps the event on one log line and the
    // logger program's environment free of line breaks and terminal sequences.
    std::string entry = EscapeControlBytes(currentEntry.str());
    // An entry that escapes to empty is dropped; the first Field call finishes an empty stream
    // this way.
    if (!entry.empty())
        entries.push_back(std::move(entry));
    // str empties the text and clear resets the stream's state flags, so the next field writes
    // normally.
    currentEntry.str(std::string());
    currentEntry.clear();
}

std::ostream& CLogEvent::Field(const std::string& key)
{
    FinishEntry();
    // Returns the stream so the caller writes the value right after KEY=.
    currentEntry << key << "=";
    return currentEntry;
}

const std::vector<std::string>& CLogEvent::Entries()
{
    // Safe to call more than once: a second call finishes an empty entry and adds nothing.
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
