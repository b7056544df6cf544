#pragma once

class CConfigFile;
struct CDaemonSettings;

#include <memory>
#include <string>

#include "lifecycle/Takeover.h"

// How the daemon was started: what a reload reads again, and what the command line decided.
struct CServiceOptions
{
    std::string configPath;
    bool background = false;
    bool debug = false;  // -D: debug lines whatever the file says
    CProgramStart start;  // what a takeover starts again
};

// Builds the running service from the validated settings, detaches when background is set,
// serves until SIGINT or the end of SIGTERM's drain, and shuts down. Returns main's exit
// status: 1 for a start-up failure, 0 after an orderly stop.
int RunService(const CDaemonSettings& settings, const CServiceOptions& service);

// Checks the settings as start-up does (the folder of the PID file, the CA certificate, the
// logger program, the user to run as) without opening a socket, changing the process or
// starting anything; warns of a log file start-up could not open for appending. config is the
// file the settings were loaded from, for the line a refusal names. Prints that configPath is
// valid and returns 0, or returns 1 after the messages start-up would log (a missing user
// without the line of the privilege drop a check does not make).
int CheckService(const CDaemonSettings& settings, const CConfigFile& config, const char* configPath);
