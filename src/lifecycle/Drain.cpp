#include "lifecycle/Drain.h"

#include <systemd/sd-daemon.h>

#include "log/Logger.h"
#include "relay/ProxyManager.h"
#include "socketop/LingerSet.h"

CDrain::CDrain(CNetworkReactor* reactor, CProxyManager* manager, uint32_t limitSeconds)
    : ISocketHandler(reactor), manager(manager), limitSeconds(limitSeconds), dueMs(-1), lastMs(-1)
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
    manager->StopAccepting();
    if (stopsService)
        sd_notify(0, "STOPPING=1");
    size_t live = manager->LivePairs();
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
        if (manager->LivePairs() > 0)
            g_Logger.Log(LOG_INFO) << "Ending the " << manager->LivePairs() << " connections still open after "
                                   << limitSeconds << " s";
        lastMs = now + CLingerSet::LINGER_DELIVERY_MS + CHECK_MS;
    }
    // Pairs made after the limit by clients that were already on their way end the same way.
    if (lastMs >= 0)
    {
        manager->EndPairsInOrder();
    }
    if (manager->Drained() || (lastMs >= 0 && now >= lastMs))
    {
        reactor->Stop();
        return;
    }
    reactor->SetDeadline(this, now + CHECK_MS);
}
