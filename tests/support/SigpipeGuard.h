#pragma once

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

}  // namespace testsupport
