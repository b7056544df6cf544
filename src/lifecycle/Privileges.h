#pragma once

#include <sys/types.h>

// The rights the daemon was started with, given up once its ports are open, and the detaching
// from the terminal that follows.

// Start-up gives up root rights when either effective ID is root.
bool Privileged();

// The user's IDs; logs why there are none ("Invalid restricted user").
bool FindUser(const char* user, uid_t& uid, gid_t& gid);

// Drops to the named user for good (see the source for what is changed). Logs its own failure.
bool RestrictPrivileges(const char* user);

// What daemon() does but the fork: a process started by a daemon to take over is detached from
// any terminal already, and the PID it was started with, which the old process names and the PID
// file gets, stays the one that serves.
void DetachInPlace();
