#include "lifecycle/Watchdog.h"

#include <systemd/sd-daemon.h>

#include <algorithm>

void CWatchdog::Start()
{
    uint64_t interval = 0;
    // Left in the environment: a logger program gets an environment of its own anyway.
    if (sd_watchdog_enabled(0, &interval) <= 0 || interval == 0)
        return;
    periodMs = std::max<int64_t>(1, static_cast<int64_t>(interval / 2000));
    Send();
}

void CWatchdog::Send()
{
    sd_notify(0, "WATCHDOG=1");
    timer.ArmIn(periodMs);
}
