/*
 * Observes a process from outside through Linux /proc: resident memory, CPU time, state, open
 * descriptors and children. StatFields is the shared parser of /proc/PID/stat, and ScanProcesses
 * applies it to every id from ProcessIds, filtering on state and parent. Each call is one
 * snapshot; a process that exits between listing and reading gives no fields and is skipped, or
 * yields -1 or 0. ScopedDescriptorLimit changes the soft RLIMIT_NOFILE of the test process itself
 * and restores it when destroyed.
 */
#include "support/ProcessProbe.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "support/TestSupport.h"

namespace testsupport
{

namespace
{

std::string ProcFile(pid_t pid, const char* name)
{
    return "/proc/" + std::to_string(pid) + "/" + name;
}

// The fields of /proc/PID/stat after the command name, which may itself hold blanks and
// parentheses: field 3 (the state) comes first.
std::vector<std::string> StatFields(pid_t pid)
{
    std::string stat = ReadFile(ProcFile(pid, "stat"));
    // The last ')' ends the command name: for "42 (a) b) S 1 …" the rest is " S 1 …", so fields[0]
    // is "S".
    size_t close = stat.rfind(')');
    std::vector<std::string> fields;
    // An unreadable file, such as that of a process already gone, gives no fields.
    if (close == std::string::npos)
        return fields;
    std::istringstream in(stat.substr(close + 1));
    for (std::string field; in >> field;)
        fields.push_back(field);
    return fields;
}

template <typename Match>
std::vector<pid_t> ScanProcesses(Match match)
{
    std::vector<pid_t> found;
    for (pid_t pid : ProcessIds())
    {
        std::vector<std::string> fields = StatFields(pid);
        // fields[0] is the state, fields[1] the parent.
        if (fields.size() > 1 && match(fields[0], static_cast<pid_t>(atol(fields[1].c_str()))))
            found.push_back(pid);
    }
    return found;
}

}  // namespace

std::vector<pid_t> ProcessIds()
{
    std::vector<pid_t> ids;
    DIR* dir = opendir("/proc");
    if (dir == nullptr)
        return ids;
    // Only names starting with 1 to 9 are process ids; "self" and other entries are skipped.
    while (dirent* entry = readdir(dir))
        if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9')
            ids.push_back(static_cast<pid_t>(atol(entry->d_name)));
    closedir(dir);
    return ids;
}

long ResidentKiB(pid_t pid)
{
    // The VmRSS value is in kB; atol skips the leading blanks and stops at " kB". Without such a
    // line the result is -1.
    std::istringstream in(ReadFile(ProcFile(pid, "status")));
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 6, "VmRSS:") == 0)
            return atol(line.c_str() + 6);
    return -1;
}

double CpuSeconds(pid_t pid)
{
    // utime and stime are fields 14 and 15 of the whole line, 12 and 13 here.
    std::vector<std::string> fields = StatFields(pid);
    if (fields.size() < 13)
        return -1;
    double ticks = atof(fields[11].c_str()) + atof(fields[12].c_str());
    // Ticks become seconds through the clock rate: 250 ticks at 100 per second give 2.5.
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

char ProcessState(pid_t pid)
{
    std::vector<std::string> fields = StatFields(pid);
    // 0 when the process is gone.
    return fields.empty() || fields[0].empty() ? 0 : fields[0][0];
}

std::vector<std::string> OpenDescriptors(pid_t pid)
{
    std::vector<std::string> targets;
    std::string folder = ProcFile(pid, "fd");
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return targets;
    while (dirent* entry = readdir(dir))
    {
        // Skips "." and "..".
        if (entry->d_name[0] == '.')
            continue;
        char target[256];
        // readlink writes no terminator, so only length bytes are used; targets are cut at 255
        // bytes, and "?" marks one that could not be read.
        ssize_t length = readlink((folder + "/" + entry->d_name).c_str(), target, sizeof(target) - 1);
        targets.push_back(std::string(entry->d_name) + " -> " +
                          (length < 0 ? std::string("?") : std::string(target, static_cast<size_t>(length))));
    }
    closedir(dir);
    // Sorted as strings ("10" before "2"), so two snapshots can be compared line by line.
    std::sort(targets.begin(), targets.end());
    return targets;
}

std::vector<pid_t> ZombieChildren(pid_t pid)
{
    return ScanProcesses([pid](const std::string& state, pid_t parent) { return parent == pid && state == "Z"; });
}

std::vector<pid_t> Children(pid_t pid)
{
    return ScanProcesses([pid](const std::string&, pid_t parent) { return parent == pid; });
}

// Only the soft limit changes; setrlimit fails when the limit exceeds the hard one, and applied
// then stays false.
ScopedDescriptorLimit::ScopedDescriptorLimit(unsigned long limit) : previous(0), applied(false)
{
    rlimit value{};
    if (getrlimit(RLIMIT_NOFILE, &value) != 0)
        return;
    previous = value.rlim_cur;
    value.rlim_cur = limit;
    applied = setrlimit(RLIMIT_NOFILE, &value) == 0;
}

ScopedDescriptorLimit::~ScopedDescriptorLimit()
{
    rlimit value{};
    // Restores only a limit this object set.
    if (applied && getrlimit(RLIMIT_NOFILE, &value) == 0)
    {
        value.rlim_cur = previous;
        setrlimit(RLIMIT_NOFILE, &value);
    }
}

}  // namespace testsupport
