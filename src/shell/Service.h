#pragma once

struct CProxySettings;

// Builds the running service from the validated settings, detaches when background is set,
// serves until SIGINT and shuts down. Returns main's exit status: 1 for a start-up failure,
// 0 after an orderly stop.
int RunService(const CProxySettings& settings, bool background);

// Checks the settings as start-up does (the CA certificate, the logger program, the user to
// run as) without opening a socket, changing the process or starting anything; prints that
// configPath is valid and returns 0, or returns 1 after the messages start-up would log.
int CheckService(const CProxySettings& settings, const char* configPath);

// Drops to the named user for good (see the source for what is changed). Logs its own failure.
bool RestrictPrivileges(const char* user);
