#pragma once

// What a test can see of another process from /proc while it runs: its descriptors, resident
// memory, CPU time and children. As root these work for a daemon that dropped to another user.
// Each reader returns -1 (or an empty list) when the process is gone or the file is unreadable.

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport
{

// The IDs of every process /proc lists now.
std::vector<pid_t> ProcessIds();
// VmRSS in KiB.
long ResidentKiB(pid_t pid);
// User plus system CPU time, in seconds.
double CpuSeconds(pid_t pid);
// The state letter of /proc/PID/stat ('R', 'S', 'T' for stopped, 'Z'...), or 0.
char ProcessState(pid_t pid);
// What each open descriptor points at ("socket:[123]", a path), sorted: for failure messages
// that name the descriptors left over.
std::vector<std::string> OpenDescriptors(pid_t pid);
// Children of pid in state Z (ended but not reaped).
std::vector<pid_t> ZombieChildren(pid_t pid);
// All children of pid, whatever their state.
std::vector<pid_t> Children(pid_t pid);

// Lowers this process's soft descriptor limit while it exists, so that a child started
// meanwhile inherits it; restores the previous limit when it goes. (Changing the limit of a
// running daemon that dropped to another user would need CAP_SYS_RESOURCE.)
class ScopedDescriptorLimit
{
public:
    explicit ScopedDescriptorLimit(unsigned long limit);
    ~ScopedDescriptorLimit();
    ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
    ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;
    bool Applied() const { return applied; }

private:
    unsigned long previous;
    bool applied;
};

}  // namespace testsupport
