#pragma once

#include <cstdint>

#include "common/Address.h"
#include "relay/ExternalLogger.h"
#include "relay/RelayConfig.h"
#include "relay/RelayCounters.h"
#include "relay/RelayPair.h"

// What the relay tells of its connections: the "connect", "disconnect" and "error" events, each
// logged and handed to the logger program, with their details when asked for, and the counters
// that change with them. Knows the pairs only as they report; owns the logger program and the
// one record of counters (the bytes of pairs still relaying and the numbers other parts keep
// are filled into copies by their owners). The target host is borrowed: every event names its
// current address. A member of the relay service.
class CConnectionEvents
{
public:
    CConnectionEvents(CNetworkReactor* reactor, const CHostEndpoint* target);
    CConnectionEvents(const CConnectionEvents&) = delete;
    CConnectionEvents& operator=(const CConnectionEvents&) = delete;

    // The logger program (checked; false after "Bad logger") and whether events carry details.
    bool Apply(const CRelayConfig& config);

    // A client was accepted: counted, and given the number all its events carry.
    uint32_t Accepted();
    // A client was refused right after accept, for reason (CClientAccess::ERefusal).
    void Refused(int reason) { ++counters.refusedConnections[reason]; }
    // A pair's target connection stands: "connect", one more open connection.
    void Connected(const CRelayPair& pair);
    // A pair has ended: "disconnect" when it had connected, else its set-up failed.
    void Ended(const CRelayPair& pair, const CPairEnd& end);
    // A client's set-up failed in stage before or without a pair: "error" with message (the
    // usual one when null), one more failed connection.
    void SetupFailed(const CAddress& client, uint32_t connection, int stage, int proxyStatus, const char* message);
    // A client whose pair was never built for a reason of the relay's own: "error" only.
    void Dropped(const CAddress& client, uint32_t connection, const char* message);

    // Connection numbers (CONNECTION_ID) go on from the last one of the process this one took
    // over from, so that a logger program's records never repeat one; the counters start at 0.
    void ContinueNumbering(uint32_t last) { connectionBase = last; }
    uint32_t LastConnection() const { return connectionBase + counters.totalConnections; }
    uint32_t OpenConnections() const { return counters.openConnections; }
    uint32_t FailedConnections() const { return counters.failedConnections; }
    uint32_t TotalConnections() const { return counters.totalConnections; }
    // The counters as kept here, start time included.
    const CRelayCounters& Counters() const { return counters; }
    // The counters with the logger program's starts filled in.
    void FillCounters(CRelayCounters& copy) const;

private:
    // With the details on, the entries after the first four: the connection's number, and for
    // an ended pair its bytes and duration, for a failure its stage.
    struct CDetails
    {
        uint32_t connection;
        int stage;                // -1: not a failure
        const CRelayPair* ended;  // null: not a disconnect
    };
    void Send(const char* name, const CAddress& client, const char* message, const CDetails& details);
    // One more failed connection, in its stage (and a proxy's answer by its status).
    void CountFailure(int stage, int proxyStatus);

    const CHostEndpoint* target;
    CExternalLogger externalLogger;
    CRelayCounters counters;
    uint32_t connectionBase = 0;  // the last connection number of the previous process
    bool eventDetails = false;
};
