#pragma once

class CConfigFile;

constexpr const char DEFAULT_CONFIG_PATH[] = "/etc/zelvan/proxy.conf";

// The start-up options of main, as the command line leaves them.
struct CStartOptions
{
    const char* configPath = DEFAULT_CONFIG_PATH;       // the argument itself, not a copy
    bool background = true;                             // cleared by -d and -D
    bool debug = false;                                 // set by -D
    bool printStatus = false;                           // set by -s
    bool checkOnly = false;                             // set by -t
};

// Examines the arguments left to right; the first one that does not begin with '-' is the
// configuration path and ends the parsing. False when -V, -h or an unknown option has printed
// its text: main then returns exitStatus at once.
bool ParseCommandLine(int argc, char** argv, CStartOptions& options, int& exitStatus);

// Usage text on standard output; returns the exit status 0.
int PrintUsage(const char* programName);
// Version line on standard output; returns the exit status 0.
int PrintVersion();
// The configured status endpoint (0.0.0.0 shown as 127.0.0.1), or nothing when either status
// key is absent or invalid; the pairing rules of the settings load do not apply here. Returns
// the exit status 0.
int PrintStatusAddress(const CConfigFile& config);
