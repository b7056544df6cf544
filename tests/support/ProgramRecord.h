#pragma once

// A program that writes down how it was started, for the tests of whoever starts programs: a
// /bin/sh -c script that records its descriptors (and what each points at), its PID, parent,
// session, working directory, argument vector and environment, as the kernel gave them.

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace testsupport
{

// The script for /bin/sh -c; its first operand ($0) names the file it writes. It writes aside and
// renames, so a reader never sees half a record. The shell lists its descriptors before it
// opens anything but its output, which stands at 1.
std::string RecorderScript();

struct ProgramRecord
{
    bool complete = false;  // the file was there
    pid_t pid = 0;
    pid_t parent = 0;
    pid_t session = 0;
    std::string workingDirectory;
    std::map<int, std::string> descriptors;  // number -> what it points at
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
};

ProgramRecord ReadProgramRecord(const std::string& path);

}  // namespace testsupport
