#include "shell/PidFile.h"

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
