#include "lifecycle/SignalPipe.h"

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

// A handler rather than SIG_IGN: writes to a gone peer fail with EPIPE, and a program started
// with execve gets the default action back.
void OnBrokenPipe(int) {}

void OnSignal(int number)
{
    int savedErrno = errno;
    for (const CSignalPipe::CSignalRow& row : CSignalPipe::SIGNALS)
    {
        if (row.number != number)
            continue;
        if (row.request == CSignalPipe::REQUEST_STOP)
            g_Reactor.Stop();
        Wake(row.request);
    }
    errno = savedErrno;
}
}  // namespace

const CSignalPipe::CSignalRow CSignalPipe::SIGNALS[5] = {
    {SIGINT, REQUEST_STOP},  {SIGHUP, REQUEST_RELOAD},   {SIGUSR1, REQUEST_REOPEN},
    {SIGTERM, REQUEST_DRAIN}, {SIGUSR2, REQUEST_TAKEOVER},
};

CSignalPipe::CSignalPipe(CNetworkReactor* reactor)
    : CNetworkReactor::ISocketHandler(reactor), readFd(-1), writeFd(-1), registered(false)
{
}

CSignalPipe::~CSignalPipe()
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

bool CSignalPipe::Install()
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
    for (const CSignalRow& row : SIGNALS)
        signal(row.number, OnSignal);
    signal(SIGPIPE, OnBrokenPipe);
    return true;
}

CSignalPipe::CPending CSignalPipe::ReadPending()
{
    CPending pending;
    char bytes[64];
    ssize_t count;
    while ((count = read(readFd, bytes, sizeof(bytes))) > 0)
        for (ssize_t i = 0; i < count; ++i)
        {
            if (bytes[i] == REQUEST_DRAIN)
                ++pending.drains;
            else if (bytes[i] == REQUEST_RELOAD)
                pending.reload = true;
            else if (bytes[i] == REQUEST_TAKEOVER)
                pending.takeover = true;
            else
                (bytes[i] == REQUEST_REOPEN ? pending.reopen : pending.stop) = true;
        }
    return pending;
}

void CSignalPipe::Act(CPending pending)
{
    if (pending.reload && onReload)
        onReload();
    else if (pending.reload || pending.reopen)
        g_Logger.Reopen();
    // After the reload: a new process started for a takeover reads the file as reloaded.
    if (pending.takeover && onTakeover && pending.drains == 0 && !pending.stop)
        onTakeover();
    for (int i = 0; i < pending.drains && !pending.stop; ++i)
    {
        if (onDrain)
            onDrain();
        else
            pending.stop = true;
    }
    if (pending.stop)
        reactor->Stop();
}

void CSignalPipe::OnEvents(uint32_t)
{
    Act(ReadPending());
}
