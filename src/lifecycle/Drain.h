#pragma once

#include <cstdint>

#include "reactor/NetworkReactor.h"

class CRelayService;

// SIGTERM's gentle stop. The relay takes no more clients (the status and metrics ports keep
// answering) and the open pairs relay on until they end, for at most the drain limit; then the
// rest are ended in order, and once no socket lingers either the loop stops. Progress is looked
// at every CHECK_MS on a deadline of its own; the end cannot take longer than the limit and
// the linger limit. A second SIGTERM stops the loop at once. A process that was taken over
// drains the same way. A local of the service assembly;
// the relay is borrowed.
class CDrain : public CNetworkReactor::ISocketHandler
{
public:
    static constexpr int64_t CHECK_MS = 100;

    CDrain(CNetworkReactor* reactor, CRelayService* relay, uint32_t limitSeconds);
    ~CDrain() override;
    CDrain(const CDrain&) = delete;
    CDrain& operator=(const CDrain&) = delete;

    // stopsService: systemd hears STOPPING=1; not after a takeover, where the service goes on.
    void Begin(bool stopsService = true);
    void OnEvents(uint32_t) override {}
    void OnDeadline() override;

private:
    CRelayService* relay;
    uint32_t limitSeconds;
    int64_t dueMs;    // the drain limit, on the reactor's clock; -1 before Begin
    int64_t lastMs;   // once the pairs were ended at the limit: when lingering is given up
};
