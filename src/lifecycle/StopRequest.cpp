#include "lifecycle/StopRequest.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "log/Logger.h"

namespace
{
// The installed request's pipe, for the handler; -1 while none is installed.
volatile sig_atomic_t stopPipe = -1;

const char STOP_BYTE = 's';
const char REOPEN_BYTE = 'h';
const char DRAIN_BYTE = 'd';
const char RELOAD_BYTE = 'r';
const char TAKEOVER_BYTE = 'u';

void Wake(char request)
{
    if (stopPipe >= 0)
    {
        // Non-blocking: a full pipe already holds a wake-up. A full pipe may lose a stop byte
        // behind reopen bytes, but never the stop itself: the run flag is cleared first.
        ssize_t ignored = write(stopPipe, &request, 1);
        (void)ignored;
    }
}

void OnInterrupt(int)
{
    int savedErrno = errno;
    g_Reactor.Stop();
    Wake(STOP_BYTE);
    errno = savedErrno;
}

void OnTerminate(int)
{
    int savedErrno = errno;
    Wake(DRAIN_BYTE);
    errno = savedErrno;
}

void OnReopen(int)
{
    int savedErrno = errno;
    Wake(REOPEN_BYTE);
    errno = savedErrno;
}

void OnHangUp(int)
{
    int savedErrno = errno;
    Wake(RELOAD_BYTE);
    errno = savedErrno;
}

void OnUserTwo(int)
{
    int savedErrno = errno;
    Wake(TAKEOVER_BYTE);
    errno = savedErrno;
}
}  // namespace

CStopRequest::CStopRequest(CNetworkReactor* reactor)
    : CNetworkReactor::ISocketHandler(reactor), readFd(-1), writeFd(-1), registered(false)
{
}

CStopRequest::~CStopRequest()
{
    // The handler stays: a SIGINT during the shutdown steps only clears the run flag again.
    if (stopPipe == writeFd)
        stopPipe = -1;
    if (registered)
        reactor->Remove(readFd);
    if (readFd >= 0)
        close(readFd);
    if (writeFd >= 0)
        close(writeFd);
}

bool CStopRequest::Install()
{
    int ends[2];
    // Close-on-exec: a logger program must not hold the pipe.
    if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0)
    {
        int error = errno;
        g_Logger.Log(LOG_ERROR) << "Failed to create stop pipe" << ": " << strerror(error) << "\n";
        return false;
    }
    readFd = ends[0];
    writeFd = ends[1];
    if (!reactor->Add(readFd, EPOLLIN, this))
    {
        g_Logger.Log(LOG_ERROR) << "Failed adding stop pipe to reactor";
        return false;
    }
    registered = true;
    stopPipe = writeFd;
    signal(SIGINT, OnInterrupt);
    signal(SIGHUP, OnHangUp);
    signal(SIGUSR1, OnReopen);
    signal(SIGTERM, OnTerminate);
    signal(SIGUSR2, OnUserTwo);
    return true;
}

void CStopRequest::OnEvents(uint32_t)
{
    char drained[64];
    bool stop = false;
    bool reopen = false;
    bool reload = false;
    bool takeover = false;
    int drains = 0;
    ssize_t count;
    while ((count = read(readFd, drained, sizeof(drained))) > 0)
    {
        for (ssize_t i = 0; i < count; ++i)
        {
            if (drained[i] == DRAIN_BYTE)
                ++drains;
            else if (drained[i] == RELOAD_BYTE)
                reload = true;
            else if (drained[i] == TAKEOVER_BYTE)
                takeover = true;
            else
                (drained[i] == REOPEN_BYTE ? reopen : stop) = true;
        }
    }
    if (reload && onReload)
        onReload();
    else if (reload || reopen)
        g_Logger.Reopen();
    // After the reload: a new process started for a takeover reads the file as reloaded.
    if (takeover && onTakeover && drains == 0 && !stop)
        onTakeover();
    for (int i = 0; i < drains && !stop; ++i)
    {
        if (onDrain)
            onDrain();
        else
            stop = true;
    }
    if (stop)
        reactor->Stop();
}
