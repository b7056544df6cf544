#pragma once

#include <cstdint>

#include "reactor/DeadlineTimer.h"
#include "reactor/NetworkReactor.h"

// Tells the service manager that the loop still turns: WATCHDOG=1 on a deadline re-armed every
// half of the interval it asked for (WATCHDOG_USEC). A loop that hangs stops the messages, and
// the manager restarts the service. Owned by the service assembly.
class CWatchdog
{
public:
    explicit CWatchdog(CNetworkReactor* reactor) : periodMs(0), timer(reactor, [this] { Send(); }) {}
    CWatchdog(const CWatchdog&) = delete;
    CWatchdog& operator=(const CWatchdog&) = delete;

    // Sends the first message and goes on when the service manager asked for a watchdog.
    void Start();
    void Stop() { timer.Clear(); }

private:
    void Send();

    int64_t periodMs;  // half the interval, at least a millisecond
    CDeadlineTimer timer;
};
