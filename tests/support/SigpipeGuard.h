#pragma once

#include <pthread.h>
#include <signal.h>

namespace testsupport
{

// The daemon catches SIGPIPE so that a write to a closed connection fails with EPIPE instead of
// ending the process; code under test that writes to sockets expects the same. Restores the
// previous disposition when it goes.
class SigpipeGuard
{
public:
    SigpipeGuard()
    {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &previous);
    }
    ~SigpipeGuard() { sigaction(SIGPIPE, &previous, nullptr); }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

private:
    struct sigaction previous;
};

// For a test's own peer threads: a write to a peer that has gone raises SIGPIPE in the writing
// thread; blocked there, the write fails with EPIPE instead of ending the test program.
inline void BlockSigpipeInThisThread()
{
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

}  // namespace testsupport
