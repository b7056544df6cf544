#pragma once

#include <sys/types.h>

// CPU time, user plus system, of a process and all its descendants, read from /proc.
// Children that have ended and been waited for count through the root's cutime and cstime, so
// a relay that forks per connection (socat) is measured as fully as a threaded one.
double ProcessTreeCpuSeconds(pid_t root);
