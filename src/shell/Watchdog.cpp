#include "shell/Watchdog.h"

#include <systemd/sd-daemon.h>

#include <cstdint>

void CWatchdog::Start()
{
    uint64_t interval = 0;
    // Left in the environment: a logger program gets an environment of its own anyway.
    if (sd_watchdog_enabled(0, &interval) <= 0 || interval == 0)
        return;
    // A tick may come up to TICK_MS after the moment it was due: sent once the next tick would
    // come after half the interval, the messages never lie further apart than that.
    auto half = std::chrono::microseconds(interval / 2);
    auto tick = std::chrono::milliseconds(CNetworkReactor::TICK_MS);
    period = half > tick ? half - tick : std::chrono::microseconds(0);
    started = true;
    reactor->AddTickAction(this);
    Execute();
}

void CWatchdog::Stop()
{
    if (!started)
        return;
    reactor->RemoveTickAction(this);
    started = false;
}

void CWatchdog::Execute()
{
    auto now = std::chrono::steady_clock::now();
    if (lastSent.time_since_epoch().count() != 0 && now - lastSent < period)
        return;
    sd_notify(0, "WATCHDOG=1");
    lastSent = now;
}
