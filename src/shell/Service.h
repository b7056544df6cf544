#pragma once

struct CProxySettings;

// Builds the running service from the validated settings, detaches when background is set,
// serves until SIGINT and shuts down. Returns main's exit status: 1 for a start-up failure,
// 0 after an orderly stop.
int RunService(const CProxySettings& settings, bool background);

// Drops to the named user for good (see the source for what is changed). Logs its own failure.
bool RestrictPrivileges(const char* user);
