#include "ProcessTree.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace
{

struct CStat
{
    pid_t parent = 0;
    unsigned long long ticks = 0;       // utime + stime: all threads of the process
    unsigned long long childTicks = 0;  // cutime + cstime: its children that were waited for
};

bool ReadStat(pid_t pid, CStat* stat)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
    FILE* file = fopen(path, "r");
    if (file == nullptr)
        return false;
    char line[1024];
    bool ok = fgets(line, sizeof(line), file) != nullptr;
    fclose(file);
    // The command name may hold blanks and parentheses: fields are counted after the last ')'.
    char* cursor = ok ? strrchr(line, ')') : nullptr;
    if (cursor == nullptr)
        return false;
    cursor += 2;  // ") "
    // Field 3 is the state; ppid is field 4, utime to cstime are fields 14 to 17.
    unsigned long long fields[18] = {};
    int field = 3;
    char* end = nullptr;
    for (; field <= 17 && *cursor != '\0'; ++field)
    {
        if (field == 3)
        {
            cursor += 2;  // one state letter and a blank
            continue;
        }
        fields[field] = strtoull(cursor, &end, 10);
        if (end == cursor)
            return false;
        cursor = end;
        while (*cursor == ' ')
            ++cursor;
    }
    if (field <= 17)
        return false;
    stat->parent = static_cast<pid_t>(fields[4]);
    stat->ticks = fields[14] + fields[15];
    stat->childTicks = fields[16] + fields[17];
    return true;
}

}  // namespace

double ProcessTreeCpuSeconds(pid_t root)
{
    std::map<pid_t, CStat> all;
    DIR* proc = opendir("/proc");
    if (proc == nullptr)
        return -1;
    while (dirent* entry = readdir(proc))
    {
        char* end = nullptr;
        long pid = strtol(entry->d_name, &end, 10);
        CStat stat;
        if (*end == '\0' && pid > 0 && ReadStat(static_cast<pid_t>(pid), &stat))
            all[static_cast<pid_t>(pid)] = stat;
    }
    closedir(proc);
    auto rootStat = all.find(root);
    if (rootStat == all.end())
        return -1;
    unsigned long long ticks = rootStat->second.ticks + rootStat->second.childTicks;
    std::vector<pid_t> frontier{root};
    while (!frontier.empty())
    {
        pid_t parent = frontier.back();
        frontier.pop_back();
        for (const auto& [pid, stat] : all)
        {
            if (stat.parent == parent && pid != root)
            {
                ticks += stat.ticks + stat.childTicks;
                frontier.push_back(pid);
            }
        }
    }
    return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}
