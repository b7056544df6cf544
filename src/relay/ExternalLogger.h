#pragma once

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "process/ProgramStarter.h"
#include "reactor/NetworkReactor.h"

// 0 when execve could start the file as the program: a regular file with an execute bit that
// begins as an ELF binary or a script ("#!"); otherwise the errno execve would give, or EISDIR
// for a folder.
int ExecutableError(const std::string& path);

// Starts the configured logger program once per connection event, in a session of its own,
// with the event in five environment entries; the loop reaps it and never waits for it. Owned
// by the connection events; the reload's check of a new path makes one that never runs a program.
class CExternalLogger
{
public:
    // reactor: the loop that reaps the programs.
    explicit CExternalLogger(CNetworkReactor* reactor = &g_Reactor);

    // Checks that execve could start the path (a regular file, executable, a script or an ELF
    // binary); keeps it and enables the program on success, logs "Bad logger" otherwise.
    bool SetProgram(const std::string& path);
    // No program any more: events are only logged.
    void ClearProgram()
    {
        enabled = false;
        program.clear();
    }
    // true when the program runs.
    bool Run(const std::vector<std::string>& entries);
    // Programs that ran, and starts that failed.
    uint64_t Launches() const { return launches; }
    uint64_t Failures() const { return failures; }

private:
    bool Start(const std::vector<std::string>& entries);

    bool enabled;
    std::vector<std::string> environment;
    std::string program;
    uint64_t launches;
    uint64_t failures;
    CProgramStarter starter;
};

// The entries of one event, collected while it is sent: Field("KEY") << value; ...
class CLogEvent
{
public:
    explicit CLogEvent(CExternalLogger* destination) : destination(destination) {}

    std::ostream& Field(const std::string& key);
    bool Send();
    // The finished entries, in order; the entry being built is finished first.
    const std::vector<std::string>& Entries();

private:
    void FinishEntry();

    std::stringstream currentEntry;
    std::vector<std::string> entries;
    CExternalLogger* destination;
};

// "{EVENT=connect, CLIENT=..., TARGET=..., MESSAGE=}"
std::ostream& operator<<(std::ostream& out, CLogEvent& event);
