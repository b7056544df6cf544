#pragma once

#include <cstdint>
#include <map>

#include "relay/ClientAccess.h"
#include "socketop/SocketOp.h"

// The relay's own numbers. The connection events keep one record and change it where each thing
// happens; the status report and the metrics both read a copy (CRelayService::GetCounters) with
// the numbers that live elsewhere filled in by their owners, so nothing is counted twice.
struct CRelayCounters
{
    // Why a connected pair ended: the first side that closed, or a failure on either side.
    enum EEndCause
    {
        END_CLIENT_CLOSED = 0,
        END_TARGET_CLOSED = 1,
        END_ERROR = 2,
        END_IDLE_TIMEOUT = 3,
        END_DELIVERY_TIMEOUT = 4,  // a side took none of what it owed after a peer's end
        END_CAUSE_COUNT = 5
    };

    // Upper bounds of the set-up duration buckets, in seconds; a last bucket takes the rest.
    static constexpr int SETUP_BUCKET_COUNT = 9;
    static constexpr double SETUP_BUCKETS[SETUP_BUCKET_COUNT] = {0.001, 0.005, 0.01, 0.05, 0.1,
                                                                  0.5,   1,     5,    30};

    uint32_t openConnections = 0;
    uint32_t failedConnections = 0;   // the sum of failuresByStage
    uint32_t totalConnections = 0;
    // Clients closed right after accept, by CClientAccess::ERefusal; not in totalConnections.
    uint64_t refusedConnections[CClientAccess::REFUSE_COUNT] = {};
    uint64_t failuresByStage[ISocketOp::STAGE_COUNT] = {};
    // Failures in the proxy's answer by its status code, -1 for none readable.
    std::map<int, uint64_t> proxyAnswers;
    // Relayed bytes of the pairs that have ended; GetCounters adds those of the pairs alive.
    uint64_t bytesToTarget = 0;
    uint64_t bytesToClient = 0;
    uint64_t endedPairs[END_CAUSE_COUNT] = {};
    // Not cumulative: each set-up counts in the first bucket that holds it, or in the last.
    uint64_t setupBuckets[SETUP_BUCKET_COUNT + 1] = {};
    double setupSecondsSum = 0;
    uint64_t fullHandshakes = 0;
    uint64_t resumedHandshakes = 0;
    int64_t startTime = 0;  // seconds since the epoch, set when the connection events are made
    // The numbers other parts keep, filled into a copy by GetCounters from their owners.
    struct CFromOwners
    {
        // Time accepting stayed paused at the connection limit, a pause still on included.
        int64_t connectionLimitMs = 0;
        uint64_t acceptPauses = 0;
        uint64_t loggerLaunches = 0;
        uint64_t loggerFailures = 0;
        uint64_t lingeringSockets = 0;  // ended connections waiting for their peer's end
        bool draining = false;          // no more clients are taken; the open pairs go on
    } fromOwners;

    void CountSetup(double seconds);
    static const char* EndCauseName(int cause);
};
