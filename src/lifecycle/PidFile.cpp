#include "lifecycle/PidFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/EscapedText.h"
#include "log/Logger.h"

CPidFile::~CPidFile()
{
    if (fd < 0)
        return;
    // A process that took over shares the descriptor and has written its own PID: the file is its.
    char text[32] = {};
    if (pread(fd, text, sizeof(text) - 1, 0) > 0 && atol(text) != static_cast<long>(getpid()))
    {
        close(fd);
        return;
    }
    // Once the daemon runs as its user it may lack the right to remove the file from a folder
    // such as /run; an empty file names no process then.
    if (unlink(path.c_str()) != 0 && ftruncate(fd, 0) != 0)
    {
        int error = errno;
        g_Logger.Log(LOG_ERROR) << "Could not remove PidFile " << EscapeControlBytes(path) << ": "
                                << strerror(error) << "\n";
    }
    close(fd);
}

bool CPidFile::Acquire(const std::string& file)
{
    int opened = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (opened < 0 || flock(opened, LOCK_EX | LOCK_NB) != 0)
    {
        int error = errno;
        if (opened >= 0 && error == EWOULDBLOCK)
        {
            char text[32] = {};
            ssize_t length = pread(opened, text, sizeof(text) - 1, 0);
            g_Logger.Log(LOG_ERROR) << "PidFile " << EscapeControlBytes(file) << " belongs to a running daemon (PID "
                                    << (length > 0 ? atol(text) : 0) << ")";
        }
        else
        {
            g_Logger.Log(LOG_ERROR) << "Could not open PidFile " << EscapeControlBytes(file) << ": "
                                    << strerror(error) << "\n";
        }
        if (opened >= 0)
            close(opened);
        return false;
    }
    // The umask narrows the mode of a new file, and a stale file may carry another one.
    fchmod(opened, 0644);
    path = file;
    fd = opened;
    return true;
}

bool CPidFile::Adopt(int passed, const std::string& file)
{
    struct stat held;
    struct stat named;
    if (passed >= 0 && fstat(passed, &held) == 0 && stat(file.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
    {
        path = file;
        fd = passed;
        return true;
    }
    if (passed >= 0)
        close(passed);
    return Acquire(file);
}

void CPidFile::WritePid()
{
    std::string text = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    {
        int error = errno;
        g_Logger.Log(LOG_ERROR) << "Could not write PidFile " << EscapeControlBytes(path) << ": " << strerror(error)
                                << "\n";
    }
}
