#pragma once

// A real tinyproxy child process on 127.0.0.1 with its own configuration, log and pid file in a
// temporary folder. Every port may be CONNECTed to. Started and stopped by its PID; tests that
// need it skip when the binary is missing.

#include <string>
#include <sys/types.h>

#include "support/TestSupport.h"

namespace testsupport
{

class TinyProxy
{
public:
    static const char* BinaryPath() { return "/usr/bin/tinyproxy"; }
    static bool Available();
    // Why tests that need it skip when it is missing.
    static const char* MissingReason();

    // extraLines: further configuration lines, each ended by a line feed (BasicAuth, say).
    // host: the loopback address it listens on and accepts clients from, "127.0.0.1" or "::1".
    explicit TinyProxy(std::string extraLines = "", std::string host = "127.0.0.1");
    ~TinyProxy();
    TinyProxy(const TinyProxy&) = delete;
    TinyProxy& operator=(const TinyProxy&) = delete;

    // Starts the child and waits until its port answers; false (with Failure() set) when it
    // does not come up within the deadline.
    bool Start();
    // SIGTERM, then SIGKILL if it has not ended within the deadline; idempotent.
    void Stop();

    unsigned short Port() const { return port; }
    pid_t Pid() const { return pid; }
    std::string Log() const;
    const std::string& Failure() const { return failure; }

private:
    bool StartOnce(unsigned short port);
    bool WaitForExit(int timeoutMs);

    TempDir folder;
    std::string extraLines;
    std::string host;
    pid_t pid;
    unsigned short port;
    std::string failure;
};

}  // namespace testsupport

// Skips the current test, with the reason shown, when tinyproxy is not installed.
#define REQUIRE_TINYPROXY()                                                      \
    do                                                                           \
    {                                                                            \
        if (!::testsupport::TinyProxy::Available())                             \
            GTEST_SKIP() << ::testsupport::TinyProxy::MissingReason();           \
    } while (0)
