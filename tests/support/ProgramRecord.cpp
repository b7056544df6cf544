#include "support/ProgramRecord.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "support/TestSupport.h"

namespace testsupport
{

std::string RecorderScript()
{
    // Line feeds inside an argument or entry are written as \001. find lists the shell's descriptors from a process of its own: the shell holds no pipe
    // or saved descriptor at that moment.
    return "exec > \"$0.part\"\n"
           "find /proc/$$/fd -mindepth 1 -printf 'fd %f %l\\n'\n"
           "echo \"ids $$ $(cut -d' ' -f4,6 /proc/$$/stat)\"\n"
           "echo \"cwd $(pwd -P)\"\n"
           "tr '\\n\\0' '\\001\\n' < /proc/$$/cmdline | sed 's/^/arg /'\n"
           "tr '\\n\\0' '\\001\\n' < /proc/$$/environ | sed 's/^/env /'\n"
           "mv \"$0.part\" \"$0\"\n";
}

ProgramRecord ReadProgramRecord(const std::string& path)
{
    ProgramRecord record;
    std::istringstream lines(ReadFile(path));
    std::string line;
    while (std::getline(lines, line))
    {
        record.complete = true;
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        std::string rest = line.size() > kind.size() ? line.substr(kind.size() + 1) : std::string();
        std::replace(rest.begin(), rest.end(), '\001', '\n');
        if (kind == "fd")
        {
            int fd = -1;
            words >> fd;
            std::string target;
            std::getline(words >> std::ws, target);
            record.descriptors[fd] = target;
        }
        else if (kind == "ids")
            words >> record.pid >> record.parent >> record.session;
        else if (kind == "cwd")
            record.workingDirectory = rest;
        else if (kind == "arg")
            record.arguments.push_back(rest);
        else if (kind == "env")
            record.environment.push_back(rest);
    }
    return record;
}

}  // namespace testsupport
