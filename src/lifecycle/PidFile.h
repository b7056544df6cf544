#pragma once

#include <string>

// The PID file of a daemon in the background. Acquire creates it (mode 0644) and locks it while
// the process still has the rights it was started with, before it detaches: a second daemon
// given the same file fails at start-up for as long as the first holds the lock, and a file left
// behind by a dead process holds none and is taken over. WritePid stores the PID of the process
// that runs the service, once it has detached. Owned by the service assembly; the destructor
// removes the file, or empties it when the daemon may no longer remove it from its folder,
// unless the file names another process: one that took over.
class CPidFile
{
public:
    CPidFile() = default;
    ~CPidFile();
    CPidFile(const CPidFile&) = delete;
    CPidFile& operator=(const CPidFile&) = delete;

    // Logs its own failure.
    bool Acquire(const std::string& path);
    // A process that takes over shares the locked descriptor of the one it follows (passed, or
    // -1), when it is still the file at path; otherwise Acquire. Logs its own failure.
    bool Adopt(int passed, const std::string& path);
    int Descriptor() const { return fd; }
    bool IsHeld() const { return fd >= 0; }
    // Logs its own failure, which does not stop a daemon that has already detached.
    void WritePid();

private:
    std::string path;
    int fd = -1;  // owned, close-on-exec; holds the lock
};
