#pragma once

#include <chrono>

#include "reactor/NetworkReactor.h"

// Tells the service manager that the loop still turns: WATCHDOG=1 from a tick action, at most
// half the interval it asked for (WATCHDOG_USEC) apart. A loop that hangs stops the messages,
// and the manager restarts the service. Ticks come once a second, so an interval under four
// seconds gets a message every tick. Owned by the service assembly; a tick action while started.
class CWatchdog : public CNetworkReactor::IIdleAction
{
public:
    explicit CWatchdog(CNetworkReactor* reactor) : reactor(reactor), started(false) {}
    ~CWatchdog() { Stop(); }
    CWatchdog(const CWatchdog&) = delete;
    CWatchdog& operator=(const CWatchdog&) = delete;

    // Sends the first message and starts ticking when the service manager asked for a watchdog.
    void Start();
    void Stop();
    void Execute() override;

private:
    CNetworkReactor* reactor;
    bool started;
    std::chrono::microseconds period{0};  // the least time between two messages
    std::chrono::steady_clock::time_point lastSent;
};
