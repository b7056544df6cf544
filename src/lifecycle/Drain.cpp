/*
 * Runs the gentle stop as a deadline handler with no socket. Begin closes the relay to new
 * clients, fixes the drain limit and checks once at once. Each check re-arms itself CHECK_MS later
 * and stops the reactor once the relay has drained. From the limit on, every check ends the
 * remaining pairs until lastMs passes. A dueMs of 0 or more marks that Begin has already run.
 */
#include "lifecycle/Drain.h"

#include <systemd/sd-daemon.h>

#include "log/Logger.h"
#include "relay/RelayService.h"
#include "socketop/LingerSet.h"

CDrain::CDrain(CNetworkReactor* reactor, CRelayService* relay, uint32_t limitSeconds)
    : ISocketHandler(reactor), relay(relay), limitSeconds(limitSeconds), dueMs(-1), lastMs(-1)
{
}

CDrain::~CDrain()
{
    reactor->ClearDeadline(this);
}

void CDrain::Begin(bool stopsService)
{
    if (dueMs >= 0)
    {
        g_Logger.Log(LOG_INFO) << "Second request to stop: ending every connection at once";
        reactor->Stop();
        return;
    }
    relay->StopAccepting();
    if (stopsService)
        sd_notify(0, "STOPPING=1");
    size_t live = relay->LivePairs();
    g_Logger.Log(LOG_INFO) << "Draining " << live << (live == 1 ? " connection" : " connections") << " for at most "
                           << limitSeconds
                           << " s; no new client is taken";
    dueMs = reactor->Now() + int64_t{limitSeconds} * 1000;
    OnDeadline();
}

void CDrain::OnDeadline()
{
    int64_t now = reactor->Now();
    if (now >= dueMs && lastMs < 0)
    {
        if (relay->LivePairs() > 0)
            g_Logger.Log(LOG_INFO) << "Ending the " << relay->LivePairs() << " connections still open after "
                                   << limitSeconds << " s";
        // Set only once. For example, a limit reached at 30000 gives up at 30000 +
        // LINGER_DELIVERY_MS + 100. With a limit of 0 this happens in Begin's own check.
        lastMs = now + CLingerSet::LINGER_DELIVERY_MS + CHECK_MS;
    }
    // Pairs made after the limit by clients that were already on their way end the same way.
    if (lastMs >= 0)
    {
        relay->EndPairsInOrder();
    }
    if (relay->Drained() || (lastMs >= 0 && now >= lastMs))
    {
        reactor->Stop();
        return;
    }
    reactor->SetDeadline(this, now + CHECK_MS);
}
